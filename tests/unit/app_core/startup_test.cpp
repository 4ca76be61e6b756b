// One running program per data folder: the bus name, the start-up link, and what a second start's
// command line does in the running program.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "app_core/app_state.h"
#include "app_core/window_command.h"
#include "base/runtime.h"
#include "platform/fake/fake_platform.h"
#include "program/shared_state.h"
#include "program/startup.h"
#include "support/temp_dir.h"

namespace tovren::app_core {
namespace {

using program::claim_running_program;
using program::sign_in_link_from_args;
using program::single_instance_app_id;
using program::take_second_starts;

TEST(SingleInstanceName, OneNamePerDataFolder) {
  test::TempDir tmp;
  std::filesystem::create_directories(tmp / "data");
  std::filesystem::create_directory_symlink(tmp / "data", tmp / "link");
  const std::string id = single_instance_app_id(tmp / "data");
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(app\.tovren\.Desktop\.d[0-9a-f]{16})"))) << id;
  // Other spellings of the same folder.
  for (const auto& same : {tmp / "data/", tmp / "data" / "." / "", tmp / "x" / ".." / "data", tmp / "link"})
    EXPECT_EQ(single_instance_app_id(same), id) << same;
  // Other folders, including one that does not exist yet.
  for (const auto& other : {tmp / "data2", tmp / "Data", tmp.path(), tmp / "data" / "spool"})
    EXPECT_NE(single_instance_app_id(other), id) << other;
}

TEST(StartUpLink, FirstArgumentAfterTheProgramWithTheScheme) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {{"tovren://program-path"}, std::nullopt},
      {{"p", "--x", "tovren://a?token=1", "tovren://b"}, "tovren://a?token=1"},
      {{"p", "TOVREN://a?token=1"}, std::nullopt},
      {{"p", " tovren://a"}, std::nullopt},
      {{"p"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sign_in_link_from_args(c.args), c.link) << c.args.back();
}

// A second start on the same data folder: its sign-in link is taken by the running program, on its main
// thread; without a link the running program's main window comes forward. Programs on another data
// folder do not meet, and without a bus every start runs on its own.
TEST(SecondStart, HandsItsCommandLineToTheRunningProgram) {
  test::TempDir tmp;
  auto runtime = Runtime::create(2, 2);
  auto first = platform::make_fake_platform();
  int exit_code = -1;
  ASSERT_TRUE(claim_running_program(*first->platform, tmp / "data", {"p"}, exit_code));
  AppStatePtr state = program::app_state_new(tmp / "data", runtime, first->platform);
  state->config.with([](DesktopConfig& c) { c.server_url = "http://127.0.0.1:9"; });
  take_second_starts(state);

  std::atomic<int> shown{0};
  app_core::set_window_command_proxy([&](app_core::WindowCommand c) {
    if (std::holds_alternative<app_core::ShowMainWindow>(c)) ++shown;
  });
  struct Cleanup {
    std::shared_ptr<Runtime> runtime;
    ~Cleanup() {
      app_core::set_window_command_proxy({});
      runtime->shutdown();
    }
  } cleanup{runtime};

  auto second = platform::make_fake_platform();
  EXPECT_FALSE(claim_running_program(*second->platform, tmp / "data/", {"p", "tovren://auth?token=abc&orgId=o1"},
                                     exit_code));
  EXPECT_EQ(exit_code, 0);
  // Nothing happens off the main thread.
  EXPECT_FALSE(state->config.copy().session_token);
  EXPECT_EQ(first->shell->run_pending(), 1u);
  // The running program took the link as one no sign-in of its own asked for: it checks the token with
  // its server (none answers here, and it says so) and signs nobody in.
  auto told = [&] {
    return state->runtime_state.with([](app_core::RuntimeState& rs) {
      return rs.status_banner && rs.status_banner->message.rfind("A sign-in link could not be checked", 0) == 0;
    });
  };
  // The window comes forward after the banner is set: wait for both.
  for (int i = 0; i < 500 && !(told() && shown >= 1); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(told());
  EXPECT_FALSE(state->config.copy().session_token);
  EXPECT_FALSE(state->config.copy().active_org_id);
  EXPECT_EQ(shown, 1);

  auto third = platform::make_fake_platform();
  EXPECT_FALSE(claim_running_program(*third->platform, tmp / "data", {"p"}, exit_code));
  EXPECT_EQ(first->shell->run_pending(), 1u);
  EXPECT_EQ(shown, 2);

  auto elsewhere = platform::make_fake_platform();
  EXPECT_TRUE(claim_running_program(*elsewhere->platform, tmp / "other", {"p"}, exit_code));
  auto no_bus = platform::make_fake_platform();
  no_bus->single_instance->bus_available = false;
  EXPECT_TRUE(claim_running_program(*no_bus->platform, tmp / "data", {"p"}, exit_code));
  EXPECT_EQ(first->shell->run_pending(), 0u);
}

}  // namespace
}  // namespace tovren::app_core
