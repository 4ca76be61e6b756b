// The real program typing a dictated text, ended in the middle: killed (then started again), by a signal,
// or by its Quit while another client holds the X server grabbed. No key the program pressed may be left
// down on the keyboard (the X server keeps an XTest key down after its sender is gone, and it repeats into
// the focused window), and nothing more may be typed.
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "integration/shell/http_get.h"
#include "integration/shell/program_probe.h"
#include "support/child_process.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

// X11 last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tovren::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A display of the test's own: its keyboard is this test's alone, and grabbing it stops nobody else.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    if (server.ready()) d = XOpenDisplay(name.c_str());
  }
  ~PrivateDisplay() {
    if (d) XCloseDisplay(d);
  }
  TempDir log;
  XServer server{log.path() / "xvfb.txt"};
  std::string name = server.name();
  Display* d = nullptr;
};

// The keys the core keyboard holds, from every device.
std::vector<int> core_keys_down(Display* d) {
  char keys[32] = {};
  XQueryKeymap(d, keys);
  std::vector<int> out;
  for (int kc = 8; kc < 256; ++kc)
    if (keys[kc / 8] & (1 << (kc % 8))) out.push_back(kc);
  return out;
}

// The tray menu item with `label` of the process `pid`, as a tray host finds it on the session bus.
struct TrayItem {
  std::string bus_name;
  gint32 id = 0;
};

std::optional<TrayItem> find_tray_item(GDBusConnection* bus, pid_t pid, const std::string& label) {
  const auto call = [&](const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
                        const char* reply_type) {
    return g_dbus_connection_call_sync(bus, dest, path, iface, method, args, G_VARIANT_TYPE(reply_type),
                                       G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  };
  std::optional<TrayItem> found;
  GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                         nullptr, "(as)");
  GVariantIter* it = nullptr;
  const gchar* name = nullptr;
  if (names) g_variant_get(names, "(as)", &it);
  while (it && !found && g_variant_iter_next(it, "&s", &name)) {
    if (name[0] != ':') continue;
    GVariant* owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
    guint32 owner_pid = 0;
    if (owner) {
      g_variant_get(owner, "(u)", &owner_pid);
      g_variant_unref(owner);
    }
    if (owner_pid != static_cast<guint32>(pid)) continue;
    GVariant* layout = call(name, "/org/ayatana/NotificationItem/tovren_desktop/Menu", "com.canonical.dbusmenu",
                            "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                            "(u(ia{sv}av))");
    if (!layout) continue;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children) && !found; ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* item = g_variant_get_variant(boxed);
      gint32 id = 0;
      g_variant_get_child(item, 0, "i", &id);
      GVariant* props = g_variant_get_child_value(item, 1);
      const gchar* text = nullptr;
      if (g_variant_lookup(props, "label", "&s", &text) && text && label == text) found = TrayItem{name, id};
      g_variant_unref(props);
      g_variant_unref(item);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
  }
  if (it) g_variant_iter_free(it);
  if (names) g_variant_unref(names);
  return found;
}

// The text a dictation gives: plain letters, or letters the us layout has no key for (typed on spare key
// codes the program binds for them).
// Short enough (under 241 characters) to be typed rather than pasted.
std::string dictated_text(const std::string& kind) {
  std::string text;
  if (kind == "letters") {
    while (text.size() < 230) text += "dictated words typed one by one ";
    text.resize(229);
    text += '.';
  } else {
    for (int i = 0; i < 28; ++i) text += "\xC3\xBC\xC3\x9F\xC3\xA9 \xD0\xBC\xD0\xB8\xD1\x80 ";  // 224 characters
  }
  return text;
}

