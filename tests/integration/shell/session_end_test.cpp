// The real program ended by its desktop session in the middle of a meeting (a logout's signal, a plain kill,
// the display going away): the recording must come out finished, with the notes the user gave, as after
// the program's own Quit.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/json.h"
#include "http_get.h"
#include "program_probe.h"
#include "support/child_process.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

// X11 last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tovren::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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

// A display of the test's own, so that it can be taken away from the program.
struct PrivateDisplay {
  TempDir log;
  XServer server{log.path() / "xvfb.txt"};
  std::string name = server.name();
  bool ready = server.ready();
};

struct Meta {
  std::string status;
  std::string notes;
  bool header_whole = false;  // the WAV header counts every byte of the file
};

class SessionEnd : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!fs::exists("tovren-desktop") || !fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "program or Xvfb missing";
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no sound server (run under scripts/test)";
    fs::create_directories(home.path() / "data");
    // Sign-in and bootstrap talk to a closed local port, never to the real service.
    atomic_write_file(home.path() / "data" / "config.json", "config", R"({"serverUrl": "http://127.0.0.1:9"})");
  }

  std::unique_ptr<ChildProcess> start(const std::string& display) {
    std::map<std::string, std::string> env{
        {"TOVREN_DESKTOP_HOME", (home.path() / "data").string()}, {"XDG_DATA_HOME", (home.path() / "share").string()},
        {"XDG_CONFIG_HOME", (home.path() / "config").string()},   {"XDG_CACHE_HOME", (home.path() / "cache").string()},
        {"DISPLAY", display},                                     {"DBUS_SESSION_BUS_ADDRESS", ""},
        {"SPDLOG_LEVEL", "info"}};
    return std::make_unique<ChildProcess>(fs::absolute("tovren-desktop").string(), std::vector<std::string>{}, env,
                                          home.path() / "stderr.txt");
  }

  static std::uint16_t port_of(ChildProcess& child) {
    std::uint16_t port = 0;
    wait_until(
        [&] {
          const std::string err = child.stderr_text();
          const auto at = err.find("listening on 127.0.0.1 port=");
          if (at != std::string::npos) port = static_cast<std::uint16_t>(std::atoi(err.c_str() + at + 28));
          return port != 0 || !child.running();
        },
        20s);
    return port;
  }

  // The program's port and the header lines that carry its run's token.
  static void reach(ChildProcess& child, std::uint16_t& port, std::string& auth) {
    port = port_of(child);
    ASSERT_NE(port, 0) << child.stderr_text();
    std::string token;
    ASSERT_TRUE(wait_until([&] { return !(token = program_token(child.pid())).empty(); }, 20s));
    auth = "x-tovren-desktop-token: " + token + "\r\nContent-Type: application/json\r\n";
  }

  std::optional<Meta> meta() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home.path() / "data" / "spool", ec)) {
      const std::string name = e.path().filename().string();
      if (name.size() <= 10 || name.substr(name.size() - 10) != ".meta.json") continue;
      const auto j = try_parse_json_strict(slurp(e.path()));
      if (!j || !j->is_object()) return std::nullopt;
      Meta m;
      m.status = j->value("status", "");
      m.notes = j->value("liveNotes", "");
      const std::string wav = slurp(home.path() / "data" / "spool" / (name.substr(0, name.size() - 10) + ".wav"));
      if (wav.size() >= 44) {
        std::uint32_t riff = 0, data = 0;
        std::memcpy(&riff, wav.data() + 4, 4);
        std::memcpy(&data, wav.data() + 40, 4);
        m.header_whole = riff == wav.size() - 8 && data == wav.size() - 44 && data > 0;
      }
      return m;
    }
    return std::nullopt;
  }

  TempDir home;
};

