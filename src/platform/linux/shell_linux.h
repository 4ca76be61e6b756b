#pragma once
#include <memory>

#include "platform/shell.h"

namespace tovren::platform {

// GTK 3 on X11 with WebKitGTK views and an AppIndicator tray icon.
std::shared_ptr<Shell> make_linux_shell();

}  // namespace tovren::platform
