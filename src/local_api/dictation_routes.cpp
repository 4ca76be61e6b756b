#include "local_api/dictation_routes.h"

#include <chrono>

#include "base/async.h"
#include "base/time.h"
#include "dictation_flow/dictation.h"
#include "local_api/conventions.h"
#include "ui/router_table.h"

namespace tovren::local_api {

namespace {

using app_core::AppStatePtr;
using dictation_flow::DictationAction;

constexpr std::chrono::milliseconds kClipboardDeadline{500};

// The step may wait for the audio worker to open the microphone (or for a step of the hotkey that does):
// it runs on the blocking pool so that no runtime worker stalls meanwhile.
boost::asio::awaitable<void> run_step(AppStatePtr state, dictation_flow::GestureDecision decide, bool test) {
  auto job = [state, decide, test] { dictation_flow::run_dictation_step(state, decide, test); };
  co_await run_blocking(state->runtime->blocking_pool(), std::move(job));
}

// Puts the text on the clipboard; a failure is the user's to notice (nothing changed on the clipboard).
boost::asio::awaitable<void> write_clipboard(AppStatePtr state, std::string text) {
  // A named job, not a temporary inside the co_await: g++ 12 mishandles the latter's captures.
  auto job = [state, text] {
    try {
      if (state->dictation && state->dictation->injector) {
        state->dictation->injector->copy_to_clipboard(text);
      } else if (state->platform && state->platform->input.clipboard) {
        state->platform->input.clipboard->set_text(text, kClipboardDeadline);
      }
    } catch (const std::exception&) {
    }
  };
  co_await run_blocking(state->runtime->blocking_pool(), std::move(job));
}

}  // namespace

boost::asio::awaitable<ui::HttpResponse> handle_dictation_action(AppStatePtr state, ui::LocalRequest& request) {
  if (!token_ok(*state, request)) co_return ui::HttpResponse::empty(403);
  const Json& body = request_json(request);
  const std::string action = body_text(body, "action").value_or("");
  if (action == "start_test") {
    const std::uint64_t now = now_unix_ms();
    // A latch with no press: the next hotkey press and release commit the test dictation.
    dictation_flow::GestureDecision decide = [now](dictation_flow::GestureState& g) {
      g.phase = dictation_flow::GestureLatched{std::nullopt, now};
      return DictationAction::StartSpeculativeCapture;
    };
    co_await run_step(state, std::move(decide), true);
  } else if (action == "commit" || action == "cancel") {
    // Idle first, so that a hotkey release that follows does not commit a second time.
    const DictationAction command = action == "commit" ? DictationAction::CommitDictation : DictationAction::CancelCapture;
    dictation_flow::GestureDecision decide = [command](dictation_flow::GestureState& g) {
      g.phase = dictation_flow::GestureIdle{};
      return command;
    };
    co_await run_step(state, std::move(decide), false);
  } else if (action == "retry" || action == "discard") {
    // The pill's Retry names no dictation (its newest failed one); the history names the one it shows.
    const std::optional<std::string> id = body_text(body, "id");
    if (action == "discard" && !id) co_return json_error(400, "\"id\" is required");
    auto job = [state, action, id] {
      return action == "retry" ? dictation_flow::retry_kept_dictation(state, id)
                               : dictation_flow::discard_kept_dictation(state, *id);
    };
    const bool done = co_await run_blocking(state->runtime->blocking_pool(), std::move(job));
    if (!done) co_return json_error(404, "That dictation is no longer kept");
  } else if (action == "copy" || action == "reinsert") {
    if (auto text = body_text(body, "text")) {
      co_await write_clipboard(state, *text);
      if (action == "reinsert" && state->ui_events) {
        const Json payload{{"pasted", true}, {"sandboxOnly", true}, {"text", *text}};
        state->ui_events->send(UiEvent{"dictation", dump_compact(payload)});
      }
    }
  }
  co_return json_ok();
}

void register_dictation_routes(ui::Router& router, const AppStatePtr& state) {
  ui::add_local_route(router, state, "handle_dictation_action", ui::BodyKind::Json, &handle_dictation_action);
}

}  // namespace tovren::local_api
