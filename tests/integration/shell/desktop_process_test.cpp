// The real program under the test display: its windows as the X server shows them, the rendered main page,
// the link-handler registration, closing and quitting.
#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "x11_util.h"

#include <X11/XKBlib.h>

namespace tovren::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kListening = "Tovren Desktop local studio bridge listening on 127.0.0.1";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Chooses a tray menu item of the process `pid` as a tray host would: through the menu the indicator
// exports on the session bus. False when the process has no such menu (yet).
bool click_tray_item(pid_t pid, const std::string& label) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  const auto call = [&](const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
                        const char* reply_type) {
    return g_dbus_connection_call_sync(bus, dest, path, iface, method, args,
                                       reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
                                       nullptr, nullptr);
  };
  bool clicked = false;
  GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                         nullptr, "(as)");
  GVariantIter* it = nullptr;
  const gchar* name = nullptr;
  if (names) g_variant_get(names, "(as)", &it);
  while (it && !clicked && g_variant_iter_next(it, "&s", &name)) {
    if (name[0] != ':') continue;
    GVariant* owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
    guint32 owner_pid = 0;
    if (owner) {
      g_variant_get(owner, "(u)", &owner_pid);
      g_variant_unref(owner);
    }
    if (owner_pid != static_cast<guint32>(pid)) continue;
    const char* menu_path = "/org/ayatana/NotificationItem/tovren_desktop/Menu";
    GVariant* layout = call(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!layout) continue;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children) && !clicked; ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* item = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(item, 0, "i", &id);
      props = g_variant_get_child_value(item, 1);
      const gchar* text = nullptr;
      if (g_variant_lookup(props, "label", "&s", &text) && text && label == text) {
        // The program may quit before it answers: the click counts as made once sent.
        GVariant* r = call(name, menu_path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
        clicked = true;
        if (r) g_variant_unref(r);
      }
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
  g_object_unref(bus);
  return clicked;
}

// A private home for one run: data folder, XDG folders, and the program copied into a folder whose path
// has blanks in it (the link handler must still start it with the link as its one argument).
class DesktopRun {
 public:
  explicit DesktopRun(bool copy_to_spaced_path = false) {
    fs::create_directories(home / "data");
    program = fs::absolute("tovren-desktop");
    if (copy_to_spaced_path) {
      const fs::path dir = home / "My Apps";
      fs::create_directories(dir);
      fs::copy_file(program, dir / "tovren desktop");
      program = dir / "tovren desktop";
    }
  }

  void write_config(const std::string& json) { atomic_write_file(home / "data" / "config.json", "config", json); }

  std::unique_ptr<ChildProcess> start(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{
        {"TOVREN_DESKTOP_HOME", (home / "data").string()},
        {"XDG_DATA_HOME", (home / "share").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"SPDLOG_LEVEL", "info"},
    };
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<ChildProcess>(program.string(), std::vector<std::string>{}, env, home / "stderr.txt");
  }

  // The start-up log line, on either stream.
  static bool wait_listening(ChildProcess& child, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (child.stderr_text().find(kListening) != std::string::npos) return true;
      if (auto line = child.read_line(100ms); line && line->find(kListening) != std::string::npos) return true;
      if (!child.running()) return false;
    }
    return false;
  }

  TempDir home_dir;
  const fs::path& home = home_dir.path();
  fs::path program;
};

class DesktopProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under scripts/test)";
    if (!fs::exists("tovren-desktop")) GTEST_SKIP() << "tovren-desktop not built";
    ASSERT_TRUE(x);
  }
  XClient x;
};

