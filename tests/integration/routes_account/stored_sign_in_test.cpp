// A stored sign-in whose key is not there at start (a locked or slow keyring): kept, told, and opened once
// the key turns up, without a restart.
#include <future>

#include "api_client/sign_in.h"
#include "api_client/sign_in_link.h"
#include "api_client/workspace.h"
#include "base/atomic_file.h"
#include "fixture.h"
#include "platform/fake/credentials_fake.h"
#include "program/local_router.h"
#include "program/shared_state.h"
#include "program/startup.h"
#include "app_core/snapshot.h"

namespace tovren::test {
namespace {

// The fake protection, with a keyring in front of it: nothing opens until a look-up finds the keyring
// answering. Each look-up notes whether it ran where it must not. While `hold` is set a look-up waits
// inside (and says so in `held`) until it is let go.
class LateKeyring : public platform::FakeCredentialProtector {
 public:
  std::optional<std::string> unprotect(std::string_view blob) override {
    if (!key_found) return std::nullopt;
    return FakeCredentialProtector::unprotect(blob);
  }
  platform::CredentialKeyStatus refresh_keys() override {
    ++lookups;
    if (hold) {
      held = true;
      hold.wait(true);
    }
    if (runtime && runtime->io().get_executor().running_in_this_thread()) ran_on_event_loop = true;
    if (state) {
      auto free = std::async(std::launch::async, [s = state] { s->config.copy(); });
      if (free.wait_for(std::chrono::seconds(2)) != std::future_status::ready) ran_under_config_lock = true;
    }
    if (answering) key_found = true;
    if (key_found) return {};
    return {false, "the keyring did not answer (it may be locked)"};
  }
  std::atomic<bool> answering{false};
  std::atomic<bool> key_found{false};
  std::atomic<int> lookups{0};
  std::atomic<bool> ran_on_event_loop{false};
  std::atomic<bool> ran_under_config_lock{false};
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  std::shared_ptr<Runtime> runtime;
  app_core::AppState* state = nullptr;
};

class StoredSignIn : public AccountRoutes {
 protected:
  void SetUp() override {
    // The sign-in as a previous run stored it, then a start with the keyring still locked.
    app_core::DesktopConfig stored;
    stored.server_url = cloud.base_url();
    stored.session_token = std::string(FakeCloud::kDefaultToken);
    platform::FakeCredentialProtector plain_fake;
    app_core::save_config(stored, dir.path(), plain_fake);
    stored_token_text = Json::parse(read_file(dir / "config.json"))["sessionToken"];

    runtime = Runtime::create(2, 2);
    fake = platform::make_fake_platform();
    keyring = std::make_shared<LateKeyring>();
    keyring->runtime = runtime;
    fake->platform->credentials = keyring;
    state = program::app_state_new(dir.path(), runtime, fake->platform);
    keyring->state = state.get();
    port = program::start_local_server(state);
    pages = api_client::build_http_clients();
  }

  void TearDown() override {
    let_go();
    AccountRoutes::TearDown();
  }
  void let_go() {
    keyring->hold = false;
    keyring->hold.notify_all();
  }

  Json file() { return Json::parse(read_file(dir / "config.json")); }
  std::optional<app_core::StatusBannerMsg> banner() {
    return state->runtime_state.with([](app_core::RuntimeState& rs) { return rs.status_banner; });
  }

  std::shared_ptr<LateKeyring> keyring;
  Json stored_token_text;
};

TEST_F(StoredSignIn, LockedKeyringKeepsTheSignInAndOpensItWhenBack) {
  ASSERT_FALSE(app_core::config_has_auth(config()));
  api_client::spawn_stored_sign_in_recovery(state, std::chrono::milliseconds(50));

  // Told once, with the reason.
  ASSERT_TRUE(eventually([&] { return banner().has_value(); }));
  EXPECT_TRUE(banner()->is_error);
  EXPECT_NE(banner()->message.find("stored sign-in could not be read"), std::string::npos) << banner()->message;
  EXPECT_NE(banner()->message.find("keyring did not answer"), std::string::npos) << banner()->message;

  // Settings still save, and the stored sign-in goes back into the file as it was.
  EXPECT_EQ(post("/local-api/config", Json{{"dictationLanguage", "fr"}}).status, 200);
  EXPECT_EQ(file()["dictationLanguage"], "fr");
  EXPECT_EQ(file()["sessionToken"], stored_token_text);
  ASSERT_TRUE(eventually([&] { return keyring->lookups >= 3; }));  // asked again while it does not answer
  EXPECT_TRUE(cloud.requests_to("GET", "/api/mobile/bootstrap").empty());
  // A sign-in link does not replace the account that is waiting for its key (this one's token is refused
  // when it is checked).
  api_client::handle_sign_in_link(state, "tovren://auth?token=OTHER");
  ASSERT_TRUE(eventually([&] { return banner()->message.find("sign-in link could not be checked") != std::string::npos; }));
  EXPECT_EQ(config().session_token, std::nullopt);
  EXPECT_EQ(file()["sessionToken"], stored_token_text);
  cloud.clear_requests();

  // The keyring unlocks: signed in without a restart, and the workspace loads with the stored token.
  keyring->answering = true;
  ASSERT_TRUE(eventually([&] { return app_core::config_has_auth(config()); }));
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to("GET", "/api/mobile/bootstrap").empty(); }));
  EXPECT_EQ(cloud.requests_to("GET", "/api/mobile/bootstrap").front().header("Authorization"),
            "Bearer " + std::string(FakeCloud::kDefaultToken));
  // The banner is the recovery's to set, not the request's: it is waited for itself.
  EXPECT_TRUE(eventually([&] { return banner()->message == "Connected to Tovren"; })) << banner()->message;
  EXPECT_EQ(file()["sessionToken"], stored_token_text);
  EXPECT_FALSE(keyring->ran_on_event_loop);
  EXPECT_FALSE(keyring->ran_under_config_lock);
}

