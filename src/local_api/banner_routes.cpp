/*
 * Answers button presses from the pages by changing shared runtime state and then telling the
 * windows about it. A handler checks the token before it touches any state, edits its flags inside
 * one runtime_state.with call, and publishes afterwards where the pages must hear of the change.
 * Window changes go out as posted commands, and a page change follows as a navigate event once the
 * main window was asked to show. Hiding the banner for good is the one action here that also
 * changes and saves the configuration.
 */
#include "local_api/banner_routes.h"

#include "app_core/config_save.h"
#include "app_core/snapshot.h"
#include "app_core/window_command.h"
#include "local_api/conventions.h"
#include "ui/router_table.h"

namespace tovren::local_api {

namespace {

using app_core::AppStatePtr;
using app_core::RuntimeState;

// The command carries a size even though the banner is hidden: it has to match what publish_state
// places when nothing shows, so the two do not disagree about the window.
void hide_banner_window() { app_core::post_window_command(app_core::PlaceBanner{false, kHiddenBannerWidth, kHiddenBannerHeight}); }

}  // namespace

void send_navigate(app_core::AppState& state, const Json& payload) {
  // The payload travels as compact JSON text inside the event, so the page has to parse it again.
  if (state.ui_events) state.ui_events->send(UiEvent{"navigate", dump_compact(payload)});
}

boost::asio::awaitable<HttpResponse> handle_banner_hide(AppStatePtr state, LocalRequest& request) {
  // The body is optional here: no Content-Type means no body; one that is declared must be JSON, and is
  // refused the way every JSON route refuses it, before the token is looked at.
  std::optional<Json> body;
  if (auto ct = request.headers.get("content-type")) {
    if (!ui::is_json_media_type(*ct))
      co_return HttpResponse::text(415, "text/plain; charset=utf-8", "Expected a request with Content-Type: application/json");
    body = try_parse_json_strict(request.body);
    if (!body) co_return HttpResponse::text(400, "text/plain; charset=utf-8", "Request body is not valid JSON");
  }
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  // Only a JSON true counts: with no body, with {"always": false} or with {"always": "true"} the
  // banner is hidden this time and the setting stays as it was.
  if (body && body_flag(*body, "always") == true) {
    auto cfg = state->config.lock();
    cfg->show_floating_recording_bar = false;
  }
  // The condition is tested a second time so that the configuration lock, held by `cfg`, is
  // released at the end of the block above. Merging the two blocks would keep the lock held while
  // this coroutine is suspended in the save.
  if (body && body_flag(*body, "always") == true) co_await app_core::save_config_quietly(state);
  // Everything that could put the banner back on screen here is cleared in one step under the
  // state's lock, so no reader sees it half dismissed.
  state->runtime_state.with([](RuntimeState& rs) {
    rs.recording_banner_dismissed = true;
    rs.upload_banner_dismissed = true;
    rs.done_notice.reset();
    rs.detected_call.reset();
  });
  hide_banner_window();
  // Published after the flags are set, so the snapshot already carries them.
  app_core::publish_state(*state);
  co_return json_ok();
}

boost::asio::awaitable<HttpResponse> handle_banner_open_live(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  app_core::post_window_command(app_core::ShowMainWindow{});
  // No runtime state changes here, hence no publication: the window command and the event do all
  // the work.
  send_navigate(*state, Json{{"page", "live_meeting"}});
  co_return json_ok();
}

boost::asio::awaitable<HttpResponse> handle_banner_compact(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  // A missing or non-boolean "compact" counts as false, so an empty object {} returns the banner
  // to its full form.
  const bool compact = body_flag(request_json(request), "compact").value_or(false);
  state->runtime_state.with([compact](RuntimeState& rs) { rs.banner_compact = compact; });
  app_core::publish_state(*state);
  co_return json_ok();
}

boost::asio::awaitable<HttpResponse> handle_meeting_dismiss_done(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  // Narrower than handle_banner_hide: the recording banner's dismissal and a detected call are
  // left as they are, since this button answers the finished-meeting notice.
  state->runtime_state.with([](RuntimeState& rs) {
    rs.done_notice.reset();
    rs.upload_banner_dismissed = true;
  });
  hide_banner_window();
  app_core::publish_state(*state);
  co_return json_ok();
}

boost::asio::awaitable<HttpResponse> handle_dismiss_banner_message(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  // No publication: the main page drops the message from its own view, and the next snapshot agrees.
  state->runtime_state.with([](RuntimeState& rs) { rs.status_banner.reset(); });
  co_return json_ok();
}

boost::asio::awaitable<HttpResponse> handle_open_transcript(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  // A missing id becomes an empty string, and the page is still sent the event with "transcriptId"
  // present.
  const std::string id = body_text(request_json(request), "transcriptId").value_or("");
  state->runtime_state.with([](RuntimeState& rs) { rs.done_notice.reset(); });
  app_core::publish_state(*state);
  app_core::post_window_command(app_core::ShowMainWindow{});
  send_navigate(*state, Json{{"page", "meeting"}, {"transcriptId", id}});
  co_return json_ok();
}

boost::asio::awaitable<HttpResponse> handle_pill_open_signin(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  // Hides the pill only; its other fields keep their values.
  state->runtime_state.with([](RuntimeState& rs) { rs.pill.visible = false; });
  app_core::publish_state(*state);
  app_core::post_window_command(app_core::ShowMainWindow{});
  send_navigate(*state, Json{{"page", "meetings"}});
  co_return json_ok();
}

void register_banner_routes(ui::Router& router, const AppStatePtr& state) {
  using ui::BodyKind;
  // banner/hide reads its optional body itself: the server would refuse a request without Content-Type.
  ui::add_local_route(router, state, "handle_banner_hide", BodyKind::Ignored, &handle_banner_hide);
  ui::add_local_route(router, state, "handle_banner_open_live", BodyKind::Ignored, &handle_banner_open_live);
  // The routes whose handlers read request_json are registered with BodyKind::Json; under Ignored
  // they would find no members and fall back to their defaults.
  ui::add_local_route(router, state, "handle_banner_compact", BodyKind::Json, &handle_banner_compact);
  ui::add_local_route(router, state, "handle_meeting_dismiss_done", BodyKind::Ignored, &handle_meeting_dismiss_done);
  ui::add_local_route(router, state, "handle_dismiss_banner_message", BodyKind::Ignored, &handle_dismiss_banner_message);
  ui::add_local_route(router, state, "handle_open_transcript", BodyKind::Json, &handle_open_transcript);
  ui::add_local_route(router, state, "handle_pill_open_signin", BodyKind::Ignored, &handle_pill_open_signin);
}

}  // namespace tovren::local_api
