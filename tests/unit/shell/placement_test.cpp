/*
 * Checks the arithmetic that places the overlay windows on a monitor. Sizes come in unscaled, are
 * multiplied by the monitor's scale together with the margins, and end as whole pixels that
 * saturate at the 32-bit limits. The banner is placed against the full monitor, while the pill
 * also depends on whether its monitor is the origin one and whether a work area is known.
 */
#include "ui/placement.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tovren::ui {
namespace {

using platform::MonitorInfo;
using platform::ScreenRect;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

TEST(RoundToI32, HalfAwayFromZeroSaturatingNanZero) {
  struct Case {
    double in;
    std::int32_t out;
  };
  // Casting a double outside the target's range to an integer is undefined in C++, so large values
  // and infinities must be limited first. NaN fits no range check and needs its own case, 0.
  const Case cases[] = {
      {2.5, 3},   {-2.5, -3}, {2.4999, 2}, {0.5, 1}, {-0.5, -1}, {444.0, 444}, {1e12, kMax}, {-1e12, kMin},
      {std::numeric_limits<double>::infinity(), kMax}, {-std::numeric_limits<double>::infinity(), kMin},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to_i32(c.in), c.out) << c.in;
}

TEST(PlaceBanner, TopRightOfTheFullMonitorScaled) {
  struct Case {
    MonitorInfo monitor;
    double w, h;
    OverlayPlacement want;
  };
  // At scale 1.5 the size is 296 * 1.5 = 444 by 54 * 1.5 = 81. The right margin is 20 * 1.5 = 30,
  // so x = 1920 - 444 - 30 = 1446, and the top margin is 24 * 1.5 = 36.
  const Case cases[] = {
      // 144 DPI on a 1920 x 1080 monitor.
      {{{0, 0, 1920, 1080}, 1.5}, 296, 54, {1446, 36, 444, 81}},
      {{{0, 0, 1920, 1080}, 1.0}, 296, 54, {1604, 24, 296, 54}},
      // Below 1 counts as 1, above 4 as 4, NaN as 1.
      {{{0, 0, 1920, 1080}, 0.75}, 296, 54, {1604, 24, 296, 54}},
      {{{0, 0, 3840, 2160}, 6.0}, 296, 54, {3840 - 1184 - 80, 96, 1184, 216}},
      {{{0, 0, 1920, 1080}, std::nan("")}, 296, 54, {1604, 24, 296, 54}},
      // A secondary monitor: its own origin.
      {{{1920, -200, 1280, 1024}, 1.0}, 320, 92, {1920 + 1280 - 320 - 20, -176, 320, 92}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_banner(c.monitor, c.w, c.h), c.want) << c.monitor.scale;
  }
}

TEST(PlacePill, BottomCentreOfTheArea) {
  const ScreenRect origin{0, 0, 1920, 1080};
  const std::optional<ScreenRect> work{ScreenRect{0, 0, 1920, 1040}};
  struct Case {
    const char* name;
    MonitorInfo monitor;
    std::optional<ScreenRect> work_area;
    double w, h;
    OverlayPlacement want;
  };
  // On the origin monitor the work area gives y = 1040 - 60 - 24 = 956 and x = (1920 - 356) / 2 =
  // 782. A secondary monitor uses its own full height with 48 more below the pill: 1024 - 60 - 24
  // - 48 = 892. Both distances grow with the scale, hence 96 and 48 at scale 2.
  const Case cases[] = {
      {"origin monitor uses the work area", {{0, 0, 1920, 1080}, 1.0}, work, 356, 60, {782, 956, 356, 60}},
      {"secondary monitor ignores the work area",
       {{1920, 0, 1280, 1024}, 1.0},
       work,
       356,
       60,
       {2382, 892, 356, 60}},
      // 1280 - 497 = 783 remain: 391 after truncation.
      {"odd remainder truncates", {{1920, 0, 1280, 1024}, 1.0}, work, 497, 60, {1920 + 391, 892, 497, 60}},
      // -1 remains (wider than the area): truncation toward zero gives 0, not -1.
      {"wider than the area", {{1920, 0, 1280, 1024}, 1.0}, work, 1281, 60, {1920, 892, 1281, 60}},
      {"scaled secondary", {{1920, 0, 2560, 1440}, 2.0}, work, 356, 60, {1920 + (2560 - 712) / 2, 1440 - 96 - 120 - 48, 712, 120}},
      {"no work area: origin monitor size", {{0, 0, 1920, 1080}, 1.0}, std::nullopt, 356, 60, {782, 996, 356, 60}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_pill(c.monitor, origin, c.work_area, c.w, c.h), c.want) << c.name;
  }
}

TEST(PlacePill, TinyOriginMonitorWithoutWorkAreaUsesAtLeast800By600) {
  // The 640 by 480 monitor is counted as 800 by 600: x = (800 - 356) / 2 = 222 and y = 600 - 60 -
  // 24 = 516.
  const auto p = place_pill({{0, 0, 640, 480}, 1.0}, {0, 0, 640, 480}, std::nullopt, 356, 60);
  EXPECT_EQ(p, (OverlayPlacement{222, 516, 356, 60}));
}

TEST(Placement, ExtremeSizesSaturateInsteadOfWrapping) {
  const auto b = place_banner({{-2147483000, 0, 1920, 1080}, 4.0}, 1e12, 1e12);
  EXPECT_EQ(b.width, kMax);
  EXPECT_EQ(b.x, kMin);  // far left minus a huge width, saturated at the low limit
  // Negative sizes reach the low limit. Subtracting such a height moves y up past the high limit,
  // where it must stop and not wrap to a negative number.
  const auto p = place_pill({{100, 100, 1920, 1080}, 1.0}, {0, 0, 1920, 1080}, std::nullopt, -1e12, -1e12);
  EXPECT_EQ(p.width, kMin);
  EXPECT_EQ(p.y, kMax);
}

}  // namespace
}  // namespace tovren::ui
