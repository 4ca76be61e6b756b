#include "platform/linux/detection_linux.h"

namespace tovren::platform {

namespace {

class LinuxDetection : public DetectionSignals {
 public:
  std::vector<AudioStreamOwner> audio_streams() override { return {}; }
  std::vector<MicConsentEntry> microphone_consent() override { return {}; }
  std::vector<std::string> visible_window_titles() override { return {}; }
  std::optional<ForegroundWindowInfo> foreground_window() override { return std::nullopt; }
  std::optional<std::string> process_image_path(std::uint32_t) override { return std::nullopt; }
  std::vector<ProcessEntry> process_list() override { return {}; }
};

}  // namespace

std::shared_ptr<DetectionSignals> make_linux_detection_signals() { return std::make_shared<LinuxDetection>(); }

}  // namespace tovren::platform
