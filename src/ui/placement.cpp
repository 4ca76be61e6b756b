/*
 * Computes the physical screen rectangles of the two overlays from their logical sizes. Both
 * placements clamp the monitor scale, round each scaled size and margin on its own, then add up
 * the position in 64 bits and saturate it to 32. The functions keep no state and move no window;
 * they only return the numbers.
 */
#include "ui/placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovren::ui {

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();

// Positions are summed in 64 bits and saturated once, so extreme sizes cannot wrap around.
std::int32_t saturate(std::int64_t v) { return static_cast<std::int32_t>(std::clamp(v, kMin, kMax)); }

}  // namespace

std::int32_t round_to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // half away from zero
  // The limits are tested before the cast, because converting an out-of-range double to an integer
  // is undefined. Infinities end here too.
  if (r <= static_cast<double>(kMin)) return static_cast<std::int32_t>(kMin);
  if (r >= static_cast<double>(kMax)) return static_cast<std::int32_t>(kMax);
  return static_cast<std::int32_t>(r);
}

double clamp_scale(double scale) {
  if (std::isnan(scale)) return 1.0;
  return std::clamp(scale, 1.0, 4.0);
}

OverlayPlacement place_banner(const platform::MonitorInfo& monitor, double width, double height) {
  const double s = clamp_scale(monitor.scale);
  const std::int64_t w = round_to_i32(width * s);
  const std::int64_t h = round_to_i32(height * s);
  const std::int64_t margin_right = round_to_i32(20 * s);
  const std::int64_t margin_top = round_to_i32(24 * s);
  const auto& g = monitor.geometry;
  OverlayPlacement p;
  // For a 1920-wide monitor at 0,0 with scale 1.5, a width of 296 becomes 444 and the margin 30,
  // so x is 1920 - 444 - 30 = 1446.
  p.x = saturate(std::int64_t{g.x} + g.width - w - margin_right);
  p.y = saturate(std::int64_t{g.y} + margin_top);
  p.width = static_cast<std::int32_t>(w);
  p.height = static_cast<std::int32_t>(h);
  return p;
}

OverlayPlacement place_pill(const platform::MonitorInfo& monitor, const platform::ScreenRect& origin_monitor,
                            const std::optional<platform::ScreenRect>& origin_work_area, double width,
                            double height) {
  const double s = clamp_scale(monitor.scale);
  const auto& g = monitor.geometry;
  std::int64_t left = 0;
  std::int64_t right = std::max<std::int64_t>(origin_monitor.width, 800);
  std::int64_t bottom = std::max<std::int64_t>(origin_monitor.height, 600);
  if (g.x != 0 || g.y != 0) {
    left = g.x;
    right = std::int64_t{g.x} + g.width;
    bottom = std::int64_t{g.y} + g.height - round_to_i32(48 * s);
  } else if (origin_work_area) {
    left = origin_work_area->x;
    right = std::int64_t{origin_work_area->x} + origin_work_area->width;
    bottom = std::int64_t{origin_work_area->y} + origin_work_area->height;
  }
  const std::int64_t w = round_to_i32(width * s);
  const std::int64_t h = round_to_i32(height * s);
  const std::int64_t margin_bottom = round_to_i32(24 * s);
  OverlayPlacement p;
  // With left 1920, right 3840 and w 356, x is 1920 + 1564 / 2 = 2702. A pill wider than the area
  // makes the half negative and overhangs both sides.
  p.x = saturate(left + (right - w - left) / 2);  // integer division truncates toward zero
  p.y = saturate(bottom - h - margin_bottom);
  p.width = static_cast<std::int32_t>(w);
  p.height = static_cast<std::int32_t>(h);
  return p;
}

}  // namespace tovren::ui