TEST_F(StoredSignIn, SignOutWhileWaitingDropsTheStoredValue) {
  api_client::spawn_stored_sign_in_recovery(state, std::chrono::milliseconds(50));
  ASSERT_TRUE(eventually([&] { return banner().has_value(); }));
  // The sign-out lands while a look-up is under way, and that look-up finds the key. (A look-up begun
  // after the sign-out finds nothing left to open and the recovery ends: the key is never looked for again.)
  keyring->hold = true;
  ASSERT_TRUE(eventually([&] { return keyring->held.load(); }));
  EXPECT_EQ(post("/local-api/auth/logout").status, 200);
  EXPECT_TRUE(file()["sessionToken"].is_null());
  keyring->answering = true;
  let_go();
  ASSERT_TRUE(eventually([&] { return keyring->key_found.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(app_core::config_has_auth(config()));
}

// The stored sign-in opens just as the user signs out: what the recovery would say of the sign-in it
// opened comes after the sign-out, and finds that account gone.
TEST_F(StoredSignIn, ASignOutJustAfterTheStoredSignInOpenedIsNotFollowedByConnected) {
  api_client::spawn_stored_sign_in_recovery(state, std::chrono::milliseconds(50));
  ASSERT_TRUE(eventually([&] { return banner().has_value(); }));
  // Once it looks again it has said all it had to say of the locked keyring.
  const int looked = keyring->lookups;
  ASSERT_TRUE(eventually([&] { return keyring->lookups > looked; }));
  std::future<int> signed_out;
  {
    // While the test holds the runtime state, the recovery can open the stored sign-in but not yet say
    // so; the sign-out takes the credential away meanwhile.
    auto held = state->runtime_state.lock();
    keyring->answering = true;
    ASSERT_TRUE(eventually([&] { return app_core::config_has_auth(config()); }));
    signed_out = std::async(std::launch::async, [this] { return post("/local-api/auth/logout").status; });
    ASSERT_TRUE(eventually([&] { return !app_core::config_has_auth(config()); }));
  }
  EXPECT_EQ(signed_out.get(), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(app_core::config_has_auth(config()));
  ASSERT_TRUE(banner());
  EXPECT_NE(banner()->message, "Connected to Tovren");
  EXPECT_EQ(banner()->message.find("stored sign-in"), std::string::npos) << banner()->message;
  EXPECT_TRUE(file()["sessionToken"].is_null());
}

// The user clicked Continue with Browser while the keyring was locked, then unlocked it, and the stored
// sign-in opened: that is a sign-in too. A web page's link without a nonce, handed over by a second start,
// answers nothing now: the user stays who they are, and the link is only asked about.
TEST_F(StoredSignIn, TheStoredSignInOpeningEndsTheBrowserSignInThatWaited) {
  cloud.add_user({"tok_page", kUserB, ""});
  api_client::spawn_stored_sign_in_recovery(state, std::chrono::milliseconds(50));
  ASSERT_TRUE(eventually([&] { return banner().has_value(); }));
  const LocalReply started = post("/local-api/auth/browser-start");
  ASSERT_EQ(started.status, 200) << started.body;

  keyring->answering = true;
  ASSERT_TRUE(eventually([&] { return banner()->message == "Connected to Tovren"; })) << banner()->message;
  ASSERT_EQ(config().session_token, FakeCloud::kDefaultToken);

  program::handle_second_start(state, {"tovren-desktop", "tovren://auth/callback?token=tok_page"});
  ASSERT_TRUE(eventually([&] {
    const Json q = app_core::build_state_snapshot(*state)["pendingSignInLink"];
    return q.is_object() && q["email"] == "b@example.com";
  }));
  EXPECT_EQ(config().session_token, FakeCloud::kDefaultToken);
  EXPECT_EQ(file()["sessionToken"], stored_token_text);
}

}  // namespace
}  // namespace tovren::test
