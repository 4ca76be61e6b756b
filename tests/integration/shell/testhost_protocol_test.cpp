// The test host as a black box: its ready line, the served pages, window events and tray commands.
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "http_get.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tovren::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kProtocolHost = "tests/testhost/tovren-desktop-testhost";

class TestHostRun {
 public:
  TestHostRun() {
    child = std::make_unique<ChildProcess>(fs::absolute(kProtocolHost).string(), std::vector<std::string>{},
                                           std::map<std::string, std::string>{
                                               {"TOVREN_DESKTOP_HOME", (home.path() / "data").string()},
                                               {"XDG_DATA_HOME", (home.path() / "share").string()},
                                               {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                           },
                                           home.path() / "stderr.txt");
  }

  std::optional<Json> next_event(std::chrono::milliseconds limit = 5s) {
    auto line = child->read_line(limit);
    if (!line) return std::nullopt;
    return try_parse_json_strict(*line);
  }

  // Window events until one for `name` with `visible` (any other line is kept and skipped).
  std::optional<Json> next_window(const std::string& name, bool visible, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto ev = next_event(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!ev) return std::nullopt;
      if ((*ev)["ev"] == "window" && (*ev)["name"] == name && (*ev)["visible"] == visible) return ev;
    }
    return std::nullopt;
  }

  TempDir home;
  std::unique_ptr<ChildProcess> child;
};

class TestHostProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test target depends on the test host, so a missing one is a broken build, not a reason to skip.
    ASSERT_TRUE(fs::exists(kProtocolHost)) << fs::absolute(kProtocolHost) << " is missing";
  }
};

TEST_F(TestHostProtocolTest, ReadyLineThenPagesThenWindowEventsThenExit) {
  TestHostRun run;
  const auto ready = run.next_event(20s);
  ASSERT_TRUE(ready) << run.child->stderr_text();
  ASSERT_EQ((*ready)["ev"], "ready");
  const auto port = (*ready)["port"].get<std::uint16_t>();
  const auto token = (*ready)["token"].get<std::string>();
  ASSERT_GT(port, 0);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ((*ready)["urls"]["app"], base + "app?token=" + token);
  EXPECT_EQ((*ready)["urls"]["banner"], base + "banner?token=" + token);
  EXPECT_EQ((*ready)["urls"]["pill"], base + "pill?token=" + token);

  // The windows as created: the main window shown, the overlays hidden.
  const auto main = run.next_window("main", true);
  ASSERT_TRUE(main);
  EXPECT_EQ((*main)["w"], 1080);
  EXPECT_EQ((*main)["h"], 720);
  EXPECT_TRUE(run.next_window("banner", false));
  EXPECT_TRUE(run.next_window("pill", false));

  // The page the main web view was pointed at is served with the run's token, and only with it.
  const auto app = http_get(port, "/app?token=" + token);
  EXPECT_EQ(app.status, 200) << app.body.substr(0, 300);
  EXPECT_NE(app.body.find("<html"), std::string::npos);
  EXPECT_EQ(http_get(port, "/app?token=" + std::string(64, '0')).status, 403);

  // Closing the main window hides it to the tray; the tray brings it back.
  run.child->send_line(R"({"cmd":"close","window":"main"})");
  EXPECT_TRUE(run.next_window("main", false));
  run.child->send_line(R"({"cmd":"tray","item":"open"})");
  EXPECT_TRUE(run.next_window("main", true));

  // A bad line is refused on stderr and the program goes on.
  run.child->send_line(R"({"cmd":"tray","item":"nothing"})");
  run.child->send_line("{not json");
  run.child->send_line(R"({"cmd":"close","window":"pill"})");  // ignored, no event
  run.child->send_line(R"({"cmd":"tray","item":"quit"})");
  std::optional<Json> last;
  while (auto ev = run.next_event()) last = ev;
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (Json{{"ev", "exit"}, {"code", 0}}));
  EXPECT_EQ(run.child->wait_exit(5s), 0);
  const std::string err = run.child->stderr_text();
  EXPECT_NE(err.find("testhost: command refused: unknown tray \"item\" \"nothing\""), std::string::npos) << err;
  EXPECT_NE(err.find("testhost: command refused: not a JSON value"), std::string::npos) << err;
}

TEST_F(TestHostProtocolTest, PlaceBannerShowsAsWindowEvents) {
  TestHostRun run;
  const auto ready = run.next_event(20s);
  ASSERT_TRUE(ready && (*ready)["ev"] == "ready") << run.child->stderr_text();
  const auto port = (*ready)["port"].get<std::uint16_t>();
  const auto token = (*ready)["token"].get<std::string>();
  ASSERT_EQ(http_get(port, "/app?token=" + token).status, 200);
  ASSERT_TRUE(run.next_window("banner", false));  // as created

  // A meeting started from the tray shows the recording banner at the top right of the 1920 x 1080
  // monitor: 296 x 54, 20 from the right edge and 24 from the top.
  run.child->send_line(R"({"cmd":"tray","item":"start_stop"})");
  const auto shown = run.next_window("banner", true, 10s);
  ASSERT_TRUE(shown) << run.child->stderr_text();
  EXPECT_EQ(*shown, (Json{{"ev", "window"}, {"name", "banner"}, {"visible", true}, {"x", 1604}, {"y", 24}, {"w", 296}, {"h", 54}}));

  // Hiding the banner from its page posts PlaceBanner (hidden): the window keeps its place.
  const auto reply = http_request(port, "POST", "/local-api/banner/hide",
                                  "x-tovren-desktop-token: " + token + "\r\nContent-Type: application/json\r\n", "{}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto hidden = run.next_window("banner", false);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(*hidden, (Json{{"ev", "window"}, {"name", "banner"}, {"visible", false}, {"x", 1604}, {"y", 24}, {"w", 296}, {"h", 54}}));
}

}  // namespace
}  // namespace tovren::test
