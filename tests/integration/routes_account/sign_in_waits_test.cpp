// Faults are written with designated initializers that name only what each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// What a sign-in under way leaves waiting (the browser sign-in started here, a sign-in link put to the
// user as a question) lives only as long as the sign-in it was made for: any sign-in, a sign-out or a
// server switch ends it, and an answer that comes later is treated as one nothing here asked for.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <future>
#include <regex>

#include "api_client/sign_in_link.h"
#include "app_core/snapshot.h"
#include "fixture.h"
#include "local_api/auth_routes.h"
#include "program/startup.h"

namespace tovren::test {
namespace {

using namespace std::chrono_literals;

const std::string kLinkBearer = "Bearer tok_b";

class SignInWaits : public AccountRoutes {
 protected:
  void SetUp() override {
    AccountRoutes::SetUp();
    cloud.add_user({"tok_b", kUserB, "secret-b"});
    cloud.add_user({"tvr_key_a", Json{{"id", "usr_test"}, {"email", "test@example.com"}, {"name", "Test User"}}, ""});
  }

  std::string start_browser(const char* route = "browser-start") {
    const LocalReply r = post(std::string("/local-api/auth/") + route);
    EXPECT_EQ(r.status, 200) << r.body;
    std::smatch m;
    const std::string url = r.json().value("url", "");
    return std::regex_search(url, m, std::regex("[Nn]once=(dn_[0-9a-f]{32})$")) ? std::string(m[1]) : std::string();
  }
  std::string callback(const std::string& nonce, const std::string& token) {
    const LocalReply r = get("/auth/callback?nonce=" + nonce + "&token=" + token);
    if (r.body.find("Sign-in session expired") != std::string::npos) return "expired";
    if (r.body.find("CONNECTED") != std::string::npos) return "connected";
    return "status " + std::to_string(r.status);
  }
  void password_sign_in() {
    const LocalReply r = post("/local-api/auth/password", Json{{"email", "test@example.com"}, {"password", "secret"}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void link(const std::string& query) { api_client::handle_sign_in_link(state, "tovren://auth/callback?" + query); }
  Json question() { return app_core::build_state_snapshot(*state)["pendingSignInLink"]; }
  std::uint64_t asked_for(const std::string& email) {
    EXPECT_TRUE(eventually([&] { return question().is_object() && question()["email"] == email; }, 10s))
        << question().dump();
    return question().is_object() ? question()["id"].get<std::uint64_t>() : 0;
  }
  std::string shown_email() {
    const Json user = runtime_state().workspace.user;
    return user.is_object() ? user.value("email", "") : std::string();
  }
  int answer(const std::string& route, std::uint64_t id) {
    return post("/local-api/auth/" + route, Json{{"id", id}}).status;
  }
  std::size_t requests_with(const FakeCloud& c, const std::string& bearer) {
    std::size_t n = 0;
    for (const RecordedRequest& r : c.requests())
      if (r.header("Authorization") == bearer) ++n;
    return n;
  }
  void signed_out_again() {
    ASSERT_EQ(post("/local-api/auth/logout").status, 200);
    cloud.clear_faults();
    cloud.clear_requests();
  }
};

// The user clicked Continue with Browser, then signed in with a password instead. A web page's link that
// names no browser sign-in, handed over by a second start, is no answer to anything now: the user stays
// who they are, and the link's token goes to the cloud only to learn whose it is.
TEST_F(SignInWaits, AfterAPasswordSignInAPagesLinkNoLongerAnswersTheBrowserSignIn) {
  start_browser();
  password_sign_in();
  ASSERT_TRUE(eventually([&] { return shown_email() == "test@example.com"; }));
  cloud.clear_requests();

  program::handle_second_start(state, {"tovren-desktop", "tovren://auth/callback?token=tok_b"});
  const std::uint64_t id = asked_for("b@example.com");
  EXPECT_NE(id, 0u);
  EXPECT_EQ(config().session_token, FakeCloud::kDefaultToken);
  EXPECT_EQ(config().user_email, "test@example.com");
  EXPECT_EQ(saved_config().session_token, FakeCloud::kDefaultToken);
  EXPECT_EQ(requests_with(cloud, kLinkBearer), 1u);
  EXPECT_EQ(cloud.requests_to("GET", "/api/mobile/bootstrap").size(), 1u);
  EXPECT_EQ(shown_email(), "test@example.com");
}

// A browser sign-in started for one server never lands on another: the browser that comes back after
// the switch finds its start over, and the second server never sees the token.
TEST_F(SignInWaits, ABrowserSignInStartedForOneServerNeverReachesAnother) {
  const std::string nonce = start_browser();
  FakeCloud other;
  ASSERT_EQ(post("/local-api/config", Json{{"serverUrl", other.base_url()}}).status, 200);
  EXPECT_EQ(callback(nonce, "tok_test"), "expired");
  EXPECT_FALSE(config().session_token);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(requests_with(other, "Bearer tok_test"), 0u);
  EXPECT_EQ(requests_with(cloud, "Bearer tok_test"), 0u);
  // A start made for the new server is answered there as usual.
  EXPECT_EQ(callback(start_browser(), "tok_test"), "connected");
  EXPECT_EQ(config().session_token, "tok_test");
}

// A newer Continue with Browser (or Google) ends the one before it.
TEST_F(SignInWaits, ANewerBrowserStartEndsTheOneBefore) {
  for (const char* newer_route : {"browser-start", "google-start"}) {
    SCOPED_TRACE(newer_route);
    const std::string first = start_browser();
    const std::string newer = start_browser(newer_route);
    EXPECT_EQ(callback(first, "tok_b"), "expired");
    EXPECT_FALSE(config().session_token);
    EXPECT_EQ(callback(newer, "tok_b"), "connected");
    signed_out_again();
  }
}

// Every way the account changes ends the browser sign-in that was waiting: its callback and a link that
// names no nonce find nothing to answer.
TEST_F(SignInWaits, EveryAccountChangeEndsTheWaitingBrowserSignIn) {
  struct Case {
    const char* name;
    std::function<void()> before_start;  // run before Continue with Browser
    std::function<void()> after_start;   // what happens before the browser comes back
    std::string signed_in_as;            // the token stored afterwards; empty: none
  };
  FakeCloud other;
  const Case cases[] = {
      {"password", nullptr, [&] { password_sign_in(); }, "tok_test"},
      {"e-mail code", nullptr,
       [&] {
         ASSERT_EQ(post("/local-api/auth/email-verify", Json{{"email", "test@example.com"}, {"code", "123456"}}).status,
                   200);
       },
       "tok_test"},
      {"pairing code", nullptr,
       [&] { ASSERT_EQ(post("/local-api/auth/pair", Json{{"code", "tvr-123456"}}).status, 200); }, "tok_test"},
      {"API key", nullptr,
       [&] { ASSERT_EQ(post("/local-api/auth/apikey", Json{{"apiKey", "tvr_key_a"}}).status, 200); }, ""},
      {"sign-in link the user said yes to", nullptr,
       [&] {
         link("token=tok_test&nonce=dn_" + std::string(32, 'f'));
         ASSERT_EQ(answer("link-sign-in", asked_for("test@example.com")), 200);
       },
       "tok_test"},
      {"sign-out", [&] { password_sign_in(); }, [&] { ASSERT_EQ(post("/local-api/auth/logout").status, 200); }, ""},
      {"server switch signed out", nullptr,
       [&] {
         ASSERT_EQ(post("/local-api/config", Json{{"serverUrl", other.base_url()}}).status, 200);
         ASSERT_EQ(post("/local-api/config", Json{{"serverUrl", cloud.base_url()}}).status, 200);
       },
       ""},
      {"server switch signed in", [&] { password_sign_in(); },
       [&] {
         ASSERT_EQ(post("/local-api/config", Json{{"serverUrl", other.base_url()}}).status, 200);
         ASSERT_EQ(post("/local-api/config", Json{{"serverUrl", cloud.base_url()}}).status, 200);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before_start) c.before_start();
    const std::string nonce = start_browser();
    c.after_start();
    EXPECT_EQ(callback(nonce, "tok_b"), "expired");
    link("token=tok_b");
    asked_for("b@example.com");
    const std::optional<std::string> token = config().session_token;
    EXPECT_EQ(token.value_or(""), c.signed_in_as);
    EXPECT_NE(config().user_email, "b@example.com");
    signed_out_again();
  }
}

// A link that came during the user's own browser sign-in is asked about; once the user is signed in
// (their own way, or any other), signed out or on another server, the question is over, and so is the
// check of a link still under way when that happens.
TEST_F(SignInWaits, AQuestionEndsWithTheSignInItCameDuring) {
  struct Case {
    const char* name;
    bool check_under_way;                            // the account change comes while the link is checked
    std::function<void(const std::string&)> change;  // given the nonce of the user's browser sign-in
  };
  FakeCloud other;
  const Case cases[] = {
      {"the user's own callback", false, [&](const std::string& n) { EXPECT_EQ(callback(n, "tok_test"), "connected"); }},
      {"the user's own callback during the check", true,
       [&](const std::string& n) { EXPECT_EQ(callback(n, "tok_test"), "connected"); }},
      {"a password sign-in", false, [&](const std::string&) { password_sign_in(); }},
      {"a sign-out", false, [&](const std::string&) { ASSERT_EQ(post("/local-api/auth/logout").status, 200); }},
      {"a server switch", false,
       [&](const std::string&) {
         ASSERT_EQ(post("/local-api/config", Json{{"serverUrl", other.base_url()}}).status, 200);
         ASSERT_EQ(post("/local-api/config", Json{{"serverUrl", cloud.base_url()}}).status, 200);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string nonce = start_browser();
    std::uint64_t id = 0;
    if (c.check_under_way) {
      cloud.inject("GET", "/api/mobile/bootstrap", {.hold = true});
      link("token=tok_b&nonce=dn_" + std::string(32, '0'));
      ASSERT_TRUE(eventually([&] { return requests_with(cloud, kLinkBearer) == 1; }));
      c.change(nonce);
      cloud.release_held();
      ASSERT_TRUE(eventually([&] { return runtime_state().workspace.user.is_object(); }, 10s));
      std::this_thread::sleep_for(300ms);
    } else {
      link("token=tok_b&nonce=dn_" + std::string(32, '0'));
      id = asked_for("b@example.com");
      c.change(nonce);
    }
    EXPECT_TRUE(question().is_null()) << question().dump();
    EXPECT_EQ(answer("link-sign-in", id), 409);
    EXPECT_NE(config().session_token, "tok_b");
    EXPECT_EQ(dump_compact(app_core::build_state_snapshot(*state)).find("b@example.com"), std::string::npos);
    // Nor does the banner speak of the link over what the change said.
    const auto banner = runtime_state().status_banner;
    EXPECT_EQ(banner.value_or(app_core::StatusBannerMsg{}).message.find("sign-in link"), std::string::npos)
        << banner.value_or(app_core::StatusBannerMsg{}).message;
    signed_out_again();
  }
}

// The same server written at another address (its origin unchanged, so the account stays) keeps the
// question, but the token goes only to the address it was checked with.
TEST_F(SignInWaits, AHeldLinksTokenGoesOnlyToTheAddressItWasCheckedWith) {
  link("token=tok_b");
  const std::uint64_t id = asked_for("b@example.com");
  ASSERT_EQ(post("/local-api/config", Json{{"serverUrl", cloud.base_url() + "/elsewhere"}}).status, 200);
  ASSERT_TRUE(question().is_object());
  const LocalReply refused = post("/local-api/auth/link-sign-in", Json{{"id", id}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.json().value("error", "").find("server changed"), std::string::npos) << refused.body;
  EXPECT_TRUE(question().is_null());
  EXPECT_FALSE(config().session_token);
  EXPECT_EQ(requests_with(cloud, kLinkBearer), 1u);
}

// A credential sign-in whose reply comes after the user saved another server is not taken: the first
// server's session token is never stored for the second, so neither the bootstrap nor its retry carries
// it there, and the page is told why.
TEST_F(SignInWaits, ACredentialSignInAnsweredAfterAServerSwitchIsNotTaken) {
  struct Case {
    const char* route;
    const char* cloud_path;
    Json body;
  };
  const Case cases[] = {
      {"password", "/api/auth/login", Json{{"email", "test@example.com"}, {"password", "secret"}}},
      {"password", "/api/auth/register", Json{{"email", "new@example.com"}, {"password", "pw"}, {"register", true}}},
      {"email-verify", "/api/auth/email/verify", Json{{"email", "test@example.com"}, {"code", "123456"}}},
      {"pair", "/api/auth/mobile-claim", Json{{"code", "TVR-123456"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cloud_path);
    FakeCloud other;
    cloud.inject("POST", c.cloud_path, {.hold = true});
    std::future<LocalReply> reply =
        std::async(std::launch::async, [&] { return post(std::string("/local-api/auth/") + c.route, c.body); });
    ASSERT_TRUE(eventually([&] { return !cloud.requests_to("POST", c.cloud_path).empty(); }));
    ASSERT_EQ(post("/local-api/config", Json{{"serverUrl", other.base_url()}}).status, 200);
    cloud.release_held();
    const LocalReply r = reply.get();
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json().value("error", ""), local_api::kServerChangedWhileSigningIn) << r.body;
    EXPECT_FALSE(config().session_token);
    EXPECT_FALSE(saved_config().session_token);
    std::this_thread::sleep_for(300ms);
    for (const RecordedRequest& q : other.requests())
      EXPECT_FALSE(q.header("Authorization").has_value()) << q.target << " " << *q.header("Authorization");
    EXPECT_TRUE(cloud.requests_to("GET", "/api/mobile/bootstrap").empty());
    ASSERT_EQ(post("/local-api/config", Json{{"serverUrl", cloud.base_url()}}).status, 200);
    cloud.clear_faults();
    cloud.clear_requests();
  }
}

// The loopback callback is the one route no per-run token guards: another user's process, which can read
// the browser's command line with the port and the nonce, is refused and signs nobody in; the user's own
// browser still can, with the same nonce.
TEST_F(SignInWaits, OnlyTheUsersOwnProcessesCanAnswerTheBrowserSignIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  const std::string nonce = start_browser();
  const std::string url = local_url("/auth/callback?nonce=" + nonce + "&token=tok_b");
  const std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups curl -s -o /dev/null -w '%{http_code}' '" +
                              url + "'";
  std::string status;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[64];
  while (std::fgets(buf, sizeof buf, pipe)) status += buf;
  ASSERT_EQ(::pclose(pipe), 0) << status;
  EXPECT_EQ(status, "403");
  EXPECT_FALSE(config().session_token);
  EXPECT_EQ(callback(nonce, "tok_test"), "connected");
  EXPECT_EQ(config().session_token, "tok_test");
}

// With an API key saved, the key is the credential of every call: a held link's Sign in would sign in
// nothing and yet change whose the recordings are. It is refused, and everything stays as it was.
TEST_F(SignInWaits, AHeldLinksSignInIsRefusedWhileAnApiKeyIsSaved) {
  ASSERT_EQ(post("/local-api/auth/apikey", Json{{"apiKey", "tvr_key_a"}}).status, 200);
  ASSERT_TRUE(eventually([&] { return shown_email() == "test@example.com"; }));
  const std::optional<std::string> mark = app_core::account_mark(config());
  link("token=tok_b");
  const std::uint64_t id = asked_for("b@example.com");
  const LocalReply refused = post("/local-api/auth/link-sign-in", Json{{"id", id}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json().value("error", ""), api_client::kApiKeyWinsOverLink) << refused.body;
  EXPECT_FALSE(config().session_token);
  EXPECT_EQ(config().api_key, "tvr_key_a");
  EXPECT_EQ(app_core::account_mark(config()), mark);
  EXPECT_EQ(shown_email(), "test@example.com");
  // Still asked: the user may remove the key and come back to it, or ignore it.
  EXPECT_TRUE(question().is_object());
  EXPECT_EQ(answer("link-ignore", id), 200);
}

}  // namespace
}  // namespace tovren::test