class TypingEnd : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!fs::exists("tovren-desktop") || !fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "program or Xvfb missing";
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no sound server (run under scripts/test)";
    ASSERT_NE(display.d, nullptr) << "the test's X server did not start";
    fs::create_directories(home.path() / "data");
    atomic_write_file(home.path() / "data" / "config.json", "config",
                      R"({"serverUrl": ")" + cloud.base_url() + R"("})");
    // The window the program types into: it has the keyboard focus, and the test reads its key events.
    Display* d = display.d;
    window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 300, 200, 0, 0, 0);
    XSelectInput(d, window, KeyPressMask | KeyReleaseMask);
    XMapWindow(d, window);
    XSync(d, False);
  }

  std::unique_ptr<ChildProcess> start(bool session_bus = false) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::map<std::string, std::string> env{
        {"TOVREN_DESKTOP_HOME", (home.path() / "data").string()}, {"XDG_DATA_HOME", (home.path() / "share").string()},
        {"XDG_CONFIG_HOME", (home.path() / "config").string()},   {"XDG_CACHE_HOME", (home.path() / "cache").string()},
        {"DISPLAY", display.name},
        {"DBUS_SESSION_BUS_ADDRESS", session_bus && bus ? bus : ""},
        {"SPDLOG_LEVEL", "info"}};
    // A log of each run's own: a new run's log is never read for its predecessor's.
    return std::make_unique<ChildProcess>(fs::absolute("tovren-desktop").string(), std::vector<std::string>{}, env,
                                          home.path() / ("stderr-" + std::to_string(++runs) + ".txt"));
  }

  // Waits for the program's local server and, unless it is signed in from an earlier run, signs it in to
  // the fake cloud.
  static void sign_in(ChildProcess& child, bool signed_in_before = false) {
    std::uint16_t port = 0;
    wait_until(
        [&] {
          const std::string err = child.stderr_text();
          const auto at = err.find("listening on 127.0.0.1 port=");
          if (at != std::string::npos) port = static_cast<std::uint16_t>(std::atoi(err.c_str() + at + 28));
          return port != 0 || !child.running();
        },
        20s);
    ASSERT_NE(port, 0) << child.stderr_text();
    if (signed_in_before) return;
    std::string token;
    ASSERT_TRUE(wait_until([&] { return !(token = program_token(child.pid())).empty(); }, 20s));
    const std::string auth = "x-tovren-desktop-token: " + token + "\r\nContent-Type: application/json\r\n";
    ASSERT_EQ(http_request(port, "POST", "/local-api/auth/password", auth,
                           R"({"email":"test@example.com","password":"secret"})").status, 200)
        << child.stderr_text();
  }

  // The key presses and releases our window got since the last call.
  std::pair<int, int> key_events() {
    int presses = 0, releases = 0;
    while (XPending(display.d) > 0) {
      XEvent e;
      XNextEvent(display.d, &e);
      if (e.type == KeyPress) ++presses;
      if (e.type == KeyRelease) ++releases;
    }
    return {presses, releases};
  }

  int dictations() const {
    int n = 0;
    for (const auto& r : cloud.requests()) n += r.method == "POST" && r.target.rfind("/api/dictation", 0) == 0;
    return n;
  }

  // Push to talk (Right Alt held 1.5 s) with our window focused; the dictated text is typed into it. Made
  // once the program's local server listens (sign_in): its key watch starts right after that and reads the
  // key state throughout the hold, so one press is heard.
  void dictate() {
    Display* d = display.d;
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    const KeyCode alt = XKeysymToKeycode(d, XK_Alt_R);
    const int before = dictations();
    XTestFakeKeyEvent(d, alt, True, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(1500ms);
    XTestFakeKeyEvent(d, alt, False, CurrentTime);
    XSync(d, False);
    key_events();
    EXPECT_TRUE(wait_until([&] { return dictations() > before; }, 10s)) << "the push to talk was not heard";
  }

  // Waits until the program typed `presses` keys into our window.
  bool typed(int presses, std::chrono::milliseconds limit) {
    int seen = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (seen < presses && std::chrono::steady_clock::now() < end) {
      seen += key_events().first;
      std::this_thread::sleep_for(100us);
    }
    return seen >= presses;
  }

  std::string requests() const {
    std::string out;
    for (const auto& r : cloud.requests()) out += r.method + " " + r.target + "\n";
    return out;
  }

  FakeCloud cloud;
  PrivateDisplay display;
  TempDir home;
  Window window = 0;
  int runs = 0;
};

