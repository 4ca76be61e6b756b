/*
 * Turns the meeting buttons of the page into calls on the meeting flow and answers with JSON. A
 * handler checks the local token before it touches any state, and a refused request gets an empty
 * 403. Work that waits for the audio worker or the disk runs on the blocking pool while the
 * coroutine is suspended. Runtime state, config and the call detector each have their own lock,
 * taken in a short scope that ends before the next co_await. Where a handler itself changes what
 * the page shows, it publishes the state after the lock is released.
 */
#include "local_api/meeting_routes.h"

#include <chrono>
#include <optional>

#include "app_core/config_save.h"
#include "app_core/snapshot.h"
#include "audio_engine/audio_engine.h"
#include "base/async.h"
#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "local_api/conventions.h"
#include "meeting_flow/call_detector.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "ui/router_table.h"

namespace tovren::local_api {

namespace {

using app_core::AppStatePtr;
using app_core::RuntimeState;


// What a start needs, held by value because it crosses to a pool thread. A start by hand leaves
// signature_key empty and voice_note false; an accepted call fills them from its detection.
struct StartArgs {
  std::string title;
  std::string provider;
  std::string app_name;
  std::optional<std::string> signature_key;
  bool voice_note = false;
};

// Opening the devices waits for the audio worker, so the start runs on the blocking pool. Empty on
// success, else the text the user sees.
boost::asio::awaitable<std::optional<std::string>> start_recording(AppStatePtr state, StartArgs args) {
  std::optional<std::string> failure;
  try {
    // The closure owns its own copy of the arguments and is mutable because it moves them out, so
    // it can run only once.
    auto job = [state, args]() mutable {
      meeting_flow::start_meeting(state, std::move(args.title), std::move(args.provider), std::move(args.app_name),
                                  std::move(args.signature_key), args.voice_note);
    };
    co_await run_blocking(state->runtime->blocking_pool(), std::move(job));
  } catch (const std::exception& e) {
    // Turning the exception into text here lets both callers answer 400 with it instead of leaking
    // the exception out of the handler.
    failure = outer_message(e);
  }
  co_return failure;
}

// finish and cancel stop the capture and wait for the audio worker as well.
boost::asio::awaitable<void> on_blocking_pool(AppStatePtr state, void (*op)(const AppStatePtr&)) {
  // The captured pointer keeps the state alive until the job has run.
  auto job = [state, op] { op(state); };
  co_await run_blocking(state->runtime->blocking_pool(), std::move(job));
}

}  // namespace

// Both sides are lowercased for the comparison, but the list keeps the spelling it was given: with
// "Player" listed, "PLAYER" returns false, while "Recorder" is appended as typed. An empty name is
// not refused here, so the caller filters it.
bool add_excluded_app(std::vector<std::string>& excluded, std::string_view name) {
  const std::string wanted = text::ascii_lower(name);
  for (const auto& entry : excluded)
    if (text::ascii_lower(entry) == wanted) return false;
  excluded.emplace_back(name);
  return true;
}

boost::asio::awaitable<HttpResponse> handle_meeting_start(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  std::string title;
  // Trimming makes a title of blanks count as missing: "  Standup " becomes "Standup", and "   "
  // falls through to the default title.
  if (auto t = body_text(request_json(request), "title")) title = std::string(text::trim(*t));
  if (title.empty()) title = meeting_flow::default_meeting_title();
  // The values follow the order of the fields in StartArgs. The first three are all strings, so
  // swapping them would still compile.
  StartArgs args{std::move(title), std::string(kDesktopMeetingProvider), std::string(), std::nullopt, false};
  std::optional<std::string> failure = co_await start_recording(state, std::move(args));
  if (failure) co_return json_error(400, std::move(*failure));
  // start_recording reports only a failure, so the id is read back from the runtime state. It is
  // copied out under the lock and stays empty if no meeting is active by then.
  std::optional<std::string> id = state->runtime_state.with([](const RuntimeState& rs) {
    std::optional<std::string> out;
    if (rs.active_meeting) out = rs.active_meeting->meta.session_id;
    return out;
  });
  co_return json_ok(Json{{"sessionId", optional_text(id)}});
}

boost::asio::awaitable<HttpResponse> handle_meeting_stop(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  // A finish that fails is an error, never a success: the next stop tries it again.
  auto job = [state] { return meeting_flow::finish_meeting(state); };
  // finish_meeting returns its failure as a value, which on_blocking_pool would have no way to
  // pass on, so the job is run directly.
  std::optional<std::string> failure = co_await run_blocking(state->runtime->blocking_pool(), std::move(job));
  if (failure) co_return json_error(500, std::move(*failure));
  co_return json_ok();
}

boost::asio::awaitable<HttpResponse> handle_meeting_cancel(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  co_await on_blocking_pool(state, &meeting_flow::cancel_meeting);
  co_return json_ok();
}

boost::asio::awaitable<HttpResponse> handle_meeting_pause(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  // The flag and the pause bookkeeping change together under the runtime lock, so concurrent toggles
  // alternate and the clock always agrees with the flag.
  const bool paused = state->runtime_state.with([&](RuntimeState& rs) {
    bool was = false;
    if (state->audio_engine) {
      was = state->audio_engine->meeting_paused.load();
      // A failed exchange loads the current flag into `was`, so each retry flips the fresh value.
      // On exit `was` holds the value that was replaced: a flag of false gives was = false, the
      // flag becomes true and the reply says paused.
      while (!state->audio_engine->meeting_paused.compare_exchange_weak(was, !was)) {
      }
    }
    meeting_flow::apply_meeting_pause(rs, !was, std::chrono::steady_clock::now());
    return !was;
  });
  app_core::publish_state(*state);
  co_return json_ok(Json{{"paused", paused}});
}

boost::asio::awaitable<HttpResponse> accept_detected_meeting(AppStatePtr state, const ui::HttpHeaders& headers) {
  // No query token is offered here, so only the headers can authorise the request.
  if (!check_local_token(*state, headers, std::nullopt)) co_return HttpResponse::empty(403);
  // Copied out so that no lock is held while the recording starts.
  std::optional<app_core::DetectedCall> call = state->runtime_state.with([](const RuntimeState& rs) { return rs.detected_call; });
  // With no call pending there is nothing to start, and that counts as success.
  if (!call) co_return json_ok();
  StartArgs args{call->suggested_title, call->provider_name, call->app_name, call->signature_key,
                 call->is_voice_note_candidate};
  std::optional<std::string> failure = co_await start_recording(state, std::move(args));
  if (failure) co_return json_error(400, std::move(*failure));
  co_return json_ok();
}

// The token check is left to the shared body, which makes it before anything else.
boost::asio::awaitable<HttpResponse> handle_meeting_accept_detected(AppStatePtr state, LocalRequest& request) {
  co_return co_await accept_detected_meeting(std::move(state), request.headers);
}

boost::asio::awaitable<HttpResponse> handle_meeting_always_auto(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  {
    // The three settings change under one lock, so no reader of the config sees only some of them.
    // The scope closes before the save suspends.
    auto cfg = state->config.lock();
    cfg->call_detection_enabled = true;
    cfg->auto_record_detected_calls = true;
    cfg->call_detection_mode = app_core::CallDetectionMode::AutoRecord;
  }
  co_await app_core::save_config_quietly(state);
  // The settings are already changed and the save attempted by now, so they stand even when this
  // start fails with 400.
  co_return co_await accept_detected_meeting(std::move(state), request.headers);
}

boost::asio::awaitable<HttpResponse> handle_meeting_snooze(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  {
    // The one place two locks are held together: runtime state first, then the call detector.
    auto rs = state->runtime_state.lock();
    std::optional<app_core::DetectedCall> call = std::move(rs->detected_call);
    // Moving from an optional leaves it engaged with a moved-from value, so the reset is what
    // really clears the pending call.
    rs->detected_call.reset();
    if (call) {
      auto detector = state->call_detector->lock();
      meeting_flow::call_detector_snooze(*detector, meeting_flow::call_ref_of(*call), now_unix_ms());
    }
  }
  app_core::publish_state(*state);
  // Writing the snoozes waits until both locks are released, so disk work never holds up other
  // users of the state.
  auto save = [state] { meeting_flow::save_call_snoozes(*state); };
  co_await run_blocking(state->runtime->blocking_pool(), std::move(save));
  co_return json_ok();
}

boost::asio::awaitable<HttpResponse> handle_meeting_ignore_app(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  std::string name;
  if (auto n = body_text(request_json(request), "appName")) name = std::string(text::trim(*n));
  bool changed = false;
  if (!name.empty()) {
    auto cfg = state->config.lock();
    changed = add_excluded_app(cfg->excluded_apps, name);
  }
  // A name that was empty or already listed leaves the config as it was, so nothing is written.
  if (changed) co_await app_core::save_config_quietly(state);
  // This step runs whether or not the list changed. A running recording is cancelled; otherwise
  // only the pending call is dropped and the page refreshed.
  if (state->audio_engine && state->audio_engine->meeting_recording.load()) {
    co_await on_blocking_pool(state, &meeting_flow::cancel_meeting);
  } else {
    state->runtime_state.with([](RuntimeState& rs) { rs.detected_call.reset(); });
    app_core::publish_state(*state);
  }
  co_return json_ok();
}

boost::asio::awaitable<HttpResponse> handle_meeting_cancel_upload(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  // The reply does not wait for the upload to let go of its file. handle_spool_delete makes the
  // same call but then polls the upload lock, because it goes on to remove files.
  app_core::abort_upload_and_hide_banner(*state);
  co_return json_ok();
}

// The body kind has to match the handler: the two that read request_json are registered as Json,
// the rest as Ignored. A handler that starts reading a body needs its kind changed here too.
void register_meeting_routes(ui::Router& router, const AppStatePtr& state) {
  using ui::BodyKind;
  ui::add_local_route(router, state, "handle_meeting_start", BodyKind::Json, &handle_meeting_start);
  ui::add_local_route(router, state, "handle_meeting_stop", BodyKind::Ignored, &handle_meeting_stop);
  ui::add_local_route(router, state, "handle_meeting_pause", BodyKind::Ignored, &handle_meeting_pause);
  ui::add_local_route(router, state, "handle_meeting_cancel", BodyKind::Ignored, &handle_meeting_cancel);
  ui::add_local_route(router, state, "handle_meeting_accept_detected", BodyKind::Ignored, &handle_meeting_accept_detected);
  ui::add_local_route(router, state, "handle_meeting_always_auto", BodyKind::Ignored, &handle_meeting_always_auto);
  ui::add_local_route(router, state, "handle_meeting_snooze", BodyKind::Ignored, &handle_meeting_snooze);
  ui::add_local_route(router, state, "handle_meeting_ignore_app", BodyKind::Json, &handle_meeting_ignore_app);
  ui::add_local_route(router, state, "handle_meeting_cancel_upload", BodyKind::Ignored, &handle_meeting_cancel_upload);
}

}  // namespace tovren::local_api
