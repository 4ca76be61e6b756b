// The overlays under a real window manager (openbox on a display of this test's own, so its stacking and
// focus rules do not reach the other tests): the banner stays above normal windows, on every workspace, out
// of the task bar, and the pill appearing never takes the focus from the application being typed into.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/linux/shell_linux.h"
#include "ui/shell_loop.h"

// X11's macros (None, Status, ...) must come after the test framework's and the program's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../shell/x11_util.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/window_system.h"
#include "support/x_server.h"

namespace tovren::ui {
namespace {

using platform::WindowKind;
using test::pump_until;

std::vector<long> window_list(Display* d, Window w, const char* property, Atom type) {
  Atom actual;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, property, False), 0, 1024, False, type, &actual, &format, &n, &after,
                         &data) == Success &&
      data) {
    if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
    XFree(data);
  }
  return out;
}

bool has_state(Display* d, Window w, const char* state) {
  const auto states = window_list(d, w, "_NET_WM_STATE", XA_ATOM);
  return std::find(states.begin(), states.end(), static_cast<long>(XInternAtom(d, state, False))) != states.end();
}

void root_message(Display* d, Window about, const char* type, long a0, long a1 = 0, long a2 = 0) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = about;
  ev.xclient.message_type = XInternAtom(d, type, False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = a0;
  ev.xclient.data.l[1] = a1;
  ev.xclient.data.l[2] = a2;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(d);
}

class OverlayUnderWindowManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto xvfb_program = test::find_program("Xvfb");
    const auto wm_program = test::find_program("openbox");
    if (!xvfb_program || !wm_program) return;
    logs = std::make_unique<test::TempDir>();
    xvfb = std::make_unique<test::XServer>(logs->path() / "xvfb.log",
                                           std::vector<std::string>{"-screen", "0", "1920x1080x24"});
    if (!xvfb->ready()) return;
    display = xvfb->name();
    setenv("DISPLAY", display.c_str(), 1);
    wm = std::make_unique<test::ChildProcess>(wm_program->string(), std::vector<std::string>{"--sm-disable"},
                                              std::map<std::string, std::string>{}, logs->path() / "openbox.log");
    // The window manager is ready once it has put its check window on the root.
    Display* d = XOpenDisplay(display.c_str());
    for (int i = 0; d && i < 200; ++i) {
      if (!window_list(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty()) {
        ready = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (d) XCloseDisplay(d);
    if (!ready) return;
    shell = test::open_program_windows();
  }

  static void TearDownTestSuite() {
    // Asked to end rather than killed, so the display server removes its lock and socket files.
    if (wm) wm->terminate();
    if (xvfb) xvfb->process().terminate();
    wm.reset();
    xvfb.reset();
    logs.reset();
  }

  void SetUp() override {
    // The window manager and the virtual display are installed by scripts/setup: a missing one is a
    // set-up fault, not a reason to skip.
    ASSERT_TRUE(test::find_program("Xvfb") && test::find_program("openbox")) << "Xvfb and openbox are needed";
    ASSERT_TRUE(ready) << "openbox did not start on " << display;
    ASSERT_TRUE(x);
  }

  // A plain application window of another client, shown where the banner sits.
  Window open_other_window() {
    Display* d = x.display();
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 1400, 0, 520, 300, 0, 0, 0xffffff);
    XStoreName(d, w, "Other application");
    XMapRaised(d, w);
    XFlush(d);
    return w;
  }

  std::optional<test::XWindowInfo> banner() { return x.find_one("Tovren Recording Indicator", getpid()); }

  static inline std::string display;
  static inline std::unique_ptr<test::TempDir> logs;  // the two servers' output
  static inline std::unique_ptr<test::XServer> xvfb;
  static inline std::unique_ptr<test::ChildProcess> wm;
  static inline bool ready = false;
  static inline std::shared_ptr<platform::Shell> shell;
  test::XClient x;
};

