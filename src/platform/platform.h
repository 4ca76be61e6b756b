#pragma once
// The platform layer: one small interface per family of operating-system services the program calls.
// `Platform` bundles the services of one run; `make_linux_platform` (platform/linux) builds the real ones,
// `make_fake_platform` (platform/fake) the scriptable in-memory ones used by tests and the test host.
//
// Each subsystem adds its service here as one member, declared in its own header under platform/.
#include <memory>

#include "platform/audio.h"
#include "platform/credentials.h"
#include "platform/detection.h"
#include "platform/input.h"
#include "platform/services.h"
#include "platform/shell.h"
#include "platform/single_instance.h"

namespace tovren::platform {

struct Platform {
  // Services are added by the subsystems that use them (keep one member per line).
  std::shared_ptr<Shell> shell;
  std::shared_ptr<DesktopServices> desktop;
  std::shared_ptr<AudioService> audio;
  std::shared_ptr<CredentialProtector> credentials;
  InputServices input;
  std::shared_ptr<DetectionSignals> detection;
  std::shared_ptr<SingleInstance> single_instance;
};

}  // namespace tovren::platform
