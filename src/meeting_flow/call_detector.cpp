/*
 * Decides over successive samples when a call has lasted long enough to be reported, and keeps
 * calls that were snoozed from being reported. A tick first refreshes the snoozes, then takes the
 * first classified call that is not snoozed and measures how long it has been seen. pending_key
 * and pending_since_ms hold that measurement, and active_key the call that passed it. All state
 * lives in the CallDetector handed in, and time comes from the caller, so now_ms must be on the
 * same clock in every call.
 */
#include "meeting_flow/call_detector.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include "base/text.h"

namespace tovren::meeting_flow {

namespace {

// Calls whose web versions run in a browser: a playing browser keeps them present, and a browser call
// stays present while one of these is classified.
bool has_web_version(std::string_view key) {
  static constexpr std::array<std::string_view, 5> kKeys = {"microsoft_teams", "zoom", "slack_huddle", "telegram",
                                                            "whatsapp"};
  for (auto k : kKeys)
    if (k == key) return true;
  return false;
}

bool same_app_name(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// Some window title names a web call of the same application as `key`.
bool title_names_call(const DetectionInput& input, std::string_view key) {
  auto names = [key](std::string_view title) {
    const std::optional<std::string> k = web_call_key_of_title(title);
    return k && is_same_call_app(*k, key);
  };
  if (input.meeting_title && names(*input.meeting_title)) return true;
  return std::any_of(input.window_titles.begin(), input.window_titles.end(),
                     [&](const WindowTitle& w) { return names(w.title); });
}

// The counter is shared by all detectors, so a new detector that replaces an old one does not
// repeat a revision already seen. A comparison of revisions then notices the change.
void note_snoozes_changed(CallDetector& d) {
  static std::atomic<std::uint64_t> revisions{0};
  d.snooze_revision = ++revisions;
}

bool passed_over(const CallDetector& d, const DetectedCall& call) {
  return call_detector_snooze_of(d, call_ref_of(call)) != nullptr;
}

}  // namespace

CallRef call_ref_of(const DetectedCall& call) { return CallRef{call.signature_key, call.app_name}; }

// The app must match as well, because all browser keys count as equal: a Meet call in Chrome is
// not the one in Firefox, but stays the same call in Chrome when its title goes away.
bool is_same_call(const CallRef& a, const CallRef& b) {
  return is_same_call_app(a.key, b.key) && same_app_name(a.app, b.app);
}

CallDetector call_detector_new() { return CallDetector{}; }

// Brings the snoozes up to date with the sample. A pending unnamed hold is turned into snoozes
// first, so that the removal below tests those too.
void call_detector_refresh(CallDetector& d, const DetectionInput& input, std::uint64_t now_ms) {
  if (d.unnamed_hold_since_ms) {
    const std::uint64_t since = *d.unnamed_hold_since_ms;
    // The hold is used up by the first refresh, whether or not it was still in time.
    d.unnamed_hold_since_ms.reset();
    // Comparing before subtracting keeps the unsigned difference from wrapping: with since 1000
    // and now 900 the hold still counts as in time.
    if (!(now_ms > since && now_ms - since > kStopHoldMs)) {
      for (const DetectedCall& c : classify_calls(input, {})) call_detector_snooze(d, call_ref_of(c), since);
    }
  }
  // A snooze ends at its time or with its call, whichever comes first, so the next call in the
  // same app is reported again.
  const std::size_t erased = std::erase_if(d.snoozed, [&](const CallSnooze& s) {
    return s.until_ms <= now_ms || !snoozed_call_goes_on(input, s.call);
  });
  if (erased > 0) note_snoozes_changed(d);
}

// Returns the call on every tick from its confirmation on, as long as it is classified and not
// snoozed. The caller has to cope with the repeats.
std::optional<DetectedCall> call_detector_tick(CallDetector& d, const DetectionInput& input,
                                               const std::vector<std::string>& excluded_apps, std::uint64_t confirm_ms,
                                               std::uint64_t now_ms) {
  call_detector_refresh(d, input, now_ms);

  // Each call is judged on its own: a snoozed one is passed over and the next one is looked at.
  std::optional<DetectedCall> found;
  for (DetectedCall& c : classify_calls(input, excluded_apps)) {
    if (passed_over(d, c)) continue;
    found = std::move(c);
    break;
  }
  if (!found) {
    // The call goes on, only not classified (or snoozed) this tick: its confirmation is kept.
    if (d.active_key && call_still_present(input, *d.active_key)) return std::nullopt;
    // A call not yet confirmed has no active_key to protect it, so one tick without it starts the
    // wait from zero.
    d.pending_key.reset();
    d.active_key.reset();
    return std::nullopt;
  }

  const std::string& key = found->signature_key;
  std::uint64_t elapsed = 0;
  // A changed browser key keeps the clock running. With confirm_ms 3000, a call seen as
  // browser_meeting at 10000 and as google_meet at 11500 is reported at 13000.
  if (d.pending_key && is_same_call_app(*d.pending_key, key)) {
    // A clock that stepped back counts as no time passed instead of wrapping to a huge value.
    elapsed = now_ms > d.pending_since_ms ? now_ms - d.pending_since_ms : 0;
  } else {
    d.pending_key = key;
    d.pending_since_ms = now_ms;
  }
  if (elapsed < confirm_ms) return std::nullopt;
  d.active_key = key;
  return found;
}

// Zero confirmation reports a call on the tick that first sees it. Exclusions are not applied, but
// snoozes are.
std::optional<DetectedCall> call_detector_tick_immediate(CallDetector& d, const DetectionInput& input,
                                                         std::uint64_t now_ms) {
  return call_detector_tick(d, input, {}, 0, now_ms);
}

// Leaves one snooze per call, the newest replacing the earlier one. `call` must not refer into
// d.snoozed, since the erase moves or destroys those elements before it is copied.
void call_detector_snooze(CallDetector& d, const CallRef& call, std::uint64_t now_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Stops at the largest value instead of overflowing, which would make the snooze end in the
  // past.
  const std::uint64_t until = now_ms > kMax - kCallSnoozeMs ? kMax : now_ms + kCallSnoozeMs;
  std::erase_if(d.snoozed, [&](const CallSnooze& s) { return is_same_call(s.call, call); });
  d.snoozed.push_back(CallSnooze{call, until});
  note_snoozes_changed(d);
}

// The pointer goes into d.snoozed and is valid only until the next snooze or refresh. Expiry is
// not tested here, so refresh first.
const CallSnooze* call_detector_snooze_of(const CallDetector& d, const CallRef& call) {
  for (const CallSnooze& s : d.snoozed)
    if (is_same_call(s.call, call)) return &s;
  return nullptr;
}

void call_detector_hold_recorded_call(CallDetector& d, const std::optional<CallRef>& recorded, std::uint64_t now_ms) {
  if (recorded) {
    call_detector_snooze(d, *recorded, now_ms);
  } else {
    // Which call was recorded is not known, so only the time is kept; the next refresh snoozes
    // whatever calls its sample shows, counted from this moment.
    d.unnamed_hold_since_ms = now_ms;
  }
}

// Looser than classification, so that a confirmed call survives a muted microphone or a hidden
// tab. First the call the sample now shows is compared, then any process with sound.
bool call_still_present(const DetectionInput& input, std::string_view key) {
  if (auto again = classify_call_unfiltered(input)) {
    const std::string& k = again->signature_key;
    if (is_same_call_app(k, key)) return true;
    if (is_browser_app_id(key) && has_web_version(k)) return true;
    if (is_browser_app_id(k) && has_web_version(key)) return true;
  }
  for (const auto& p : input.audio_processes) {
    if (!(p.capturing || p.playing) || is_ignored_process(p.path, p.exe_name)) continue;
    const AppSignature s = signature_for_process(p.path, p.exe_name);
    if (is_same_call_app(s.id, key)) return true;
    // Any browser with sound keeps such a call alive without a title: "zoom" stays present while
    // Chrome plays.
    if (s.is_browser && (is_browser_app_id(key) || has_web_version(key))) return true;
  }
  return false;
}

// Stricter than call_still_present, as the app name must match too; otherwise sound in another
// browser would prolong the snooze.
bool snoozed_call_goes_on(const DetectionInput& input, const CallRef& call) {
  for (const DetectedCall& c : classify_calls(input, {}))
    if (is_same_call(call_ref_of(c), call)) return true;
  for (const auto& p : input.audio_processes) {
    if (!(p.capturing || p.playing) || is_ignored_process(p.path, p.exe_name)) continue;
    const AppSignature s = signature_for_process(p.path, p.exe_name);
    if (!same_app_name(s.app_name, call.app)) continue;
    // For a browser that only plays, a title must also name the call, or music in some tab would
    // keep the snooze going.
    if (!s.is_browser || p.capturing) return true;
    if (title_names_call(input, call.key)) return true;
  }
  return false;
}

}  // namespace tovren::meeting_flow
