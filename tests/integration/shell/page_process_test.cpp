// The real program whose page process keeps ending: killed each time it comes back, or dying as it starts.
// The reloads must stop after a few growing pauses, and the program must go on serving and recording.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "http_get.h"
#include "program_probe.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tovren::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kGaveUp = "not starting it again";
constexpr const char* kCrashingBundle = "tests/crashing_page_bundle";

struct Case {
  const char* name;
  bool bundle_crashes;  // else the test kills every page process it sees
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PageProcess : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under scripts/test)";
    if (!fs::exists("tovren-desktop")) GTEST_SKIP() << "tovren-desktop not built";
    fs::create_directories(home.path() / "data");
    atomic_write_file(home.path() / "data" / "config.json", "config", R"({"serverUrl": "http://127.0.0.1:9"})");
  }
  TempDir home;
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_P(PageProcess, KeepsEndingReloadsABoundedNumberOfTimesAndTheProgramGoesOn) {
  const Case c = GetParam();
  std::map<std::string, std::string> env{
      {"TOVREN_DESKTOP_HOME", (home.path() / "data").string()}, {"XDG_DATA_HOME", (home.path() / "share").string()},
      {"XDG_CONFIG_HOME", (home.path() / "config").string()},   {"XDG_CACHE_HOME", (home.path() / "cache").string()},
      {"SPDLOG_LEVEL", "info"}};
  if (c.bundle_crashes) {
    ASSERT_TRUE(fs::exists(fs::path(kCrashingBundle) / "libwebkit2gtkinjectedbundle.so"));
    env["WEBKIT_INJECTED_BUNDLE_PATH"] = fs::absolute(kCrashingBundle).string();
  }
  ChildProcess child(fs::absolute("tovren-desktop").string(), {}, env, home.path() / "stderr.txt");
  ASSERT_TRUE(child.started());

  // Each page process is killed once it has run a while: one killed before it has told the engine who it
  // is takes the engine down with it (a fatal error inside the engine, out of the program's reach).
  std::map<pid_t, std::chrono::steady_clock::time_point> seen;
  const auto end = std::chrono::steady_clock::now() + 40s;
  while (child.running() && std::chrono::steady_clock::now() < end &&
         child.stderr_text().find(kGaveUp) == std::string::npos) {
    if (!c.bundle_crashes)
      for (pid_t p : page_processes(child.pid())) {
        const auto first = seen.try_emplace(p, std::chrono::steady_clock::now()).first->second;
        if (std::chrono::steady_clock::now() - first > 1500ms) kill(p, SIGKILL);
      }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(child.running()) << child.stderr_text();
  std::string log = child.stderr_text();
  ASSERT_NE(log.find(kGaveUp), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "reloading the page in"), 4u) << log;

  // Given up: no page process is started again (an overlay's own one that still runs may stay).
  const std::vector<pid_t> before = page_processes(child.pid());
  std::this_thread::sleep_for(3s);
  for (pid_t p : page_processes(child.pid()))
    EXPECT_NE(std::find(before.begin(), before.end(), p), before.end()) << "a page process started after giving up\n" << child.stderr_text();
  EXPECT_EQ(count_of(child.stderr_text(), "reloading the page in"), 4u);

  // The local server answers, and a meeting starts, records and stops.
  const auto at = log.find("listening on 127.0.0.1 port=");
  ASSERT_NE(at, std::string::npos);
  const auto port = static_cast<std::uint16_t>(std::atoi(log.c_str() + at + 28));
  const std::string token = program_token(child.pid());
  ASSERT_FALSE(token.empty());
  const std::string auth = "x-tovren-desktop-token: " + token + "\r\nContent-Type: application/json\r\n";
  EXPECT_EQ(http_request(port, "GET", "/local-api/state", auth).status, 200);
  if (std::getenv("PULSE_SERVER")) {
    EXPECT_EQ(http_request(port, "POST", "/local-api/meeting/start", auth, "{}").status, 200) << child.stderr_text();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(http_request(port, "POST", "/local-api/meeting/stop", auth, "{}").status, 200);
    bool finished = false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home.path() / "data" / "spool", ec))
      if (e.path().string().ends_with(".meta.json"))
        finished = probe_read(e.path()).find("\"recording\"") == std::string::npos;
    EXPECT_TRUE(finished);
  }
  EXPECT_TRUE(child.running());
}

INSTANTIATE_TEST_SUITE_P(Ends, PageProcess,
                         ::testing::Values(Case{"KilledAgainAndAgain", false}, Case{"DyingAsItStarts", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovren::test
