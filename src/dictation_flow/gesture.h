#pragma once
// The hotkey gesture recogniser. One key serves push-to-talk, single-tap hands-free and double-tap
// hands-free; press and release edges with their wall-clock times go in, dictation actions come out.
// Pure: callers hold the gesture-state lock around every call and pass the time in.
#include <cstdint>
#include <optional>
#include <variant>

#include "app_core/config.h"

namespace tovren::dictation_flow {

enum class DictationAction : std::uint8_t {
  None = 0,
  StartSpeculativeCapture = 1,
  LatchHandsFree = 2,
  CommitDictation = 3,
  CancelCapture = 4,
};

struct GestureIdle {
  bool operator==(const GestureIdle&) const = default;
};
struct GestureHolding {
  std::uint64_t pressed_at = 0;
  bool operator==(const GestureHolding&) const = default;
};
struct GestureTapWait {
  std::uint64_t released_at = 0;
  bool operator==(const GestureTapWait&) const = default;
};
struct GestureLatched {
  std::optional<std::uint64_t> pressed_at;  // set by the press whose release commits
  std::uint64_t latched_at = 0;
  bool operator==(const GestureLatched&) const = default;
};

using GesturePhase = std::variant<GestureIdle, GestureHolding, GestureTapWait, GestureLatched>;

struct GestureState {
  GesturePhase phase = GestureIdle{};
  app_core::DictationTapMode tap_mode = app_core::DictationTapMode::HoldOrSingleTapLatch;

  bool is_idle() const { return std::holds_alternative<GestureIdle>(phase); }
};

// Thresholds in milliseconds.
inline constexpr std::uint64_t kDoubleTapWindowMs = 281;   // second press of a double tap comes sooner
inline constexpr std::uint64_t kTapMaxMs = 311;            // a release sooner than this is a tap
inline constexpr std::uint64_t kCommitMinMs = 320;         // a hold this long or longer commits
inline constexpr std::uint64_t kLatchIgnoreMs = 381;       // presses this soon after a latch are ignored

// now - then, 0 when the clock went backwards.
inline std::uint64_t elapsed_ms(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

DictationAction gesture_key_down(GestureState& state, std::uint64_t now);
DictationAction gesture_key_up(GestureState& state, std::uint64_t now);

// Esc: any gesture in progress is cancelled.
DictationAction gesture_escape(GestureState& state);
// An ordinary key pressed while the hotkey is held (or during a tap wait) cancels; hands-free is kept.
DictationAction gesture_other_key(GestureState& state);
// A tap wait that found no second tap in time ends the capture.
DictationAction gesture_tap_wait_expiry(GestureState& state, std::uint64_t now);

}  // namespace tovren::dictation_flow