// Killed at ten points of a text (five of plain letters, five on spare key codes), each time started again:
// two seconds after the new start no key is down and nothing more is typed.
TEST_P(TypingEnd, KilledMidTextThenStartedAgainLeavesNoKeyDown) {
  const std::string kind = GetParam();
  cloud.set_dictation_text(dictated_text(kind));
  auto child = start();
  ASSERT_NO_FATAL_FAILURE(sign_in(*child));
  for (const int point : {3, 19, 42, 77, 120}) {
    SCOPED_TRACE(::testing::Message() << "killed after " << point << " key presses");
    dictate();
    ASSERT_TRUE(typed(point, 15s)) << "the dictated text was not typed\n" << requests() << child->stderr_text();
    kill(child->pid(), SIGKILL);
    child->wait_exit(5s);

    child = start();
    ASSERT_NO_FATAL_FAILURE(sign_in(*child, true));
    std::this_thread::sleep_for(2s);
    key_events();
    EXPECT_EQ(core_keys_down(display.d), std::vector<int>{}) << "keys held 2 s after the new start";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(key_events().first, 0) << "still typing after the new start";
  }
  child->terminate();
}

INSTANTIATE_TEST_SUITE_P(Ends, TypingEnd, ::testing::Values("letters", "spare"),
                         [](const auto& info) { return std::string(info.param); });

// Ended by SIGTERM or by its Quit while another client holds the X server grabbed for 3 s in the middle of
// a text: the typing is stuck in the server, and once the program is gone no key of its is down.
class TypingEndWhileGrabbed : public TypingEnd {};

TEST_P(TypingEndWhileGrabbed, LeavesNoKeyDown) {
  const std::string how = GetParam();
  GDBusConnection* bus = nullptr;
  if (how == std::string("Quit")) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
  }
  cloud.set_dictation_text(dictated_text("letters"));
  auto child = start(bus != nullptr);
  ASSERT_NO_FATAL_FAILURE(sign_in(*child));
  std::optional<TrayItem> quit;
  if (bus) {
    ASSERT_TRUE(wait_until([&] { return (quit = find_tray_item(bus, child->pid(), "Quit Tovren Desktop")).has_value(); },
                           20s))
        << "no tray menu on the session bus";
  }
  Display* grabber = XOpenDisplay(display.name.c_str());
  ASSERT_NE(grabber, nullptr);
  dictate();
  ASSERT_TRUE(typed(20, 15s)) << "the dictated text was not typed\n" << requests() << child->stderr_text();
  // Right after a release of the program's: its next press is what the grab holds up.
  const auto end = std::chrono::steady_clock::now() + 5s;
  bool caught = false;
  while (!caught && std::chrono::steady_clock::now() < end) {
    XEvent e;
    if (XPending(display.d) == 0) continue;
    XNextEvent(display.d, &e);
    caught = e.type == KeyRelease;
  }
  XGrabServer(grabber);
  XSync(grabber, False);
  ASSERT_TRUE(caught) << "the typing ended before the grab";
  const auto grabbed_at = std::chrono::steady_clock::now();
  if (bus) {
    GVariant* r = g_dbus_connection_call_sync(
        bus, quit->bus_name.c_str(), "/org/ayatana/NotificationItem/tovren_desktop/Menu", "com.canonical.dbusmenu",
        "Event", g_variant_new("(isvu)", quit->id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  } else {
    kill(child->pid(), SIGTERM);
  }
  std::this_thread::sleep_until(grabbed_at + 3s);
  XUngrabServer(grabber);
  XSync(grabber, False);
  const auto code = child->wait_exit(10s);
  ASSERT_TRUE(code) << "still running after the grab\n" << child->stderr_text();
  XSync(display.d, False);
  EXPECT_EQ(core_keys_down(display.d), std::vector<int>{}) << "keys the program left down";
  key_events();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(key_events().first, 0) << "still typing after the program ended";
  XCloseDisplay(grabber);
  if (bus) g_object_unref(bus);
}

INSTANTIATE_TEST_SUITE_P(Ends, TypingEndWhileGrabbed, ::testing::Values("SIGTERM", "Quit"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tovren::test
