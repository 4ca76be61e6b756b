#pragma once
#include <memory>

#include "platform/single_instance.h"

namespace tovren::platform {

// The desktop's own unique-application mechanism: a GApplication that handles command lines, registered
// on the session bus. Needs nothing of the window system, so the test host uses it as well.
std::shared_ptr<SingleInstance> make_gio_single_instance();

}  // namespace tovren::platform