TEST_F(OverlayUnderWindowManager, TheBannerStaysAboveARaisedWindowOnEveryWorkspaceAndOutOfTheTaskBar) {
  auto state = std::make_shared<app_core::AppState>();
  ShellLoop loop(state, *shell, true);
  loop.handle_window_command(app_core::PlaceBanner{true, 296, 54});
  ASSERT_TRUE(pump_until([&] {
    auto b = banner();
    return b && b->mapped && b->x == 1920 - 296 - 20 && b->y == 24;
  })) << "banner not mapped at its place";
  const Window b = banner()->id;
  Display* d = x.display();
  ASSERT_TRUE(pump_until([&] { return has_state(d, b, "_NET_WM_STATE_ABOVE"); }));
  // On every workspace: window managers say so with the sticky state or with the all-desktops number.
  const auto desktop = window_list(d, b, "_NET_WM_DESKTOP", XA_CARDINAL);
  std::string states;
  for (long a : window_list(d, b, "_NET_WM_STATE", XA_ATOM)) {
    char* name = XGetAtomName(d, static_cast<Atom>(a));
    states += std::string(name ? name : "?") + " ";
    if (name) XFree(name);
  }
  EXPECT_TRUE(has_state(d, b, "_NET_WM_STATE_STICKY") ||
              (!desktop.empty() && (static_cast<unsigned long>(desktop[0]) & 0xFFFFFFFFul) == 0xFFFFFFFFul))
      << "states: " << states << " desktop: " << (desktop.empty() ? -1 : desktop[0]);
  EXPECT_TRUE(has_state(d, b, "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(has_state(d, b, "_NET_WM_STATE_SKIP_PAGER"));

  // Another window raised over the banner's place and activated stays below it.
  const Window other = open_other_window();
  ASSERT_TRUE(pump_until([&] {
    const auto list = window_list(d, DefaultRootWindow(d), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    return std::find(list.begin(), list.end(), static_cast<long>(other)) != list.end();
  }));
  root_message(d, other, "_NET_ACTIVE_WINDOW", 2, CurrentTime);
  XRaiseWindow(d, other);
  XFlush(d);
  ASSERT_TRUE(pump_until([&] {
    const auto active = window_list(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return !active.empty() && active[0] == static_cast<long>(other);
  }));
  const auto stacking = window_list(d, DefaultRootWindow(d), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  const auto at = [&](Window w) { return std::find(stacking.begin(), stacking.end(), static_cast<long>(w)) - stacking.begin(); };
  ASSERT_LT(at(b), static_cast<long>(stacking.size()));
  EXPECT_GT(at(b), at(other)) << "the raised window covers the banner";
  const auto clients = window_list(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW);
  EXPECT_NE(std::find(clients.begin(), clients.end(), static_cast<long>(b)), clients.end())
      << "the banner must be a managed window";

  // After a switch to another workspace the banner is still shown (the other window is not).
  root_message(d, DefaultRootWindow(d), "_NET_CURRENT_DESKTOP", 1, CurrentTime);
  ASSERT_TRUE(pump_until([&] {
    const auto cur = window_list(d, DefaultRootWindow(d), "_NET_CURRENT_DESKTOP", XA_CARDINAL);
    return !cur.empty() && cur[0] == 1;
  })) << "the workspace did not change";
  EXPECT_TRUE(pump_until([&] { return banner()->mapped && !x.info(other)->mapped; }));
  root_message(d, DefaultRootWindow(d), "_NET_CURRENT_DESKTOP", 0, CurrentTime);
  pump_until([&] { return x.info(other)->mapped; });

  loop.handle_window_command(app_core::PlaceBanner{false, 296, 54});
  EXPECT_TRUE(pump_until([&] { return !banner()->mapped; }));
  XDestroyWindow(d, other);
  XFlush(d);
}

TEST_F(OverlayUnderWindowManager, ThePillAppearingLeavesTheFocusWithTheApplication) {
  auto state = std::make_shared<app_core::AppState>();
  ShellLoop loop(state, *shell, true);
  Display* d = x.display();
  const Window other = open_other_window();
  ASSERT_TRUE(pump_until([&] { return x.info(other) && x.info(other)->mapped; }));
  root_message(d, other, "_NET_ACTIVE_WINDOW", 2, CurrentTime);
  ASSERT_TRUE(pump_until([&] {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    return focus == other;
  })) << "the other window never got the focus";

  loop.handle_window_command(app_core::PlacePill{true, 356, 60});
  ASSERT_TRUE(pump_until([&] {
    auto p = x.find_one("Tovren Dictation Pill", getpid());
    return p && p->mapped;
  }));
  // Give the window manager time to act on the new window before reading the focus back.
  pump_until([] { return false; }, std::chrono::milliseconds(400));
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  EXPECT_EQ(focus, other);
  const auto active = window_list(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  ASSERT_FALSE(active.empty());
  EXPECT_EQ(active[0], static_cast<long>(other));
  const Window pill = x.find_one("Tovren Dictation Pill", getpid())->id;
  EXPECT_TRUE(has_state(d, pill, "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(has_state(d, pill, "_NET_WM_STATE_SKIP_TASKBAR"));

  loop.handle_window_command(app_core::PlacePill{false, 356, 60});
  EXPECT_TRUE(pump_until([&] { return !x.find_one("Tovren Dictation Pill", getpid())->mapped; }));
  XDestroyWindow(d, other);
  XFlush(d);
}

// The screen's colour at a point, read back from the server (no compositor: what the screen shows).
unsigned long screen_pixel(Display* d, int x, int y) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return ~0ul;
  const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
  XDestroyImage(image);
  return pixel;
}

// Without a compositor the pill cannot be see-through: it is an opaque pill with round ends, and the
// desktop shows around it (not a black rectangle).
TEST_F(OverlayUnderWindowManager, WithoutACompositorThePillIsAnOpaqueRoundedShape) {
  auto state = std::make_shared<app_core::AppState>();
  ShellLoop loop(state, *shell, true);
  Display* d = x.display();
  XSetWindowBackground(d, DefaultRootWindow(d), WhitePixel(d, DefaultScreen(d)));
  XClearWindow(d, DefaultRootWindow(d));
  XSync(d, False);
  loop.handle_window_command(app_core::PlacePill{true, 356, 60});
  std::optional<test::XWindowInfo> pill;
  ASSERT_TRUE(pump_until([&] {
    pill = x.find_one("Tovren Dictation Pill", getpid());
    return pill && pill->mapped && pill->width > 0;
  }));
  const auto dark = [](unsigned long p) { return ((p >> 16) & 0xFF) < 80 && ((p >> 8) & 0xFF) < 80 && (p & 0xFF) < 80; };
  struct Point {
    int x, y;
    bool inside;
  };
  const Point points[] = {
      {1, 1, false}, {pill->width - 2, 1, false}, {pill->width - 2, pill->height - 2, false},  // window corners
      {7, 5, false},                                              // the pill's round end, outside its curve
      {pill->width / 2, 9, true}, {pill->width - 40, pill->height / 2, true}};  // its inside
  for (const auto& p : points) {
    EXPECT_TRUE(pump_until([&] {
      const unsigned long pixel = screen_pixel(d, pill->x + p.x, pill->y + p.y);
      return p.inside ? dark(pixel) : pixel == 0xFFFFFF;
    }, std::chrono::milliseconds(3000)))
        << "at " << p.x << "," << p.y << " the screen shows " << std::hex << screen_pixel(d, pill->x + p.x, pill->y + p.y);
  }
  loop.handle_window_command(app_core::PlacePill{false, 356, 60});
  EXPECT_TRUE(pump_until([&] { return !x.find_one("Tovren Dictation Pill", getpid())->mapped; }));
}

}  // namespace
}  // namespace tovren::ui
