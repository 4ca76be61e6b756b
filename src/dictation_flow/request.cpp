// The dictation request task and the pill's hide timers (coroutines on the runtime).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "api_client/http_client.h"
#include "app_core/history.h"
#include "app_core/snapshot.h"
#include "app_core/window_command.h"
#include "base/error.h"
#include "base/error_text.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "dictation_flow/dictation.h"
#include "dictation_flow/pill_timer.h"

namespace tovren::dictation_flow {

namespace asio = boost::asio;
using app_core::AppState;
using app_core::AppStatePtr;
using app_core::RuntimeState;

namespace {

struct DictationResponse {
  std::string text;
  double duration_seconds = 0;
};

// Required: ok (bool) and text (string); durationSeconds a number when present.
DictationResponse parse_dictation_response(std::string_view body) {
  const auto parsed = try_parse_json_strict(body);
  if (!parsed || !parsed->is_object()) throw Error("Invalid dictation JSON response");
  const Json& o = *parsed;
  auto present = [&](const char* key) -> const Json* {
    auto it = o.find(key);
    return it == o.end() || it->is_null() ? nullptr : &*it;
  };
  const Json* ok = present("ok");
  const Json* text = present("text");
  if (!ok || !ok->is_boolean() || !text || !text->is_string()) throw Error("Invalid dictation JSON response");
  DictationResponse r;
  r.text = text->get<std::string>();
  if (const Json* d = present("durationSeconds")) {
    if (!d->is_number()) throw Error("Invalid dictation JSON response");
    r.duration_seconds = d->get<double>();
  }
  // rawText, glossaryTermsApplied and transcriptId are not used: their form does not decide validity.
  return r;
}

// The cloud call: the reply's text or an error whose outermost message is what the user sees.
asio::awaitable<DictationResponse> call_dictation(AppStatePtr state, const DictationRequestInput& in) {
  api_client::CloudRequest req;
  req.method = "POST";
  req.url = api_client::cloud_url(in.config, api_client::endpoints::dictation(in.config.dictation_language,
                                                                              in.config.dictation_style,
                                                                              in.context_hint,
                                                                              in.config.save_dictations_to_vault));
  req.set_header("Content-Type", "audio/wav");
  req.set_header("Content-Length", std::to_string(in.wav.size()));
  req.body.assign(in.wav.begin(), in.wav.end());
  api_client::authorize_request(req, in.config);
  if (!state->http_clients) throw Error("Dictation request failed");

  // A failure without a whole reply says why in words; the library's own text is for the log. A refused
  // certificate keeps its cause, which the user (or whoever runs the network) can act on.
  auto in_words = [](std::string_view library_text) {
    spdlog::info("Dictation request got no whole reply error={}", library_text);
    std::string reason = api_client::transport_failure_reason(library_text);
    if (!reason.empty() && reason[0] >= 'a' && reason[0] <= 'z') reason[0] = static_cast<char>(reason[0] - 'a' + 'A');
    return Error(reason + ". Try again.");
  };
  api_client::HttpReply reply;
  try {
    reply = co_await state->http_clients->send(std::move(req));
  } catch (const api_client::TransportError& e) {
    if (!e.user_cause().empty()) throw Error("Dictation request failed: " + e.user_cause());
    throw in_words(e.what());
  }
  // Signed out (or in as someone else) while the reply was on its way: the text is not this account's.
  if (!app_core::same_account(*state, in.config)) throw api_client::AuthError();
  if (reply.body_error) throw in_words(*reply.body_error);
  const std::string body = api_client::reply_text(reply);
  if (!reply.success()) throw api_client::CloudError(api_client::cloud_error_text(reply.status, body), reply.status);
  co_return parse_dictation_response(body);
}

// Hides the pill unless a newer capture owns it now.
void hide_unless_capturing(AppState& state) {
  state.runtime_state.with([](RuntimeState& rs) {
    if (!rs.pill.capturing) rs.pill.visible = false;
  });
}

enum class Delivery { Delivered, OnClipboard, Cut, Failed };

constexpr std::string_view kUndeliveredReason = "Not pasted or copied; the text is in your history";

Delivery deliver(AppState& state, const std::string& text, bool test, bool auto_inject) {
  if (test) return Delivery::Delivered;
  TextInjector* injector = state.dictation ? state.dictation->injector.get() : nullptr;
  if (!injector) return Delivery::Failed;
  if (auto_inject) {
    try {
      switch (injector->inject(text)) {
        case InjectOutcome::Delivered: return Delivery::Delivered;
        case InjectOutcome::CutOnClipboard: return Delivery::Cut;
        case InjectOutcome::Nothing:
        case InjectOutcome::OnClipboard: break;
      }
      return Delivery::OnClipboard;
    } catch (const std::exception& e) {
      spdlog::debug("Dictated text could not be injected: {}", e.what());
      return Delivery::Failed;
    }
  }
  return injector->copy_to_clipboard(text) ? Delivery::OnClipboard : Delivery::Failed;
}

asio::awaitable<void> run_dictation_request(AppStatePtr state, DictationRequestInput in) {
  DictationResponse response;
  std::optional<std::string> failure;
  try {
    response = co_await call_dictation(state, in);
  } catch (const std::exception& e) {
    failure = summarize_error_body(outer_message(e));
  }
  if (failure) {
    app_core::set_status_about(*state, "dictation", "Dictation error: " + *failure, true);
    show_dictation_failure(state, *failure);
    co_return;
  }

  // The cloud answered: an earlier dictation's failure no longer holds.
  state->runtime_state.with([](RuntimeState& rs) { app_core::clear_status_about(rs, "dictation"); });

  const std::string text(text::trim(response.text));
  if (text.empty()) {
    hide_unless_capturing(*state);
    app_core::publish_state(*state);
    co_return;
  }

  const bool capturing_now = state->runtime_state.with([](const RuntimeState& rs) { return rs.pill.capturing; });
  if (!capturing_now) app_core::post_window_command(app_core::PlacePill{false, 356, 60});

  // Typing, the clipboard and the history file block: they run on the blocking pool.
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(state->runtime->blocking_pool(), asio::use_awaitable);

  const Delivery delivery = deliver(*state, text, in.test, in.config.auto_inject_text);
  const bool pasted = delivery == Delivery::Delivered;

  app_core::DictationHistoryEntry entry;
  entry.id = ids::new_dictation_id();
  entry.text = text;
  entry.duration_seconds = response.duration_seconds;
  entry.context_hint = in.context_hint;
  entry.target_app = in.target_app;
  entry.created_at = rfc3339_utc_now();
  bool pill_shown = false;
  state->runtime_state.with([&](RuntimeState& rs) {
    rs.dictation_history.insert(rs.dictation_history.begin(), std::move(entry));
    if (rs.dictation_history.size() > app_core::kDictationHistoryLimit)
      rs.dictation_history.resize(app_core::kDictationHistoryLimit);
    try {
      app_core::save_dictation_history(state->data_dir, rs.dictation_history);
    } catch (const std::exception& e) {
      spdlog::debug("Dictation history not saved: {}", e.what());
    }
    // A capture running now keeps its pill; this older result only goes to the history and the event.
    if (delivery == Delivery::Failed) {
      pill_shown = show_failure_on_pill(rs, kUndeliveredReason);
      return;
    }
    if (rs.pill.capturing) return;
    rs.pill.visible = true;
    rs.pill.capturing = false;
    rs.pill.latched = false;
    rs.pill.kind = "done";
    rs.pill.label = pasted ? pasted_label(response.duration_seconds) : std::string(kCopiedLabel);
    rs.pill.show_enable_paste = false;
    pill_shown = true;
  });
  if (delivery == Delivery::Cut) {
    // Only a beginning reached the window: the pill points at the clipboard, and this says why.
    app_core::set_shared_status_text(*state,
                                     "Typing stopped before the end of the text: the keyboard changed while it "
                                     "was typed. The whole text is on the clipboard (Ctrl+V to paste).",
                                     true);
  }
  co_await asio::post(home, asio::use_awaitable);

  try {
    Json event = Json::object();
    event["text"] = text;
    event["sandboxOnly"] = in.test;
    event["pasted"] = pasted;
    if (state->ui_events) state->ui_events->send(UiEvent{"dictation", dump_compact(event)});
  } catch (const std::exception& e) {
    spdlog::debug("Dictation event not sent: {}", e.what());
  }
  if (delivery == Delivery::Failed) {
    // Neither typed nor on the clipboard: say so rather than pointing the user at an empty clipboard.
    // The text is kept in the history.
    app_core::set_shared_status_text(
        *state, "Dictation could not be delivered: the clipboard could not be written. The text is in your history.",
        true);
  }
  app_core::publish_state(*state);
  if (!pill_shown) co_return;
  if (delivery == Delivery::Failed) {
    schedule_pill_hide(state, kFailedHide);
  } else {
    schedule_pill_hide(state, pasted ? kPastedHide : kCopiedHide);
  }
}

// Holds no owning handle: a timer still pending when the runtime goes away is simply dropped with it.
asio::awaitable<void> run_after_delay(asio::any_io_executor executor, std::chrono::milliseconds delay,
                                      std::function<void()> fn) {
  asio::steady_timer timer(executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  fn();
}

}  // namespace

// fmt formats without the C library's locale: a desktop whose language writes decimal commas must not
// change the label.
std::string pasted_label(double seconds) { return fmt::format("Pasted ({:.1f}s)", seconds); }

void show_dictation_failure(const AppStatePtr& state, std::string_view reason) {
  const bool shown = state->runtime_state.with([reason](RuntimeState& rs) { return show_failure_on_pill(rs, reason); });
  app_core::publish_state(*state);
  if (shown) schedule_pill_hide(state, kFailedHide);
}

void spawn_dictation_request(const AppStatePtr& state, DictationRequestInput input) {
  asio::co_spawn(state->runtime->executor(), run_dictation_request(state, std::move(input)), asio::detached);
}

void schedule_pill_hide(const AppStatePtr& state, std::chrono::milliseconds delay) {
  if (!state->runtime) return;
  const asio::any_io_executor executor = state->runtime->executor();
  std::weak_ptr<AppState> weak = state;
  RunAfter run_after = [executor, weak](std::chrono::milliseconds d, std::function<void()> fn) {
    // The hide itself touches the state only while it still exists.
    auto guarded = [weak, fn = std::move(fn)] {
      if (auto alive = weak.lock()) fn();
    };
    asio::co_spawn(executor, run_after_delay(executor, d, std::move(guarded)), asio::detached);
  };
  schedule_pill_hide_with(state->runtime_state, delay, run_after, [weak] {
    if (auto alive = weak.lock()) app_core::publish_state(*alive);
  });
}

}  // namespace tovren::dictation_flow
