// Two starts of the program on one data folder, as the browser's sign-in link makes them: the second start
// hands its link to the running program and ends; without a session bus it runs beside it. Either way the
// first program's live recording is left to it.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/json.h"
#include "http_get.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tovren::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTestHost = "tests/testhost/tovren-desktop-testhost";

struct Recording {
  std::string id;
  std::string status;
  std::uintmax_t wav_bytes = 0;
};

class SecondStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kTestHost)) GTEST_SKIP() << "test host not built";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      if (std::getenv("TOVREN_TEST_SERVICES")) FAIL() << "scripts/test started no session bus";
      GTEST_SKIP() << "no session bus (run under scripts/test)";
    }
    fs::create_directories(data());
    // Sign-in and bootstrap talk to a closed local port, never to the real service.
    std::ofstream(data() / "config.json") << R"({"serverUrl": "http://127.0.0.1:9"})";
  }

  fs::path data() const { return home.path() / "data"; }

  std::unique_ptr<ChildProcess> start(const std::string& name, std::vector<std::string> args,
                                      std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {
        {"TOVREN_DESKTOP_HOME", data().string()},
        {"XDG_DATA_HOME", (home.path() / "share").string()},
        {"XDG_CONFIG_HOME", (home.path() / "config").string()},
    };
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<ChildProcess>(fs::absolute(kTestHost).string(), args, env,
                                          home.path() / (name + ".stderr.txt"));
  }

  // The ready line's port and token.
  static std::pair<std::uint16_t, std::string> ready(ChildProcess& child) {
    const auto line = child.read_until([](const std::string& l) { return l.find("\"ev\":\"ready\"") != std::string::npos; }, 20s);
    if (!line) return {0, {}};
    const Json j = Json::parse(*line);
    return {j["port"].get<std::uint16_t>(), j["token"].get<std::string>()};
  }

  static Json state_of(std::uint16_t port, const std::string& token) {
    const HttpReply r = http_request(port, "GET", "/local-api/state", "x-tovren-desktop-token: " + token + "\r\n");
    const auto at = r.body.find("\r\n\r\n");
    if (r.status != 200 || at == std::string::npos) return Json();
    return try_parse_json_strict(r.body.substr(at + 4)).value_or(Json());
  }

  // The one session in the spool folder.
  std::optional<Recording> recording() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data() / "spool", ec)) {
      const std::string name = e.path().filename().string();
      if (name.size() <= 10 || name.substr(name.size() - 10) != ".meta.json") continue;
      Recording r;
      r.id = name.substr(0, name.size() - 10);
      try {
        r.status = Json::parse(read_file(e.path())).at("status").get<std::string>();
      } catch (const std::exception&) {
        return std::nullopt;
      }
      r.wav_bytes = fs::file_size(data() / "spool" / (r.id + ".wav"), ec);
      if (ec) r.wav_bytes = 0;
      return r;
    }
    return std::nullopt;
  }

  // Still the first program's, still recording, and still growing.
  void expect_recording_untouched(const Recording& before) {
    std::this_thread::sleep_for(1500ms);
    const auto now = recording();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->id, before.id);
    EXPECT_EQ(now->status, "recording");
    EXPECT_GT(now->wav_bytes, before.wav_bytes);
  }

  TempDir home;
};

TEST_F(SecondStart, TheLinkReachesTheRunningProgramAndTheRecordingIsLeftToIt) {
  auto first = start("first", {});
  const auto [port, token] = ready(*first);
  ASSERT_GT(port, 0) << first->stderr_text();
  first->send_line(R"({"cmd":"mic","source":"tone","freq":440,"amp":0.5})");
  first->send_line(R"({"cmd":"tray","item":"start_stop"})");
  std::optional<Recording> live;
  for (int i = 0; i < 100 && !(live && live->status == "recording" && live->wav_bytes > 44 + 32000); ++i) {
    std::this_thread::sleep_for(100ms);
    live = recording();
  }
  ASSERT_TRUE(live && live->wav_bytes > 44) << first->stderr_text();
  ASSERT_FALSE(state_of(port, token).value("authenticated", true));

  // The second start, with the browser's sign-in link: it ends with 0 and starts nothing of its own.
  auto second = start("second", {"tovren://auth/callback?token=tok_second&orgId=org_2"});
  EXPECT_EQ(second->wait_exit(20s), 0) << second->stderr_text();
  EXPECT_FALSE(second->read_line(200ms));
  // The running program took the link: no sign-in of its own asked for it, so it checked the token with
  // its server before asking the user (a closed port here, so it says so) and signed nobody in.
  std::string said;
  auto told = [&] { return said.rfind("A sign-in link could not be checked", 0) == 0; };
  for (int i = 0; i < 100 && !told(); ++i) {
    const Json now = state_of(port, token);
    if (now.contains("statusBanner") && now["statusBanner"].is_object()) said = now["statusBanner"].value("message", "");
    if (!told()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(said.rfind("A sign-in link could not be checked", 0), 0u) << said << first->stderr_text();
  EXPECT_FALSE(state_of(port, token).value("authenticated", true));
  expect_recording_untouched(*live);

  // A second start without a link brings the running program's main window forward.
  first->send_line(R"({"cmd":"close","window":"main"})");
  ASSERT_TRUE(first->read_until([](const std::string& l) {
    return l.find("\"name\":\"main\",\"visible\":false") != std::string::npos;
  }, 5s));
  auto third = start("third", {});
  EXPECT_EQ(third->wait_exit(20s), 0) << third->stderr_text();
  EXPECT_TRUE(first->read_until([](const std::string& l) {
    return l.find("\"name\":\"main\",\"visible\":true") != std::string::npos;
  }, 5s));

  // Without a session bus there is no hand-over: a second program runs on the same folder, and its
  // start-up scan neither repairs nor lists the first one's recording.
  const auto before = recording();
  ASSERT_TRUE(before);
  auto alone = start("alone", {}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()}});
  const auto [alone_port, alone_token] = ready(*alone);
  ASSERT_GT(alone_port, 0) << alone->stderr_text();
  EXPECT_NE(alone_port, port);
  const Json alone_state = state_of(alone_port, alone_token);
  EXPECT_EQ(alone_state.at("pendingSpool"), Json::array()) << alone_state.dump();
  expect_recording_untouched(*before);
  alone->send_line(R"({"cmd":"tray","item":"quit"})");
  EXPECT_EQ(alone->wait_exit(10s), 0);
  expect_recording_untouched(*recording());
}

}  // namespace
}  // namespace tovren::test