TEST_P(SessionEnd, DuringAMeetingFinishesTheRecordingWithItsNotes) {
  const std::string how = GetParam();
  PrivateDisplay display;
  ASSERT_TRUE(display.ready);
  auto child = start(display.name);
  std::uint16_t port = 0;
  std::string auth;
  ASSERT_NO_FATAL_FAILURE(reach(*child, port, auth));

  ASSERT_EQ(http_request(port, "POST", "/local-api/meeting/start", auth, R"({"title":"Planning"})").status, 200)
      << child->stderr_text();
  ASSERT_TRUE(wait_until([&] { return meta() && meta()->status == "recording"; }, 10s));
  ASSERT_EQ(http_request(port, "POST", "/local-api/live/notes", auth, R"({"notes":"agenda: budget"})").status, 200);
  std::this_thread::sleep_for(1s);

  if (how == std::string("display")) {
    kill(display.server.process().pid(), SIGKILL);
  } else {
    kill(child->pid(), how == std::string("SIGTERM") ? SIGTERM : SIGHUP);
  }
  const auto code = child->wait_exit(15s);
  ASSERT_TRUE(code) << "still running\n" << child->stderr_text();
  EXPECT_GE(*code, 0) << "ended by the signal itself\n" << child->stderr_text();
  const auto m = meta();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, "pending_upload") << child->stderr_text();
  EXPECT_EQ(m->notes, "agenda: budget");
  EXPECT_TRUE(m->header_whole);
}

// The display goes away while the program types a dictated text into it: the typing is stuck for good in
// the lost connection, and the program still ends by itself, with the meeting it was recording finished.
TEST_F(SessionEnd, TheDisplayLostWhileTypingEndsTheProgramWithTheMeetingFinished) {
  FakeCloud cloud;
  std::string text;
  while (text.size() < 220) text += "dictated words typed one by one ";
  cloud.set_dictation_text(text);
  atomic_write_file(home.path() / "data" / "config.json", "config",
                    R"({"serverUrl": ")" + cloud.base_url() + R"("})");
  PrivateDisplay display;
  ASSERT_TRUE(display.ready);
  auto child = start(display.name);
  std::uint16_t port = 0;
  std::string auth;
  ASSERT_NO_FATAL_FAILURE(reach(*child, port, auth));
  ASSERT_EQ(http_request(port, "POST", "/local-api/auth/password", auth,
                         R"({"email":"test@example.com","password":"secret"})").status, 200)
      << child->stderr_text();
  ASSERT_EQ(http_request(port, "POST", "/local-api/meeting/start", auth, R"({"title":"Planning"})").status, 200)
      << child->stderr_text();
  ASSERT_TRUE(wait_until([&] { return meta() && meta()->status == "recording"; }, 10s));
  ASSERT_EQ(http_request(port, "POST", "/local-api/live/notes", auth, R"({"notes":"agenda: budget"})").status, 200);

  // Push to talk on the program's display, then watch its strokes arrive.
  Display* d = XOpenDisplay(display.name.c_str());
  ASSERT_NE(d, nullptr);
  int opcode = 0, ev = 0, err = 0;
  ASSERT_TRUE(XQueryExtension(d, "XInputExtension", &opcode, &ev, &err));
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  // The text goes to the window that has the focus when the dictation begins: one of this test's.
  const Window target = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 300, 200, 0, 0, 0);
  XMapWindow(d, target);
  XSync(d, False);
  ASSERT_TRUE(wait_until([&] {
    XWindowAttributes a{};
    return XGetWindowAttributes(d, target, &a) && a.map_state == IsViewable;
  }, 5s));
  XSetInputFocus(d, target, RevertToParent, CurrentTime);
  XSync(d, False);
  const KeyCode alt = XKeysymToKeycode(d, XK_Alt_R);
  XTestFakeKeyEvent(d, alt, True, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(1500ms);
  XTestFakeKeyEvent(d, alt, False, CurrentTime);
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
  }
  int presses = 0;
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (presses < 10 && std::chrono::steady_clock::now() < end) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.xcookie.type == GenericEvent && e.xcookie.extension == opcode && e.xcookie.evtype == XI_RawKeyPress) ++presses;
    }
    std::this_thread::sleep_for(100us);
  }
  XCloseDisplay(d);  // before the server goes: a lost connection would end this test too
  ASSERT_GE(presses, 10) << "the dictated text was not typed\n" << child->stderr_text();
  kill(display.server.process().pid(), SIGKILL);

  const auto code = child->wait_exit(10s);
  if (!code) kill(child->pid(), SIGKILL);
  ASSERT_TRUE(code) << "still running 10 s after the display went\n" << child->stderr_text();
  const auto m = meta();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, "pending_upload") << child->stderr_text();
  EXPECT_EQ(m->notes, "agenda: budget");
  EXPECT_TRUE(m->header_whole);
}

INSTANTIATE_TEST_SUITE_P(Ends, SessionEnd, ::testing::Values("SIGTERM", "SIGHUP", "display"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tovren::test
