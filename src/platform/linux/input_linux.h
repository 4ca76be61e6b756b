#pragma once
#include "platform/input.h"

namespace tovren::platform {

// Key polling and typing on their own X display connections (XQueryKeymap, XInput2, XTest), the clipboard
// through GTK on the main thread, media players over MPRIS on the session bus, and the active window's
// process. Never fails: a missing display or bus shows up as keys that read up and calls that fail.
InputServices make_linux_input_services();

}  // namespace tovren::platform
