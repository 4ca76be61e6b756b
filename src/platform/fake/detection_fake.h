#pragma once
// Settable detection signals for tests and the test host. Everything the program reads comes from the
// scripted value; the calls it made are counted so tests can check how often costly signals are read.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/detection.h"

namespace tovren::platform {

struct FakeDetectionScript {
  std::vector<AudioStreamOwner> streams;
  std::map<std::uint32_t, std::string> images;  // pid -> image path; a pid not here cannot be looked at
  std::vector<MicConsentEntry> consent;
  std::vector<std::string> window_titles;
  std::optional<ForegroundWindowInfo> foreground;
  std::vector<ProcessEntry> processes;
};

struct FakeDetectionCalls {
  int audio_streams = 0;
  int image_lookups = 0;
  int window_lists = 0;
  int process_lists = 0;
};

class FakeDetection : public DetectionSignals {
 public:
  void set_script(FakeDetectionScript script);
  FakeDetectionScript script();
  void set_foreground(std::optional<ForegroundWindowInfo> foreground);
  FakeDetectionCalls calls();

  std::vector<AudioStreamOwner> audio_streams() override;
  std::vector<MicConsentEntry> microphone_consent() override;
  std::vector<std::string> visible_window_titles() override;
  std::optional<ForegroundWindowInfo> foreground_window() override;
  std::optional<std::string> process_image_path(std::uint32_t pid) override;
  std::vector<ProcessEntry> process_list() override;

 private:
  std::mutex mutex_;
  FakeDetectionScript script_;
  FakeDetectionCalls calls_;
};

}  // namespace tovren::platform
