// Faults are written with designated initializers that name only what each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <thread>

#include "api_client/http_client.h"
#include "api_client/sign_in_link.h"
#include "api_client/workspace.h"
#include "app_core/app_state.h"
#include "app_core/snapshot.h"
#include "cloud_test_util.h"
#include "platform/fake/fake_platform.h"
#include "program/shared_state.h"
#include "support/runtime_end.h"
#include "support/temp_dir.h"

namespace tovren::api_client {
namespace {

using test::FakeCloud;

class Workspace : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = Runtime::create();
    fake = platform::make_fake_platform();
    state = program::app_state_new(dir.path(), runtime, fake->platform);
    ASSERT_TRUE(state->http_clients);
    auto cfg = state->config.lock();
    cfg->server_url = cloud.base_url();
  }
  void TearDown() override { test::end_runtime(runtime); }

  template <class F>
  bool eventually(F f) {
    for (int i = 0; i < 200; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void bootstrap() {
    test::run_task(bootstrap_workspace(state, state->config.copy()));
  }

  FakeCloud cloud;
  test::TempDir dir;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<platform::FakePlatform> fake;
  app_core::AppStatePtr state;
};

TEST_F(Workspace, BootstrapReplacesTheCachedWorkspace) {
  state->config.lock()->session_token = std::string(FakeCloud::kDefaultToken);
  cloud.add_transcript(Json{{"id", "tr_1"}, {"title", "Standup"}});
  cloud.set_email_code_available(false);
  {
    auto rs = state->runtime_state.lock();
    rs->workspace.glossary.push_back(Json{{"id", "stale"}});
    rs->pending_spool.push_back(audio_engine::SpoolSessionMeta{});
  }
  bootstrap();
  {
    auto rs = state->runtime_state.lock();
    ASSERT_EQ(rs->workspace.transcripts.size(), 1u);
    EXPECT_EQ(rs->workspace.transcripts[0]["id"], "tr_1");
    EXPECT_TRUE(rs->workspace.glossary.empty());
    EXPECT_EQ(rs->workspace.orgs.size(), 1u);
    EXPECT_FALSE(rs->email_magic_code_available);
    // The offline retry rescanned the (empty) spool folder.
    EXPECT_TRUE(rs->pending_spool.empty());
  }
  auto cfg = state->config.copy();
  EXPECT_EQ(cfg.user_email, "test@example.com");
  EXPECT_EQ(cfg.user_name, "Test User");
  EXPECT_FALSE(cfg.active_org_id);  // the reply's organisation is not written to the configuration

  // A failed bootstrap leaves the cache alone; with an upload running the spool is not rescanned.
  cloud.inject("GET", "/api/mobile/bootstrap", {.status = 500, .body = R"({"error":"down"})"});
  {
    auto rs = state->runtime_state.lock();
    rs->current_upload_id = "up_1";
    rs->pending_spool.push_back(audio_engine::SpoolSessionMeta{});
  }
  bootstrap();
  auto rs = state->runtime_state.lock();
  EXPECT_EQ(rs->workspace.transcripts.size(), 1u);
  EXPECT_EQ(rs->pending_spool.size(), 1u);
}

// A load the cloud refuses is said in the snapshot and tried again by itself; the load that works clears it.
TEST_F(Workspace, AFailedLoadIsSaidAndTriedAgainUntilItLoads) {
  state->config.lock()->session_token = std::string(FakeCloud::kDefaultToken);
  cloud.add_transcript(Json{{"id", "tr_1"}, {"title", "Standup"}});
  cloud.inject("GET", "/api/mobile/bootstrap", {.status = 500, .body = R"({"error":"Workspace store unavailable"})"});
  bootstrap();
  Json snap = app_core::build_state_snapshot(*state);
  EXPECT_EQ(snap["workspaceLoadError"], "Workspace store unavailable");
  EXPECT_TRUE(snap["transcripts"].empty());
  bool loaded = false;
  for (int i = 0; i < 100 && !loaded; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    loaded = !state->runtime_state.lock()->workspace.transcripts.empty();
  }
  ASSERT_TRUE(loaded);
  snap = app_core::build_state_snapshot(*state);
  EXPECT_TRUE(snap["workspaceLoadError"].is_null());
  EXPECT_EQ(cloud.requests_to("GET", "/api/mobile/bootstrap").size(), 2u);

  // The pause grows from a few seconds to a minute and stays there.
  EXPECT_EQ(workspace_reload_pause(0), std::chrono::seconds(3));
  EXPECT_EQ(workspace_reload_pause(1), std::chrono::seconds(6));
  EXPECT_EQ(workspace_reload_pause(4), std::chrono::seconds(48));
  EXPECT_EQ(workspace_reload_pause(5), std::chrono::seconds(60));
  EXPECT_EQ(workspace_reload_pause(500), std::chrono::seconds(60));
}

// A failure of an account that has gone says nothing about the next one, and a message that asks the user to
// sign in is not shown once someone is.
TEST_F(Workspace, WhatHoldsOnlyForAnotherAccountIsNotShown) {
  state->config.lock()->session_token = std::string(FakeCloud::kDefaultToken);
  cloud.inject("GET", "/api/mobile/bootstrap", {.status = 500, .body = R"({"error":"down"})"});
  bootstrap();
  EXPECT_EQ(app_core::build_state_snapshot(*state)["workspaceLoadError"], "down");
  state->config.with([&](app_core::DesktopConfig& c) { app_core::new_account_generation(*state, c); });
  EXPECT_TRUE(app_core::build_state_snapshot(*state)["workspaceLoadError"].is_null());

  app_core::set_shared_status_text(*state, "Saved 'Budget' offline. Sign in to sync and generate summary.", false, true);
  EXPECT_TRUE(app_core::build_state_snapshot(*state)["statusBanner"].is_null());
  state->config.lock()->session_token.reset();
  EXPECT_EQ(app_core::build_state_snapshot(*state)["statusBanner"]["message"],
            "Saved 'Budget' offline. Sign in to sync and generate summary.");
}

// Signing out, or in as anyone (the same account anew included), while the workspace loads: the late reply
// changes nothing.
TEST_F(Workspace, AReplyForAnAccountNoLongerSignedInIsDropped) {
  cloud.add_transcript(Json{{"id", "tr_1"}, {"title", "Standup"}});
  app_core::DesktopConfig fetched_for = state->config.copy();
  fetched_for.session_token = std::string(FakeCloud::kDefaultToken);
  for (const char* now_signed_in : {"", "tok_someone_else", FakeCloud::kDefaultToken.data()}) {
    state->config.with([&](app_core::DesktopConfig& c) {
      c.session_token = *now_signed_in ? std::optional<std::string>(now_signed_in) : std::nullopt;
      app_core::new_account_generation(*state, c);
    });
    test::run_task(bootstrap_workspace(state, fetched_for));
    EXPECT_FALSE(state->config.copy().user_email) << now_signed_in;
    const auto rs = state->runtime_state.copy();
    EXPECT_TRUE(rs.workspace.user.is_null()) << now_signed_in;
    EXPECT_TRUE(rs.workspace.transcripts.empty()) << now_signed_in;
  }
}

TEST_F(Workspace, LiveMeetingStaysVisibleInTheCache) {
  state->config.lock()->session_token = std::string(FakeCloud::kDefaultToken);
  cloud.add_transcript(Json{{"id", "tr_1"}, {"title", "Old"}});
  {
    auto rs = state->runtime_state.lock();
    rs->active_meeting.emplace();
    rs->live_transcript = Json{{"id", "tr_live"}, {"title", "Now"}};
  }
  bootstrap();
  auto rs = state->runtime_state.lock();
  ASSERT_EQ(rs->workspace.transcripts.size(), 2u);
  EXPECT_EQ(rs->workspace.transcripts[0]["id"], "tr_live");
}

TEST_F(Workspace, SignInLinkStoresTheSessionAndLoadsTheWorkspace) {
  state->config.lock()->api_key = "tvr_key_stays";
  handle_sign_in_link(state, "tovren://auth?token=%20%20");
  EXPECT_FALSE(state->config.copy().session_token);
  // Signed in with the key, a link counts only as the answer to a browser sign-in started here.
  state->runtime_state.lock()->sign_in_waits.start_browser("dn_started_here", std::chrono::steady_clock::now(),
                                                          state->account_generation->load());
  handle_sign_in_link(state, "tovren://auth?token=tok_test&orgId=%20org_1%20");
  auto cfg = state->config.copy();
  EXPECT_EQ(cfg.session_token, "tok_test");
  EXPECT_EQ(cfg.active_org_id, "org_1");
  EXPECT_EQ(cfg.api_key, "tvr_key_stays");
  auto banner = state->runtime_state.copy().status_banner;
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->message, "Connected to Tovren");
  EXPECT_FALSE(banner->is_error);
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to("GET", "/api/mobile/bootstrap").empty(); }));
  // The stored API key stays the credential that is sent.
  EXPECT_EQ(cloud.requests_to("GET", "/api/mobile/bootstrap").at(0).header("Authorization"), "Bearer tvr_key_stays");
}

TEST_F(Workspace, SignedOutRefreshRunsTheProbe) {
  cloud.set_email_code_available(false);
  spawn_bootstrap_refresh(state);
  ASSERT_TRUE(eventually([&] { return !state->runtime_state.copy().email_magic_code_available; }));
  EXPECT_EQ(cloud.requests().at(0).target, "/api/auth/me");
}

}  // namespace
}  // namespace tovren::api_client
