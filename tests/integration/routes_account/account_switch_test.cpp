// A credential stays with the account and server it belongs to: a change of server signs out first.
#include "fixture.h"

namespace tovren::test {
namespace {

using namespace std::chrono_literals;

std::optional<app_core::StatusBannerMsg> banner(app_core::AppState& state) {
  return state.runtime_state.with([](app_core::RuntimeState& rs) { return rs.status_banner; });
}

TEST_F(AccountRoutes, ServerOfAnotherOriginSignsOutFirstAndGetsNoCredential) {
  sign_in();
  FakeCloud other;
  ASSERT_EQ(post("/local-api/config", Json{{"serverUrl", other.base_url()}}).status, 200);
  EXPECT_FALSE(app_core::config_has_auth(config()));
  EXPECT_EQ(config().server_url, other.base_url());
  EXPECT_TRUE(saved_config().session_token == std::nullopt);
  ASSERT_TRUE(banner(*state));
  EXPECT_NE(banner(*state)->message.find("Signed out because the server changed"), std::string::npos);

  // Whatever asks the cloud next, nobody gets the old credential.
  post("/local-api/workspace/refresh");
  get("/local-api/transcripts");
  std::this_thread::sleep_for(200ms);
  for (const FakeCloud* c : {&cloud, &other})
    for (const RecordedRequest& r : c->requests()) EXPECT_FALSE(r.header("Authorization")) << r.target;
}

TEST_F(AccountRoutes, SameServerWrittenDifferentlyKeepsTheSignIn) {
  const std::string base = cloud.base_url();
  for (const std::string& written : {base + "/", "  " + base + "///  ", base}) {
    SCOPED_TRACE(written);
    sign_in();
    ASSERT_EQ(post("/local-api/config", Json{{"serverUrl", written}}).status, 200);
    EXPECT_EQ(app_core::config_auth_token(config()), FakeCloud::kDefaultToken);
  }
  // Another port is another server.
  sign_in();
  ASSERT_EQ(post("/local-api/config", Json{{"serverUrl", "http://127.0.0.1:1"}}).status, 200);
  EXPECT_FALSE(app_core::config_has_auth(config()));
}

}  // namespace
}  // namespace tovren::test
