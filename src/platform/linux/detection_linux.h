#pragma once
#include <memory>

#include "platform/detection.h"

namespace tovren::platform {

// Sound streams from the PulseAudio server, windows from the X server (EWMH), processes from /proc.
// Connections are opened on first use, kept, and reopened after a failure.
std::shared_ptr<DetectionSignals> make_linux_detection_signals();

}  // namespace tovren::platform
