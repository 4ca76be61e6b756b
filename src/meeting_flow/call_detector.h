#pragma once
// The call detector: turns per-tick classifier answers into a stable decision. A call must be seen for the
// confirmation delay before it is reported, stays confirmed while any of its signals remains, and is not
// reported for 45 minutes once the user declined it or ended its recording. Lives in AppState behind its
// own mutex (taken after the runtime-state lock when both are needed).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting_flow/call_classifier.h"
#include "meeting_flow/detection_input.h"

namespace tovren::meeting_flow {

inline constexpr std::uint64_t kCallSnoozeMs = 45ULL * 60ULL * 1000ULL;
// How long the stop of a recording made by hand waits for the tick that finds the calls going on (ticks
// come every 1.25 s; one that comes this much later, after detection was off, belongs to another moment).
inline constexpr std::uint64_t kStopHoldMs = 30ULL * 1000ULL;

// One call as the user met it: its signature key and the application it runs in. The browser keys of one
// browser are one call, so a web meeting whose title comes and goes stays the same call.
struct CallRef {
  std::string key;
  std::string app;
  bool operator==(const CallRef&) const = default;
};
CallRef call_ref_of(const DetectedCall& call);
bool is_same_call(const CallRef& a, const CallRef& b);

// A call the user declined or stopped recording: passed over until it ends or `until_ms` comes.
struct CallSnooze {
  CallRef call;
  std::uint64_t until_ms = 0;
  bool operator==(const CallSnooze&) const = default;
};

struct CallDetector {
  std::optional<std::string> active_key;
  std::optional<std::string> pending_key;
  std::uint64_t pending_since_ms = 0;
  std::vector<CallSnooze> snoozed;
  // A recording made by hand was ended at this time: it names no call, so the calls the next tick finds
  // going on are the ones it recorded, and are snoozed then.
  std::optional<std::uint64_t> unnamed_hold_since_ms;
  // Raised on every change of `snoozed` (to a value no detector of this process had before), so what is
  // kept on disk can follow it; `saved_revision` is the one written last.
  std::uint64_t snooze_revision = 0;
  std::uint64_t saved_revision = 0;
};

CallDetector call_detector_new();

// The call to act on now, if any: the first call of the sample that no snooze passes over.
std::optional<DetectedCall> call_detector_tick(CallDetector& detector, const DetectionInput& input,
                                               const std::vector<std::string>& excluded_apps,
                                               std::uint64_t confirm_ms, std::uint64_t now_ms);
// No exclusions and no confirmation delay.
std::optional<DetectedCall> call_detector_tick_immediate(CallDetector& detector, const DetectionInput& input,
                                                         std::uint64_t now_ms);

// Snoozes that call for 45 minutes, or until it ends; an entry for the same call is replaced.
void call_detector_snooze(CallDetector& detector, const CallRef& call, std::uint64_t now_ms);
// The entry that passes over `call`, if any.
const CallSnooze* call_detector_snooze_of(const CallDetector& detector, const CallRef& call);

// The user ended a recording (Finish, Discard, ignoring its application): the recorded call is snoozed as
// by call_detector_snooze. A recording made by hand names no call: the calls the next tick finds are
// snoozed then.
void call_detector_hold_recorded_call(CallDetector& detector, const std::optional<CallRef>& recorded,
                                      std::uint64_t now_ms);

// Ends the snoozes whose time has come or whose call has ended, and names the calls an unnamed hold takes.
// The tick does this first; the monitor calls it on the ticks it does not step the detector (recording,
// detection off), so a snooze never outlives its call.
void call_detector_refresh(CallDetector& detector, const DetectionInput& input, std::uint64_t now_ms);

// True while the call of `key` is still visible in the sample (any signal of its application).
bool call_still_present(const DetectionInput& input, std::string_view key);

// True while that very call goes on: its application still captures, or still shows it (a title with
// sound, the screen-sharing helper), or a desktop application still plays. A browser that only plays sound
// with no meeting title has ended its call.
bool snoozed_call_goes_on(const DetectionInput& input, const CallRef& call);

}  // namespace tovren::meeting_flow
