// A credential stays with the account and server it belongs to: a change of server signs out first, and a
// sign-in link never replaces a signed-in account unless it answers a sign-in started here.
#include "api_client/workspace.h"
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

TEST_F(AccountRoutes, SignInLinkReplacesAnAccountOnlyWhenItAnswersABrowserSignInStartedHere) {
  sign_in();
  auto link = [&](const std::string& token) { api_client::handle_sign_in_link(state, "tovren://auth?token=" + token); };
  auto shown = [&] {
    const std::vector<app_core::WindowCommand> all = posted();
    return std::count_if(all.begin(), all.end(),
                         [](const app_core::WindowCommand& c) { return std::holds_alternative<app_core::ShowMainWindow>(c); });
  };

  // Unasked for: the account stays, the window comes forward, the banner says why and what to do.
  link("OTHER");
  EXPECT_EQ(config().session_token, FakeCloud::kDefaultToken);
  ASSERT_TRUE(banner(*state));
  EXPECT_NE(banner(*state)->message.find("sign-in link was ignored"), std::string::npos);
  EXPECT_NE(banner(*state)->message.find("sign out"), std::string::npos);
  EXPECT_EQ(shown(), 1);

  // A browser sign-in started here more than 15 minutes ago no longer counts.
  ASSERT_EQ(post("/local-api/auth/browser-start").status, 200);
  state->runtime_state.with([](app_core::RuntimeState& rs) {
    for (auto& [nonce, made] : rs.sign_in_nonces) made -= std::chrono::seconds(900);
  });
  link("OTHER");
  EXPECT_EQ(config().session_token, FakeCloud::kDefaultToken);

  // One started just now: its answer signs in, and uses the start up.
  ASSERT_EQ(post("/local-api/auth/browser-start").status, 200);
  link("OTHER");
  EXPECT_EQ(config().session_token, "OTHER");
  link("THIRD");
  EXPECT_EQ(config().session_token, "OTHER");

  // Signed out, a link signs in as it always did.
  ASSERT_EQ(post("/local-api/auth/logout").status, 200);
  link("FOURTH");
  EXPECT_EQ(config().session_token, "FOURTH");
}

}  // namespace
}  // namespace tovren::test
