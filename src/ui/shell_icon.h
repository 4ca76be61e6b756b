#pragma once
// The tray icon, drawn in code: a dark badge with five light bars like a level meter.
#include "platform/shell.h"

namespace tovren::ui {

inline constexpr int kTrayIconSize = 32;

platform::IconImage draw_tray_icon();

}  // namespace tovren::ui