TEST_F(DesktopProcessTest, ShowsTheServedMainPageWithOverlaysHiddenAndRegistersTheLinkHandler) {
  DesktopRun run(true);
  auto child = run.start();
  ASSERT_TRUE(child->started());
  ASSERT_TRUE(DesktopRun::wait_listening(*child, 20s)) << child->stderr_text();

  std::optional<XWindowInfo> main;
  ASSERT_TRUE(wait_until(
      [&] {
        main = x.find_one("Tovren Desktop", child->pid());
        return main && main->mapped;
      },
      20s))
      << child->stderr_text();
  EXPECT_EQ(main->width, 1080);
  EXPECT_EQ(main->height, 720);
  // The overlays are made after the main window is shown; a slow start (the sanitizer build) may map the
  // main window before they exist.
  for (const char* title : {"Tovren Recording Indicator", "Tovren Dictation Pill"}) {
    std::optional<XWindowInfo> w;
    ASSERT_TRUE(wait_until([&] { return (w = x.find_one(title, child->pid())).has_value(); }, 20s)) << title;
    EXPECT_FALSE(w->mapped) << title;
  }

  // The page has rendered when the window holds more than a flat background.
  const fs::path shot = fs::absolute("shell_main_window.png");
  int colours = 0;
  wait_until(
      [&] {
        fs::remove(shot);
        run_capture("import -window " + std::to_string(main->id) + " '" + shot.string() + "' 2>/dev/null");
        const std::string k = run_capture("convert '" + shot.string() + "' -format %k info: 2>/dev/null");
        colours = k.empty() ? 0 : std::atoi(k.c_str());
        return colours > 16;
      },
      20s);
  EXPECT_GT(colours, 16) << "the main window looks blank; screenshot at " << shot;

  // The pages are drawn by the web processes: the program itself maps no graphics driver, and the
  // settings that keep it out do not reach the children.
  const std::string maps = read_file(fs::path("/proc") / std::to_string(child->pid()) / "maps");
  for (const char* driver : {"libEGL_mesa", "libGLX_mesa", "_dri.so"})
    EXPECT_EQ(maps.find(driver), std::string::npos) << driver << " is mapped by the program";
  int children = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc", ec)) {
    const std::string name = task.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string stat = read_file(task.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent != child->pid()) continue;
    ++children;
    std::string environ = "\n" + read_file(task.path() / "environ");
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    EXPECT_EQ(environ.find("\nGDK_GL="), std::string::npos) << task.path();
    EXPECT_EQ(environ.find("\n__EGL_VENDOR_LIBRARY_FILENAMES="), std::string::npos) << task.path();
  }
  EXPECT_GT(children, 0) << "no web process found";

  // The link handler: an entry that starts this very executable, and the default for the scheme.
  const fs::path entry = run.home / "share" / "applications" / "tovren-desktop.desktop";
  ASSERT_TRUE(wait_until([&] { return fs::exists(entry); }, 5s));
  GKeyFile* kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  gchar* mime = g_key_file_get_string(kf, "Desktop Entry", "MimeType", nullptr);
  ASSERT_TRUE(exec);
  EXPECT_STREQ(mime, "x-scheme-handler/tovren;");
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr));
  ASSERT_TRUE(argv[0] && argv[1]);
  EXPECT_EQ(fs::path(argv[0]), fs::canonical(run.program));
  EXPECT_STREQ(argv[1], "%u");
  EXPECT_EQ(argv[2], nullptr);
  g_strfreev(argv);
  g_free(exec);
  g_free(mime);
  g_key_file_free(kf);
  const std::string gio = run_capture("XDG_DATA_HOME='" + (run.home / "share").string() + "' XDG_CONFIG_HOME='" +
                                      (run.home / "config").string() + "' gio mime x-scheme-handler/tovren 2>&1");
  EXPECT_NE(gio.find("Default application for"), std::string::npos) << gio;
  EXPECT_NE(gio.find(": tovren-desktop.desktop"), std::string::npos) << gio;

  // Minimize-to-tray is on by default and no tray host runs here: closing keeps the program alive.
  x.request_close(main->id);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(child->running());
  EXPECT_TRUE(x.find_one("Tovren Desktop", child->pid()));
}

// The processes a program started, with their command names (the kernel keeps the first 15 bytes).
std::vector<std::pair<long, std::string>> child_processes(long parent_pid) {
  std::vector<std::pair<long, std::string>> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc", ec)) {
    const std::string name = task.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string stat = read_file(task.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent == parent_pid) out.emplace_back(std::stol(name), stat.substr(open + 1, close - open - 1));
  }
  return out;
}

long count_named(const std::vector<std::pair<long, std::string>>& procs, const std::string& prefix) {
  return std::count_if(procs.begin(), procs.end(), [&](const auto& p) { return p.second.rfind(prefix, 0) == 0; });
}

TEST_F(DesktopProcessTest, OnePageProcessServesTheThreeViewsAndTheyComeBackWhenItEnds) {
  DesktopRun run;
  auto child = run.start();
  ASSERT_TRUE(child->started());
  ASSERT_TRUE(DesktopRun::wait_listening(*child, 20s)) << child->stderr_text();
  // All three pages load at start; once they have, the engine runs its network process and one page
  // process for the main window, the banner and the pill together.
  ASSERT_TRUE(wait_until([&] { return count_named(child_processes(child->pid()), "WebKitWebProces") >= 1 &&
                                      count_named(child_processes(child->pid()), "WebKitNetworkPr") == 1; },
                         20s));
  std::this_thread::sleep_for(2s);
  auto procs = child_processes(child->pid());
  std::string names;
  for (const auto& [pid, name] : procs) names += std::to_string(pid) + " " + name + "; ";
  EXPECT_EQ(count_named(procs, "WebKitWebProces"), 1) << names;
  EXPECT_EQ(count_named(procs, "WebKitNetworkPr"), 1);

  // The page process ends (a crash): the program lives on and every view loads its page again.
  long page_pid = 0;
  for (const auto& [pid, name] : procs)
    if (name.rfind("WebKitWebProces", 0) == 0) page_pid = pid;
  ASSERT_GT(page_pid, 0);
  kill(static_cast<pid_t>(page_pid), SIGKILL);
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& [pid, name] : child_processes(child->pid()))
          if (name.rfind("WebKitWebProces", 0) == 0 && pid != page_pid) return true;
        return false;
      },
      20s))
      << "no new page process";
  EXPECT_TRUE(child->running());
  EXPECT_TRUE(wait_until([&] { return child->stderr_text().find("reloading the page") != std::string::npos; }, 5s))
      << child->stderr_text();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(count_named(child_processes(child->pid()), "WebKitWebProces"), 1);
}

