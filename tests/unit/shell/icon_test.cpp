/*
 * Checks the drawn tray icon pixel by pixel against the shape it should have: a badge with cut
 * corners on a clear ground and five upright bars. Each test draws the image anew and reads single
 * pixels out of its flat RGBA buffer, so a change to the drawing's geometry or colours has to be
 * repeated in these tables.
 */
#include "ui/shell_icon.h"

#include <array>

#include <gtest/gtest.h>

namespace tovren::ui {
namespace {

using Rgba = std::array<int, 4>;
constexpr Rgba kClear{0, 0, 0, 0};
constexpr Rgba kBadge{20, 22, 36, 250};
constexpr Rgba kBar{129, 140, 248, 255};

Rgba pixel(const platform::IconImage& img, int x, int y) {
  // Rows follow each other with four bytes a pixel: (16, 5) starts at (5 * 32 + 16) * 4 = 704.
  const std::size_t at = (static_cast<std::size_t>(y) * img.width + x) * 4;
  return {img.rgba[at], img.rgba[at + 1], img.rgba[at + 2], img.rgba[at + 3]};
}

TEST(TrayIcon, IsA32By32RgbaImage) {
  const auto img = draw_tray_icon();
  EXPECT_EQ(img.width, 32);
  EXPECT_EQ(img.height, 32);
  EXPECT_EQ(img.rgba.size(), 32u * 32u * 4u);
}

TEST(TrayIcon, BadgeCornersAndBars) {
  const auto img = draw_tray_icon();
  struct Case {
    int x, y;
    Rgba want;
  };
  // Distances count from 16: the badge reaches 14 each way, so columns 2 and 30 belong to it and 1
  // and 31 are clear. At the corner, (4, 4) gives 12 + 12 = 24 and (4, 3) gives 12 + 13 = 25.
  const Case cases[] = {
      {2, 16, kBadge},  {2, 2, kClear},   {16, 5, kBar},   {16, 4, kBadge}, {16, 27, kBar}, {16, 28, kBadge},
      {0, 0, kClear},   {1, 16, kClear},  {31, 16, kClear}, {30, 16, kBadge}, {16, 30, kBadge}, {16, 31, kClear},
      // Corner cut: dx + dy = 24 is still the badge, 25 is not.
      {4, 4, kBadge},   {4, 3, kClear},   {3, 4, kClear},
      // Bar edges: three columns wide.
      {5, 16, kBar},    {7, 16, kBar},    {8, 16, kBadge}, {4, 16, kBadge},
  };
  for (const auto& c : cases) EXPECT_EQ(pixel(img, c.x, c.y), c.want) << c.x << "," << c.y;
}

TEST(TrayIcon, BarRowsMatchTheirHeights) {
  const auto img = draw_tray_icon();
  struct Bar {
    int centre, top, bottom;
  };
  const Bar bars[] = {{6, 12, 20}, {11, 8, 24}, {16, 5, 27}, {21, 9, 23}, {26, 12, 20}};
  for (const auto& b : bars) {
    // Going through all 32 rows catches a bar that is too long as well as one that is too short;
    // top and bottom both belong to the bar.
    for (int y = 0; y < 32; ++y) {
      const bool in_bar = y >= b.top && y <= b.bottom;
      EXPECT_EQ(pixel(img, b.centre, y) == kBar, in_bar) << "bar at " << b.centre << " row " << y;
    }
  }
}

}  // namespace
}  // namespace tovren::ui
