/*
 * Carries out the steps of a dictation: starting a capture, latching it hands-free, committing the
 * recording as a request, or cancelling. A step enters through run_dictation_step or its try
 * variant, which lets a decision function read and change the gesture state and then runs the
 * resulting action, both under the step mutex when dictation services exist. Starting a capture
 * leaves marks for later steps: the target window, the test flag and whether media was paused.
 * Commit takes all three, while cancel takes the media mark when it ends a capture. Steps change
 * the pill in runtime_state first and publish afterwards.
 */
#include <spdlog/spdlog.h>

#include "app_core/snapshot.h"
#include "audio_engine/audio_engine.h"
#include "base/error.h"
#include "dictation_flow/dictation.h"
#include "dictation_flow/hotkey.h"

namespace tovren::dictation_flow {

using app_core::AppState;
using app_core::PillViewState;
using app_core::RuntimeState;

namespace {

PillViewState pill(std::string kind, std::string_view label, bool visible, bool capturing, bool latched) {
  PillViewState p;
  p.visible = visible;
  p.capturing = capturing;
  p.latched = latched;
  p.kind = std::move(kind);
  p.label = std::string(label);
  p.show_enable_paste = false;
  return p;
}

// Clears the flags only; kind and label keep their last values.
void hide_pill(PillViewState& p) {
  p.visible = false;
  p.capturing = false;
  p.latched = false;
}

// Used when a start fails, so that the gesture does not stay in a phase belonging to a capture
// that never began.
void reset_gesture(AppState& state) {
  state.gesture->with([](GestureState& g) { g.phase = GestureIdle{}; });
}

platform::MediaControl* media_of(AppState& state) {
  return state.platform ? state.platform->input.media.get() : nullptr;
}

// A failure is only logged, so the commit or cancel that called this still runs to its end.
void resume_media(AppState& state) {
  if (auto* media = media_of(state)) {
    try {
      media->resume_paused();
    } catch (const std::exception& e) {
      spdlog::debug("Media resume failed: {}", e.what());
    }
  }
}

bool meeting_recording(AppState& state) { return state.audio_engine && state.audio_engine->meeting_recording.load(); }

void start_capture(const app_core::AppStatePtr& sp, bool test) {
  AppState& state = *sp;
  bool signed_in = false;
  std::optional<std::string> mic;
  bool pause_media = false;
  app_core::HotkeyKind hotkey = app_core::HotkeyKind::FnOrRightAlt;
  // Copies the needed settings out first, so the slow work below runs outside the config callback.
  state.config.with([&](const app_core::DesktopConfig& c) {
    signed_in = app_core::config_has_auth(c);
    mic = c.preferred_mic_device;
    pause_media = c.pause_media_during_dictation;
    hotkey = c.hotkey;
  });

  if (!signed_in) {
    reset_gesture(state);
    state.runtime_state.with([](RuntimeState& rs) {
      ++rs.pill_generation;
      rs.pill = pill("needs_auth", kNeedsAuthLabel, true, false, false);
    });
    app_core::publish_state(state);
    schedule_pill_hide(sp, kNeedsAuthHide);
    return;
  }

  try {
    // A missing engine is thrown so that it takes the same path as a device error: gesture reset,
    // status set, failure shown.
    if (!state.audio_engine) throw Error("No microphone input device detected");
    state.audio_engine->start_dictation_capture(mic);
  } catch (const std::exception& e) {
    reset_gesture(state);
    const std::string reason = outer_message(e);
    app_core::set_status_about(state, "dictation", "Microphone error: " + reason, true);
    show_dictation_failure(sp, reason);
    return;
  }
  state.capture_active = true;

  // Where the text of this dictation goes: the window the user speaks for, read as the capture begins.
  std::optional<platform::FocusedWindow> target;
  if (state.platform && state.platform->input.foreground) {
    try {
      target = state.platform->input.foreground->focused_window();
    } catch (const std::exception& e) {
      spdlog::debug("The focused window could not be read: {}", e.what());
    }
  }
  if (state.dictation) {
    std::lock_guard lock(state.dictation->mutex);
    // Stored even when no window could be read, which overwrites a target left by an earlier
    // capture.
    state.dictation->capture_target = std::move(target);
  }

  bool media_key_sent = false;
  // Playing media is left alone while a meeting is recorded or a detected call is present;
  // media_key_sent then stays false, so this start adds no resume mark.
  if (!meeting_recording(state)) {
    const bool call_waiting = state.runtime_state.with([](const RuntimeState& rs) { return rs.detected_call.has_value(); });
    if (!call_waiting && pause_media) {
      if (auto* media = media_of(state)) {
        try {
          media_key_sent = media->pause_playing();
        } catch (const std::exception& e) {
          spdlog::debug("Media pause failed: {}", e.what());
        }
      }
    }
  }

  state.runtime_state.with([&](RuntimeState& rs) {
    ++rs.pill_generation;
    rs.dictation_test = test;
    // A start while a capture already runs must keep the mark of media we paused earlier, or that media
    // would never be resumed.
    rs.media_paused_by_dictation = rs.media_paused_by_dictation || media_key_sent;
    // A test shows as latched from the start; an ordinary capture starts unlatched and changes
    // through latch().
    rs.pill = test ? pill("listening", kListeningTestLabel, true, true, true)
                   : pill("listening", listening_label(hotkey), true, true, false);
  });
  app_core::publish_state(state);
}

void latch(AppState& state) {
  const app_core::HotkeyKind hotkey = state.config.with([](const app_core::DesktopConfig& c) { return c.hotkey; });
  state.runtime_state.with([hotkey](RuntimeState& rs) {
    // A latch without a capture on the pill changes nothing, so it cannot bring back a hands-free
    // label after the capture has ended.
    if (!rs.pill.capturing) return;
    rs.pill.latched = true;
    rs.pill.label = hands_free_label(hotkey);
  });
  app_core::publish_state(state);
}

// Ends the capture and hands its audio to a request. With no engine, a failed take or no
// recording, wav stays empty: the pill is hidden, media is still resumed and no request is made.
void commit(const app_core::AppStatePtr& sp) {
  AppState& state = *sp;
  std::optional<std::vector<std::uint8_t>> wav;
  if (state.audio_engine) {
    try {
      wav = state.audio_engine->take_dictation_wav();
    } catch (const std::exception& e) {
      spdlog::debug("Taking the dictation recording failed: {}", e.what());
    }
  }
  // The flag covers meeting recordings too, so the end of a dictation must leave it set while a
  // meeting is still being recorded.
  state.capture_active = meeting_recording(state);

  bool test = false;
  bool media_was_paused = false;
  std::string hint;
  std::optional<std::string> target;
  state.runtime_state.with([&](RuntimeState& rs) {
    // Each mark is read and cleared together, so the next capture does not inherit it.
    test = std::exchange(rs.dictation_test, false);
    media_was_paused = std::exchange(rs.media_paused_by_dictation, false);
    hint = std::string(app_core::context_hint(rs.last_foreground_category));
    target = rs.last_foreground_app;
    if (wav) {
      rs.pill = pill("transcribing", kTranscribingLabel, true, false, false);
    } else {
      hide_pill(rs.pill);
    }
  });
  if (media_was_paused) resume_media(state);
  app_core::publish_state(state);
  if (!wav) return;

  DictationRequestInput input;
  input.config = state.config.copy();
  input.wav = std::move(*wav);
  input.context_hint = std::move(hint);
  input.target_app = std::move(target);
  input.test = test;
  if (state.dictation) {
    std::lock_guard lock(state.dictation->mutex);
    // Taking the target out under the mutex ties it to this one request; a later commit cannot
    // reuse it.
    input.target_window = std::exchange(state.dictation->capture_target, std::nullopt);
  }
  spawn_dictation_request(sp, std::move(input));
}

void cancel(const app_core::AppStatePtr& sp) {
  AppState& state = *sp;
  // Either source counts: the pill and the engine are separate state, and a capture known to just
  // one of them must still be ended.
  const bool capturing = state.runtime_state.with([](const RuntimeState& rs) { return rs.pill.capturing; }) ||
                         (state.audio_engine && state.audio_engine->dictation_capturing.load());
  // The waiting dictations are touched only when nothing is being captured. If there were none to
  // cancel, control falls through to the ordinary path, which also hides a pill that is still
  // showing.
  if (!capturing && cancel_waiting_dictations(sp)) {
    // No capture to end: the cancel is for the dictations still waiting for their text.
    state.runtime_state.with([](RuntimeState& rs) {
      ++rs.pill_generation;
      // Tested again because this is a separate access from the read above, and a capturing pill
      // must not be hidden here.
      if (!rs.pill.capturing) hide_pill(rs.pill);
    });
    app_core::publish_state(state);
    return;
  }
  if (state.audio_engine) {
    try {
      state.audio_engine->cancel_dictation_capture();
    } catch (const std::exception& e) {
      spdlog::debug("Cancelling the dictation capture failed: {}", e.what());
    }
  }
  state.capture_active = meeting_recording(state);
  bool media_was_paused = false;
  state.runtime_state.with([&](RuntimeState& rs) {
    hide_pill(rs.pill);
    media_was_paused = std::exchange(rs.media_paused_by_dictation, false);
  });
  if (media_was_paused) resume_media(state);
  app_core::publish_state(state);
}

}  // namespace

std::string listening_label(app_core::HotkeyKind hotkey) {
  // The bytes C2 B7 are the UTF-8 middle dot; the blank after them ends the hex escape, which
  // would otherwise take in any hex digits that follow.
  return "Listening \xC2\xB7 Release or tap " + std::string(hotkey_hint_name(hotkey));
}

std::string hands_free_label(app_core::HotkeyKind hotkey) {
  return "Hands-free \xC2\xB7 Tap " + std::string(hotkey_hint_name(hotkey));
}

namespace {

void run_action(const app_core::AppStatePtr& state, DictationAction action, bool test) {
  switch (action) {
    case DictationAction::None:
      return;
    case DictationAction::LatchHandsFree:
      latch(*state);
      return;
    case DictationAction::CommitDictation:
      commit(state);
      return;
    case DictationAction::CancelCapture:
      cancel(state);
      return;
    case DictationAction::StartSpeculativeCapture:
    default:  // unknown codes start, as code 1 does
      start_capture(state, test);
      return;
  }
}

// The action runs after the gesture callback has returned, because start_capture may enter the
// gesture state again through reset_gesture.
void decide_and_run(const app_core::AppStatePtr& state, const GestureDecision& decide, bool test) {
  const DictationAction action = state->gesture->with([&](GestureState& g) { return decide(g); });
  run_action(state, action, test);
}

}  // namespace

// The action is already chosen, so the decision function ignores the gesture state and leaves it
// unchanged.
void handle_dictation_command(const app_core::AppStatePtr& state, DictationAction action, bool test) {
  run_dictation_step(state, [action](GestureState&) { return action; }, test);
}

void run_dictation_step(const app_core::AppStatePtr& state, const GestureDecision& decide, bool test) {
  if (!state->dictation) return decide_and_run(state, decide, test);
  // Held across both the decision and its action, so a second step waits and decides on the state
  // the first one left. An action must therefore not call back into this function on the same
  // thread.
  std::lock_guard step(state->dictation->step_mutex);
  decide_and_run(state, decide, test);
}

bool try_run_dictation_step(const app_core::AppStatePtr& state, const GestureDecision& decide, bool test) {
  if (!state->dictation) {
    decide_and_run(state, decide, test);
    return true;
  }
  std::unique_lock step(state->dictation->step_mutex, std::try_to_lock);
  // Returns before decide is called, so the gesture state is untouched and the caller can offer
  // the same step again.
  if (!step.owns_lock()) return false;
  decide_and_run(state, decide, test);
  return true;
}

// The services and the injector share one key guard, so both refer to the same guard state. A null
// platform is accepted and gives the injector null typing and clipboard pointers.
std::shared_ptr<DictationServices> make_dictation_services(const platform::Platform* platform) {
  auto services = std::make_shared<DictationServices>();
  services->key_guard = std::make_shared<SyntheticKeyGuard>();
  std::shared_ptr<platform::SyntheticInput> typing = platform ? platform->input.typing : nullptr;
  std::shared_ptr<platform::Clipboard> clipboard = platform ? platform->input.clipboard : nullptr;
  services->injector = std::make_shared<TextInjector>(typing, clipboard, services->key_guard);
  return services;
}

}  // namespace tovren::dictation_flow
