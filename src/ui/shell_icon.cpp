/*
 * Draws the tray icon pixel by pixel into an RGBA buffer that starts fully transparent, so pixels
 * outside the badge are simply skipped.
 */
#include "ui/shell_icon.h"

#include <array>
#include <cstdlib>

namespace tovren::ui {

platform::IconImage draw_tray_icon() {
  constexpr int n = kTrayIconSize;
  constexpr std::array<int, 5> bar_centres{6, 11, 16, 21, 26};
  constexpr std::array<int, 5> bar_heights{8, 16, 22, 14, 9};
  platform::IconImage img;
  img.width = n;
  img.height = n;
  img.rgba.assign(static_cast<std::size_t>(n) * n * 4, 0);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const int dx = std::abs(x - 16);
      const int dy = std::abs(y - 16);
      // Cuts the corners off a square around 16,16: at dx 14, dy may reach only 10.
      if (dx > 14 || dy > 14 || dx + dy > 24) continue;
      std::array<std::uint8_t, 4> px{20, 22, 36, 250};
      for (std::size_t i = 0; i < bar_centres.size(); ++i) {
        // Doubling dy avoids halving odd heights: 8 and 9 both allow dy up to 4, nine rows.
        if (std::abs(x - bar_centres[i]) <= 1 && 2 * dy <= bar_heights[i]) {
          px = {129, 140, 248, 255};
          break;
        }
      }
      const std::size_t at = (static_cast<std::size_t>(y) * n + x) * 4;
      for (int c = 0; c < 4; ++c) img.rgba[at + c] = px[c];
    }
  }
  return img;
}

}  // namespace tovren::ui
