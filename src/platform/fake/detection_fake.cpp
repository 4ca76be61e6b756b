/*
 * Answers detection queries with copies of one scripted value, so a caller can keep a result while
 * another thread replaces the script. A single mutex guards both the script and the call counters.
 * Replacing the script leaves the counters running, so a test that changes scripts midway should
 * compare counts before and after.
 */
#include "platform/fake/detection_fake.h"

namespace tovren::platform {

void FakeDetection::set_script(FakeDetectionScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

FakeDetectionScript FakeDetection::script() {
  std::lock_guard lock(mutex_);
  return script_;
}

// Changes one field in place, so the rest of the script survives; a later set_script overwrites
// it.
void FakeDetection::set_foreground(std::optional<ForegroundWindowInfo> foreground) {
  std::lock_guard lock(mutex_);
  script_.foreground = std::move(foreground);
}

FakeDetectionCalls FakeDetection::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<AudioStreamOwner> FakeDetection::audio_streams() {
  std::lock_guard lock(mutex_);
  ++calls_.audio_streams;
  return script_.streams;
}

// Not counted, and neither is foreground_window: FakeDetectionCalls has no field for them.
std::vector<MicConsentEntry> FakeDetection::microphone_consent() {
  std::lock_guard lock(mutex_);
  return script_.consent;
}

std::vector<std::string> FakeDetection::visible_window_titles() {
  std::lock_guard lock(mutex_);
  ++calls_.window_lists;
  return script_.window_titles;
}

std::optional<ForegroundWindowInfo> FakeDetection::foreground_window() {
  std::lock_guard lock(mutex_);
  return script_.foreground;
}

std::optional<std::string> FakeDetection::process_image_path(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  // Counted before the search, so a lookup of an unknown pid counts too.
  ++calls_.image_lookups;
  const auto it = script_.images.find(pid);
  if (it == script_.images.end()) return std::nullopt;
  return it->second;
}

std::vector<ProcessEntry> FakeDetection::process_list() {
  std::lock_guard lock(mutex_);
  ++calls_.process_lists;
  return script_.processes;
}

}  // namespace tovren::platform
