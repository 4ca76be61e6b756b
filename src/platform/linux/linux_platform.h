#pragma once
#include <memory>

#include "platform/platform.h"

namespace tovren::platform {

// The real services of this machine. Never fails: a service whose backend is missing (no sound server,
// no secret service) reports that through its own calls.
std::shared_ptr<Platform> make_linux_platform();

// Process settings the desktop shell needs from its toolkit and web engine. Call first thing in main,
// before any thread starts (it changes the environment).
void prepare_linux_process();

}  // namespace tovren::platform
