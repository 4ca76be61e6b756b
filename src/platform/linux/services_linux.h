#pragma once
#include <memory>

#include "platform/services.h"

namespace tovren::platform {

// The URL scheme through a desktop entry made the default handler with GIO; addresses opened with GIO.
std::shared_ptr<DesktopServices> make_linux_desktop_services();

}  // namespace tovren::platform
