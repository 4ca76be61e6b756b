// The real window system in this process, under the test display: windows, overlays and their placement
// as the X server reports them.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/linux/shell_linux.h"
#include "support/window_system.h"
#include "ui/placement.h"
#include "ui/shell_loop.h"
#include "x11_util.h"

namespace tovren::ui {
namespace {

using platform::WindowKind;
using test::pump_until;

// The shell is opened once and shared by the whole suite, so a window a test shows must be hidden
// again before the next one; the X client is made anew for each test.
class LinuxShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a display the shell stays null, which SetUp turns into a skip.
    if (!std::getenv("DISPLAY")) return;
    shell = test::open_program_windows();
  }

  void SetUp() override {
    // This comes before the check of x, so that a missing display counts as a skip and not as a
    // failure.
    if (!shell) GTEST_SKIP() << "no X display (run under scripts/test)";
    ASSERT_TRUE(x);
  }

  static inline std::shared_ptr<platform::Shell> shell;
  test::XClient x;
};

TEST_F(LinuxShellTest, MainWindowIsMappedAndOverlaysExistUnmapped) {
  ASSERT_TRUE(pump_until([&] {
    auto m = x.find_one("Tovren Desktop", getpid());
    return m && m->mapped;
  }));
  const auto main = x.find_one("Tovren Desktop", getpid());
  EXPECT_EQ(main->width, 1080);
  EXPECT_EQ(main->height, 720);
  for (const char* title : {"Tovren Recording Indicator", "Tovren Dictation Pill"}) {
    // Matching on the process id as well as the title keeps out windows of other processes.
    const auto w = x.find_one(title, getpid());
    ASSERT_TRUE(w) << title;
    EXPECT_FALSE(w->mapped) << title;
  }
}

TEST_F(LinuxShellTest, PlacePillMapsThePillAtTheComputedPlaceAndHidesIt) {
  auto state = std::make_shared<app_core::AppState>();
  ShellLoop loop(state, *shell, true);
  // The expected place comes from the shell's own monitor values and is then pinned to fixed
  // numbers: x is (1920 - 356) / 2 = 782, y is 1080 - 60 - 24 = 996.
  const auto want = place_pill(shell->main_window_monitor(), shell->origin_monitor_size(),
                               shell->origin_work_area(), 356, 60);
  // A 1920 x 1080 test screen without a task bar.
  EXPECT_EQ(want, (OverlayPlacement{782, 996, 356, 60}));

  // The proxy has to be in place before the post, since it is what ties posted commands to this
  // test's loop.
  app_core::set_window_command_proxy(loop.proxy());
  app_core::post_window_command(app_core::PlacePill{true, 356, 60});
  ASSERT_TRUE(pump_until([&] {
    auto p = x.find_one("Tovren Dictation Pill", getpid());
    return p && p->mapped && p->x == want.x && p->y == want.y;
  })) << "pill not mapped at " << want.x << "," << want.y;
  const auto pill = x.find_one("Tovren Dictation Pill", getpid());
  EXPECT_EQ(pill->width, want.width);
  EXPECT_EQ(pill->height, want.height);

  app_core::post_window_command(app_core::PlacePill{false, 356, 60});
  EXPECT_TRUE(pump_until([&] { return !x.find_one("Tovren Dictation Pill", getpid())->mapped; }));
  // The loop is local to this test, so the proxy is cleared before it is destroyed.
  app_core::set_window_command_proxy({});
}

TEST_F(LinuxShellTest, PlaceBannerUsesTheTopRightCorner) {
  auto state = std::make_shared<app_core::AppState>();
  ShellLoop loop(state, *shell, true);
  // The command goes straight to the loop here, without the proxy that the pill test uses.
  loop.handle_window_command(app_core::PlaceBanner{true, 320, 92});
  ASSERT_TRUE(pump_until([&] {
    auto b = x.find_one("Tovren Recording Indicator", getpid());
    // That is x = 1580, leaving 20 pixels to the right edge and 24 above.
    return b && b->mapped && b->x == 1920 - 320 - 20 && b->y == 24;
  }));
  loop.handle_window_command(app_core::PlaceBanner{false, 320, 92});
  EXPECT_TRUE(pump_until([&] { return !x.find_one("Tovren Recording Indicator", getpid())->mapped; }));
}

TEST_F(LinuxShellTest, PostedTasksRunOnTheLoopInOrderFromAnyThread) {
  std::vector<int> seen;
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) shell->post([&seen, i] { seen.push_back(i); });
  });
  // Joining first fixes the order: 0 to 49 are queued before 50 is posted.
  other.join();
  shell->post([&seen] { seen.push_back(50); });  // from the loop's own thread: queued too, not run inline
  // Nothing has pumped the loop yet, so even the other thread's tasks must still be waiting.
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(pump_until([&] { return seen.size() == 51; }));
  for (int i = 0; i < 51; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(LinuxShellTest, MonitorReportsTheTestScreen) {
  const auto m = shell->main_window_monitor();
  EXPECT_EQ(m.geometry, (platform::ScreenRect{0, 0, 1920, 1080}));
  EXPECT_DOUBLE_EQ(m.scale, 1.0);
  EXPECT_EQ(shell->origin_monitor_size(), (platform::ScreenRect{0, 0, 1920, 1080}));
}

}  // namespace
}  // namespace tovren::ui
