#include "meeting_flow/call_detector.h"

#include <algorithm>
#include <array>
#include <limits>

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

// A snooze covers the call's application, so a browser call whose key changes between two browser keys
// (a meeting title that shows and hides) stays declined.
bool snoozed_app(const CallDetector& d, std::string_view key) {
  return std::any_of(d.snoozed.begin(), d.snoozed.end(),
                     [key](const auto& entry) { return is_same_call_app(entry.first, key); });
}

}  // namespace

CallDetector call_detector_new() { return CallDetector{}; }

std::optional<DetectedCall> call_detector_tick(CallDetector& d, const DetectionInput& input,
                                               const std::vector<std::string>& excluded_apps, std::uint64_t confirm_ms,
                                               std::uint64_t now_ms) {
  std::erase_if(d.snoozed, [now_ms](const auto& entry) { return entry.second <= now_ms; });
  if (d.held_since_ms && now_ms > *d.held_since_ms && now_ms - *d.held_since_ms > kStopHoldMs) d.held_since_ms.reset();

  std::optional<DetectedCall> found = classify_call(input, excluded_apps);
  if (!found) {
    if (d.active_key && call_still_present(input, *d.active_key)) {
      // The call goes on, only not classified this tick: a stop's hold waits for it.
      if (d.held_since_ms) d.held_since_ms = now_ms;
      return std::nullopt;
    }
    d.held_since_ms.reset();
    d.pending_key.reset();
    if (d.active_key) {
      const std::string& ended = *d.active_key;
      std::erase_if(d.snoozed, [&ended](const auto& entry) { return is_same_call_app(entry.first, ended); });
      d.active_key.reset();
    }
    return std::nullopt;
  }

  const std::string& key = found->signature_key;
  if (d.held_since_ms) {
    // The call the user stopped recording: declined, as a snooze, until it ends. It is the confirmed call
    // at once (whatever the delay), so that its end takes the snooze with it.
    d.held_since_ms.reset();
    if (!(d.pending_key && is_same_call_app(*d.pending_key, key))) d.pending_since_ms = now_ms;
    d.pending_key = key;
    d.active_key = key;
    call_detector_snooze(d, key, now_ms);
    return std::nullopt;
  }
  std::uint64_t elapsed = 0;
  if (d.pending_key && is_same_call_app(*d.pending_key, key)) {
    elapsed = now_ms > d.pending_since_ms ? now_ms - d.pending_since_ms : 0;
  } else {
    d.pending_key = key;
    d.pending_since_ms = now_ms;
  }
  if (elapsed < confirm_ms) return std::nullopt;
  d.active_key = key;
  if (snoozed_app(d, key)) return std::nullopt;
  return found;
}

std::optional<DetectedCall> call_detector_tick_immediate(CallDetector& d, const DetectionInput& input,
                                                         std::uint64_t now_ms) {
  return call_detector_tick(d, input, {}, 0, now_ms);
}

void call_detector_snooze(CallDetector& d, std::string_view key, std::uint64_t now_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t until = now_ms > kMax - kCallSnoozeMs ? kMax : now_ms + kCallSnoozeMs;
  d.snoozed.insert_or_assign(std::string(key), until);
}

void call_detector_hold_current_call(CallDetector& d, std::uint64_t now_ms) { d.held_since_ms = now_ms; }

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
    if (s.is_browser && (is_browser_app_id(key) || has_web_version(key))) return true;
  }
  return false;
}

}  // namespace tovren::meeting_flow
