#pragma once
#include <memory>

#include "platform/platform.h"

namespace tovren::platform {

// The real services of this machine. Never fails: a service whose backend is missing (no sound server,
// no secret service) reports that through its own calls.
std::shared_ptr<Platform> make_linux_platform();

}  // namespace tovren::platform
