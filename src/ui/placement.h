#pragma once
// Where the two overlays go on screen. Sizes come in logical (96-DPI) pixels and are turned into physical
// pixels with the scale of the main window's monitor.
#include <cstdint>
#include <optional>

#include "platform/shell.h"

namespace tovren::ui {

// Rounds half away from zero to a signed 32-bit value, saturating at its limits; NaN gives 0.
std::int32_t round_to_i32(double v);
// The monitor scale the placement uses: 1.0 to 4.0 (NaN counts as 1.0).
double clamp_scale(double scale);

struct OverlayPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const OverlayPlacement&) const = default;
};

// Top right of the full monitor rectangle, 20 logical pixels from the right and 24 from the top.
OverlayPlacement place_banner(const platform::MonitorInfo& monitor, double width, double height);

// Bottom centre, 24 logical pixels above the bottom of the area. The area is the monitor less a 48-pixel
// task-bar strip for a monitor away from the origin; for the monitor at the origin it is the work area
// the system reports (else the origin monitor's size, at least 800 x 600).
OverlayPlacement place_pill(const platform::MonitorInfo& monitor, const platform::ScreenRect& origin_monitor,
                            const std::optional<platform::ScreenRect>& origin_work_area, double width,
                            double height);

}  // namespace tovren::ui