TEST_F(DesktopProcessTest, ClosingTheMainWindowWithMinimizeToTrayOffEndsWithCodeZero) {
  DesktopRun run;
  run.write_config(R"({"minimizeToTrayOnClose": false})");
  auto child = run.start();
  ASSERT_TRUE(DesktopRun::wait_listening(*child, 20s)) << child->stderr_text();
  std::optional<XWindowInfo> main;
  ASSERT_TRUE(wait_until(
      [&] {
        main = x.find_one("Tovren Desktop", child->pid());
        return main && main->mapped;
      },
      20s));
  x.request_close(main->id);
  EXPECT_EQ(child->wait_exit(10s), 0) << child->stderr_text();
}

TEST_F(DesktopProcessTest, TrayQuitEndsWithCodeZero) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  DesktopRun run;
  auto child = run.start();
  ASSERT_TRUE(DesktopRun::wait_listening(*child, 20s)) << child->stderr_text();
  ASSERT_TRUE(wait_until([&] { return click_tray_item(child->pid(), "Quit Tovren Desktop"); }, 20s))
      << "no tray menu on the session bus";
  EXPECT_EQ(child->wait_exit(10s), 0) << child->stderr_text();
}

// A run killed while typing left Caps Lock let go and spare key codes bound, as its record in the data
// folder says: the next start puts back what still holds the killed run's change, and nothing else.
TEST_F(DesktopProcessTest, TheNextStartPutsBackWhatTypingKilledMidwayLeftChanged) {
  Display* d = x.display();
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  const auto is_empty = [&](int kc) {
    XkbDescPtr xkb = XkbGetMap(d, XkbKeySymsMask, XkbUseCoreKbd);
    const bool empty = XkbKeyNumGroups(xkb, kc) == 0;
    XkbFreeKeyboard(xkb, 0, True);
    return empty;
  };
  std::vector<int> spare;
  for (int kc = max; kc >= min && spare.size() < 2; --kc)
    if (is_empty(kc)) spare.push_back(kc);
  ASSERT_EQ(spare.size(), 2u);
  // The first still holds the killed run's binding; the second was given another keysym since.
  KeySym ours = XK_section, since = XK_Greek_alpha;
  XChangeKeyboardMapping(d, spare[0], 1, &ours, 1);
  XChangeKeyboardMapping(d, spare[1], 1, &since, 1);
  const auto caps_locked = [&] {
    XkbStateRec st{};
    XkbGetState(d, XkbUseCoreKbd, &st);
    return (st.locked_mods & LockMask) != 0;
  };
  XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
  XSync(d, False);
  ASSERT_FALSE(caps_locked());

  // The killed run wrote its record for this X server's session, named on the root window.
  const Atom session_atom = XInternAtom(d, "_TOVREN_X_SESSION", False);
  std::string session = "0123456789abcdef0123456789abcdef";
  {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), session_atom, 0, 64, False, XA_STRING, &type, &format, &count,
                           &after, &data) == Success &&
        data && type == XA_STRING && count > 0) {
      session.assign(reinterpret_cast<const char*>(data), count);
    } else {
      XChangeProperty(d, DefaultRootWindow(d), session_atom, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(session.data()), static_cast<int>(session.size()));
      XSync(d, False);
    }
    if (data) XFree(data);
  }
  DesktopRun run;
  const fs::path record = run.home / "data" / "keyboard-changes.txt";
  {
    std::ofstream out(record);
    out << "server " << session << "\ncaps-unlocked\nbound " << spare[0] << " " << ours << "\nbound " << spare[1]
        << " " << XK_eacute << "\n";
  }
  auto child = run.start();
  ASSERT_TRUE(DesktopRun::wait_listening(*child, 20s)) << child->stderr_text();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(record); }, 10s));
  EXPECT_TRUE(caps_locked());
  EXPECT_TRUE(is_empty(spare[0]));
  EXPECT_FALSE(is_empty(spare[1])) << "a code someone else bound since is left alone";
  child->terminate();

  KeySym none = NoSymbol;
  XChangeKeyboardMapping(d, spare[1], 1, &none, 1);
  XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
  XSync(d, False);
}

TEST_F(DesktopProcessTest, WithoutADisplayItSaysSoInOneLineAndExitsOne) {
  DesktopRun run;
  auto child = run.start({{"DISPLAY", ""}});
  ASSERT_EQ(child->wait_exit(10s), 1);
  const std::string err = child->stderr_text();
  EXPECT_NE(err.find("display"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_FALSE(fs::exists(run.home / "share" / "applications" / "tovren-desktop.desktop"));
}

}  // namespace
}  // namespace tovren::test
