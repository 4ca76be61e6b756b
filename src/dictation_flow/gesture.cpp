/*
 * Turns presses and releases of one key into capture commands by moving a single phase between
 * idle, holding, tap wait and latched. Capture starts on the press, before it is known whether a
 * hold or a tap is coming; the release decides. The phase has already moved when an action is
 * returned, so the caller must carry that action out to keep the capture in step. No timer runs
 * here: a lone tap ends only when gesture_tap_wait_expiry is called.
 */
#include "dictation_flow/gesture.h"

namespace tovren::dictation_flow {

using app_core::DictationTapMode;

DictationAction gesture_key_down(GestureState& state, std::uint64_t now) {
  if (state.is_idle()) {
    state.phase = GestureHolding{now};
    return DictationAction::StartSpeculativeCapture;
  }
  if (std::holds_alternative<GestureHolding>(state.phase)) return DictationAction::None;
  if (auto* wait = std::get_if<GestureTapWait>(&state.phase)) {
    if (elapsed_ms(now, wait->released_at) < kDoubleTapWindowMs) {
      // pressed_at stays empty, so releasing this second press does not commit.
      state.phase = GestureLatched{std::nullopt, now};
      return DictationAction::LatchHandsFree;
    }
    state.phase = GestureHolding{now};
    return DictationAction::StartSpeculativeCapture;
  }
  // The other three phases have returned above, so std::get cannot throw.
  auto& latched = std::get<GestureLatched>(state.phase);
  // The second tap of a quick double tap must not end the hands-free capture the first tap just started.
  if (state.tap_mode == DictationTapMode::HoldOrSingleTapLatch &&
      elapsed_ms(now, latched.latched_at) < kLatchIgnoreMs) {
    // With a latch at 1000, a press at 1200 is ignored along with its release, while one at 1400
    // arms the commit.
    latched.pressed_at.reset();
  } else {
    latched.pressed_at = now;
  }
  return DictationAction::None;
}

DictationAction gesture_key_up(GestureState& state, std::uint64_t now) {
  if (auto* holding = std::get_if<GestureHolding>(&state.phase)) {
    // Computed before phase is assigned, which destroys what holding points to.
    const std::uint64_t held = elapsed_ms(now, holding->pressed_at);
    if (held >= kCommitMinMs) {
      state.phase = GestureIdle{};
      return DictationAction::CommitDictation;
    }
    // Only holds of 311 to 319 ms get here; 310 is still a tap and 320 commits.
    if (held >= kTapMaxMs) {
      // Too long for a tap, too short to mean it: thrown away.
      state.phase = GestureIdle{};
      return DictationAction::CancelCapture;
    }
    switch (state.tap_mode) {
      case DictationTapMode::HoldOrSingleTapLatch:
        state.phase = GestureLatched{std::nullopt, now};
        return DictationAction::LatchHandsFree;
      case DictationTapMode::HoldAndDoubleTap:
        state.phase = GestureTapWait{now};
        return DictationAction::None;
      case DictationTapMode::HoldOnly:
        break;
    }
    state.phase = GestureIdle{};
    return DictationAction::CancelCapture;
  }
  if (auto* latched = std::get_if<GestureLatched>(&state.phase)) {
    if (latched->pressed_at) {
      state.phase = GestureIdle{};
      return DictationAction::CommitDictation;
    }
  }
  return DictationAction::None;
}

DictationAction gesture_escape(GestureState& state) {
  if (state.is_idle()) return DictationAction::None;
  state.phase = GestureIdle{};
  return DictationAction::CancelCapture;
}

DictationAction gesture_other_key(GestureState& state) {
  if (std::holds_alternative<GestureHolding>(state.phase) || std::holds_alternative<GestureTapWait>(state.phase)) {
    state.phase = GestureIdle{};
    return DictationAction::CancelCapture;
  }
  return DictationAction::None;
}

DictationAction gesture_tap_wait_expiry(GestureState& state, std::uint64_t now) {
  auto* wait = std::get_if<GestureTapWait>(&state.phase);
  // Complements the press check: 280 ms after the release a press still latches, at 281 the wait
  // is over.
  if (wait == nullptr || elapsed_ms(now, wait->released_at) < kDoubleTapWindowMs) return DictationAction::None;
  state.phase = GestureIdle{};
  return DictationAction::CancelCapture;
}

}  // namespace tovren::dictation_flow
