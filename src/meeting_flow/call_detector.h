#pragma once
// The call detector: turns per-tick classifier answers into a stable decision. A call must be seen for the
// confirmation delay before it is reported, stays confirmed while any of its signals remains, and is not
// reported for 45 minutes once the user declined it. Lives in AppState behind its own mutex (taken after
// the runtime-state lock when both are needed).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting_flow/call_classifier.h"
#include "meeting_flow/detection_input.h"

namespace tovren::meeting_flow {

inline constexpr std::uint64_t kCallSnoozeMs = 45ULL * 60ULL * 1000ULL;
// How long a user's stop waits for the tick that finds the call still running (ticks come every 1.25 s;
// one that comes this much later, after detection was off, belongs to another moment).
inline constexpr std::uint64_t kStopHoldMs = 30ULL * 1000ULL;

struct CallDetector {
  std::optional<std::string> active_key;
  std::optional<std::string> pending_key;
  std::uint64_t pending_since_ms = 0;
  std::map<std::string, std::uint64_t, std::less<>> snoozed;  // key -> not reported before this time
  // The user ended a recording at this time, perhaps in the middle of a call: the call the next tick
  // sees is the one they stopped recording. Kept while the active call stays visible.
  std::optional<std::uint64_t> held_since_ms;
};

CallDetector call_detector_new();

// The call to act on now, if any.
std::optional<DetectedCall> call_detector_tick(CallDetector& detector, const DetectionInput& input,
                                               const std::vector<std::string>& excluded_apps,
                                               std::uint64_t confirm_ms, std::uint64_t now_ms);
// No exclusions and no confirmation delay.
std::optional<DetectedCall> call_detector_tick_immediate(CallDetector& detector, const DetectionInput& input,
                                                         std::uint64_t now_ms);

void call_detector_snooze(CallDetector& detector, std::string_view key, std::uint64_t now_ms);

// The user ended a recording: the call that goes on (the one the next tick finds) becomes the confirmed
// call and is snoozed, so it is not recorded or asked about again until it ends; ending removes the
// snooze as for any active call, and the next call of that application is reported again. When no call
// is there, nothing is held.
void call_detector_hold_current_call(CallDetector& detector, std::uint64_t now_ms);

// True while the call of `key` is still visible in the sample.
bool call_still_present(const DetectionInput& input, std::string_view key);

}  // namespace tovren::meeting_flow
