// Faults are written with designated initializers that name only what each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <algorithm>
#include <regex>

#include "api_client/sign_in_link.h"
#include "api_client/workspace.h"
#include "app_core/config_save.h"
#include "app_core/snapshot.h"
#include "fixture.h"
#include "local_api/auth_routes.h"

namespace tovren::test {
namespace {

using namespace std::chrono_literals;

// Takes the nonce off the end of a start URL, or gives an empty string if there is none. The $ in
// the pattern means the nonce must be the last parameter, and [Nn] lets one pattern serve both
// "nonce=" and "desktopNonce=". Only "dn_" followed by 32 lower-case hex digits matches, so a URL
// with another parameter after the nonce yields an empty string here.
std::string nonce_in(const std::string& url) {
  std::smatch m;
  if (std::regex_search(url, m, std::regex("[Nn]once=(dn_[0-9a-f]{32})$"))) return m[1];
  return {};
}

// Starts two sign-ins before answering either, so both wait at once. It then finishes the one
// started last, after two refused starts, to show that the refusals did not disturb it.
TEST_F(AccountRoutes, BrowserStartsOpenTheCloudPagesWithAFreshNonceEach) {
  const LocalReply browser = post("/local-api/auth/browser-start");
  const LocalReply google = post("/local-api/auth/google-start");
  ASSERT_EQ(browser.status, 200);
  ASSERT_EQ(google.status, 200);
  const std::string browser_url = browser.json()["url"];
  const std::string google_url = google.json()["url"];
  // Members in byte order: "ok" before "url".
  EXPECT_EQ(browser.body, R"({"ok":true,"url":")" + browser_url + "\"}");
  const std::string p = std::to_string(port);
  // The expected URL is built with the nonce taken from the URL itself, so this checks everything
  // around the nonce and, through the pattern in nonce_in, its shape: a malformed nonce comes back
  // empty and the two strings differ.
  EXPECT_EQ(browser_url, cloud.base_url() + "/api/auth/desktop-handoff?port=" + p + "&nonce=" + nonce_in(browser_url));
  EXPECT_EQ(google_url, cloud.base_url() + "/api/auth/google/start?client=desktop&desktopPort=" + p +
                            "&desktopNonce=" + nonce_in(google_url));
  // Also catches starts that carry no nonce at all: two empty strings would pass the comparisons
  // above but are equal here.
  EXPECT_NE(nonce_in(browser_url), nonce_in(google_url));
  // The whole list is compared, so each start must open its page once, in the order of the calls,
  // with exactly the URL its reply reported.
  EXPECT_EQ(fake->desktop->opened_uris(), (std::vector<std::string>{browser_url, google_url}));

  // A refused start makes no sign-in: the one started last still waits.
  EXPECT_EQ(post("/local-api/auth/browser-start", std::nullopt, false).status, 403);
  EXPECT_EQ(post("/local-api/auth/browser-start", std::nullopt, false).body, "");
  EXPECT_NE(get("/auth/callback?nonce=" + nonce_in(google_url) + "&token=tok_test").body.find("CONNECTED"),
            std::string::npos);
}

TEST_F(AccountRoutes, CallbackSignsInOnceWithAGoodNonce) {
  const std::string first = nonce_in(post("/local-api/auth/browser-start").json()["url"]);
  // Set after the start and before the callback, so the check below can tell an organisation that
  // was kept from one that was never there. The lock guard is a temporary and is gone at the end
  // of the statement, before the request is made.
  state->config.lock()->active_org_id = "org_kept";

  // In a query a plus sign stands for a space, so "+++" arrives as three spaces: present, but
  // blank.
  const LocalReply ok = get("/auth/callback?nonce=" + first + "&token=tok_test&orgId=+++");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "text/html; charset=utf-8");
  EXPECT_NE(ok.body.find("Signed in to Tovren Desktop"), std::string::npos);
  EXPECT_NE(ok.body.find("CONNECTED"), std::string::npos);
  EXPECT_EQ(ok.body.find("<script"), std::string::npos);
  EXPECT_EQ(config().session_token, "tok_test");
  EXPECT_EQ(config().active_org_id, "org_kept");  // a blank organisation changes nothing
  EXPECT_EQ(saved_config().session_token, "tok_test");
  EXPECT_EQ(state->runtime_state.lock()->status_banner->message, "Connected to Tovren");
  // The workspace is loaded after the sign-in in the background, so the reply may come back before
  // the organisations are there. Hence the polling rather than a single look.
  EXPECT_TRUE(eventually([&] { return !state->runtime_state.lock()->workspace.orgs.empty(); }));
  const auto shown = posted();
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
                          [](const app_core::WindowCommand& c) { return std::holds_alternative<app_core::ShowMainWindow>(c); }));

  // The same nonce again: expired, and nothing changes.
  const LocalReply again = get("/auth/callback?nonce=" + first + "&token=tok_other");
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("Sign-in session expired"), std::string::npos);
  EXPECT_EQ(config().session_token, "tok_test");

  // A new start signs in again, with the organisation the cloud names.
  const std::string second = nonce_in(post("/local-api/auth/browser-start").json()["url"]);
  EXPECT_NE(get("/auth/callback?nonce=" + second + "&token=tok_test&orgId=org_9").body.find("CONNECTED"),
            std::string::npos);
  EXPECT_EQ(config().active_org_id, "org_9");
}

// Runs each query against a fresh nonce from a signed-out state and compares four things: the
// status, the page, the stored token and the banner. It then uses the same nonce again with a good
// token, which must fail even where the first try was a bare 400.
TEST_F(AccountRoutes, CallbackOutcomes) {
  struct Case {
    const char* name;
    std::string query;  // after the nonce
    int status;
    std::string page;   // text the page holds; empty for a bare status
    std::optional<std::string> token_after;
    std::optional<std::string> banner;
  };
  // An error with text wins over a token in the same query, while an empty error counts as no
  // error. The blank token "+%20+" decodes to three spaces and is answered like a missing one:
  // status 400, no page and no banner.
  const Case cases[] = {
      {"cancelled, token ignored", "&error=access_denied&token=tok_test", 200, "Sign-in not completed", std::nullopt,
       "Browser sign-in cancelled: access_denied"},
      {"empty error signs in", "&error=&token=tok_test", 200, "CONNECTED", "tok_test", "Connected to Tovren"},
      {"blank token", "&token=+%20+", 400, "", std::nullopt, std::nullopt},
      {"no token", "", 400, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The second case leaves tok_test behind, and the third expects no token. Without this reset
    // and the one for the banner, a case would see the result of the one before it.
    state->config.lock()->session_token.reset();
    state->runtime_state.lock()->status_banner.reset();
    const std::string nonce = nonce_in(post("/local-api/auth/browser-start").json()["url"]);
    const LocalReply r = get("/auth/callback?nonce=" + nonce + c.query);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.page.empty()) {
      EXPECT_EQ(r.body, "") << c.name;
    } else {
      EXPECT_NE(r.body.find(c.page), std::string::npos) << c.name;
    }
    EXPECT_EQ(config().session_token, c.token_after) << c.name;
    auto banner = state->runtime_state.lock()->status_banner;
    // Turns the optional banner into an optional text, so a missing banner and a wrong message are
    // both caught by one comparison.
    EXPECT_EQ(banner ? std::optional<std::string>(banner->message) : std::nullopt, c.banner) << c.name;
    // Whatever the outcome, the nonce is used up.
    EXPECT_NE(get("/auth/callback?nonce=" + nonce + "&token=tok_test").body.find("Sign-in session expired"),
              std::string::npos)
        << c.name;
  }
}

TEST_F(AccountRoutes, CallbackRefusesMissingExpiredAndRepeatedQueries) {
  const std::string stale = "dn_" + std::string(32, 'c');
  // Plants the waiting sign-in directly with a start time 900 s in the past, which is already too
  // old, so the test need not wait. It carries the current account generation, which leaves its
  // age as the reason for the refusal.
  state->runtime_state.lock()->sign_in_waits.start_browser(stale, std::chrono::steady_clock::now() - 900s,
                                                           state->account_generation->load());
  const LocalReply expired = get("/auth/callback?nonce=" + stale + "&token=tok_test");
  EXPECT_NE(expired.body.find("Sign-in session expired"), std::string::npos);
  EXPECT_NE(expired.body.find("Return to Tovren Desktop and click Continue with Browser again."), std::string::npos);
  EXPECT_FALSE(config().session_token);

  // No nonce: expired page, and the sign-in that waits is not used up by it.
  const std::string nonce = nonce_in(post("/local-api/auth/browser-start").json()["url"]);
  EXPECT_NE(get("/auth/callback?token=tok_test").body.find("Sign-in session expired"), std::string::npos);
  EXPECT_FALSE(config().session_token);

  // A key given twice is refused before the handler runs: the nonce survives.
  EXPECT_EQ(get("/auth/callback?nonce=" + nonce + "&token=a&token=b").status, 400);
  EXPECT_FALSE(config().session_token);
  // The nonce has by now been through a callback without it and a repeated-key query. That it
  // still signs in proves that neither used it up.
  EXPECT_NE(get("/auth/callback?nonce=" + nonce + "&token=tok_test").body.find("CONNECTED"), std::string::npos);
}

// Looks only at what goes out to the cloud; the local replies are covered by the next test.
TEST_F(AccountRoutes, CredentialSignInsSendWhatTheCloudExpects) {
  struct Case {
    const char* name;
    std::string route;
    Json body;
    std::string cloud_path;
    Json sent;
  };
  // E-mail addresses and codes are trimmed, but the password " secret" keeps its leading space.
  // The text "true" for register is not the boolean true, so that case goes to the login path.
  // Upper-casing the pairing code touches ASCII letters only: "  tvr-12ab" becomes "TVR-12AB",
  // while the two bytes of the accented letter after it pass unchanged.
  const Case cases[] = {
      {"email code", "email-start", Json{{"email", "  a@example.com "}}, "/api/auth/email/start",
       Json{{"email", "a@example.com"}}},
      {"verify", "email-verify", Json{{"email", " test@example.com"}, {"code", " 123456 "}}, "/api/auth/email/verify",
       Json{{"code", "123456"}, {"email", "test@example.com"}, {"name", nullptr}}},
      {"login keeps the password as typed", "password",
       Json{{"email", "test@example.com "}, {"password", " secret"}, {"register", "true"}}, "/api/auth/login",
       Json{{"email", "test@example.com"}, {"password", " secret"}}},
      {"register", "password", Json{{"email", "new@example.com"}, {"password", "pw"}, {"register", true}},
       "/api/auth/register", Json{{"email", "new@example.com"}, {"name", nullptr}, {"password", "pw"}}},
      {"pairing code in upper case", "pair", Json{{"code", "  tvr-12ab\xC3\xA9 "}}, "/api/auth/mobile-claim",
       Json{{"code", "TVR-12AB\xC3\xA9"}, {"deviceName", "Tovren Desktop (linux)"}}},
  };
  for (const auto& c : cases) {
    cloud.clear_requests();
    post("/local-api/auth/" + c.route, c.body);
    const auto sent = cloud.requests_to("POST", c.cloud_path);
    // Exactly one request: a second would mean the credentials were sent twice. It is an ASSERT
    // because the lines below index the first element.
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].body, dump_compact(c.sent)) << c.name;  // members in byte order
    // The verify case signs in, so the later cases run with a session already stored. A sign-in
    // request must still carry neither that session nor its organisation.
    EXPECT_FALSE(sent[0].header("Authorization")) << c.name;
    EXPECT_FALSE(sent[0].header("X-Tovren-Org-Id")) << c.name;
  }
}

// Each case sets up the cloud's answer, sends one sign-in request, and checks the exact reply
// together with whether a session was stored and a banner shown. The three move together: only a
// case that stores a session gets a banner.
TEST_F(AccountRoutes, CredentialSignInRepliesAndFailures) {
  struct Case {
    const char* name;
    std::string route;
    Json body;
    std::optional<std::pair<std::string, Fault>> fault;  // cloud path and fault
    // Points the config at kDeadServer instead of the fake cloud, so the request gets no answer.
    // This is separate from a fault, which is an answer the fake cloud gives.
    bool dead_server;
    int status;
    std::string reply;  // exact body
    bool signed_in;
  };
  const std::string mfa =
      "Two-factor authentication is enabled on this account. Click 'Continue with Browser / Google' above to "
      "authorize Tovren Desktop.";
  // A reply the cloud sends as success can still fail here. The second-factor case holds a
  // sessionToken next to mfaRequired and must not sign in, and a login reply without a session is
  // an error too. For the e-mail code, an empty 204 becomes {"ok":true}, and a JSON reply is
  // passed on with its members in byte order. The 503 text needs the R"x( delimiter because it
  // contains a bracket followed by a quote, which would end a plain raw string.
  const Case cases[] = {
      {"email code sent", "email-start", Json{{"email", "a@b.c"}}, std::nullopt, false, 200, R"({"ok":true})", false},
      {"email code empty success", "email-start", Json{{"email", "a@b.c"}},
       std::pair{std::string("/api/auth/email/start"), Fault{.status = 204, .body = ""}}, false, 200, R"({"ok":true})",
       false},
      {"email code reply passed on", "email-start", Json{{"email", "a@b.c"}},
       std::pair{std::string("/api/auth/email/start"), Fault{.status = 200, .body = R"({"sent":1,"ok":true})"}}, false,
       200, R"({"ok":true,"sent":1})", false},
      {"email code not json", "email-start", Json{{"email", "a@b.c"}},
       std::pair{std::string("/api/auth/email/start"), Fault{.status = 200, .body = "sent", .content_type = "text/plain"}},
       false, 400, R"({"error":"Unexpected server response format"})", false},
      {"empty email refused by the cloud", "email-start", Json::object(), std::nullopt, false, 400,
       R"({"error":"Email is required"})", false},
      {"email code offline", "email-start", Json{{"email", "a@b.c"}}, std::nullopt, true, 400,
       R"({"error":"Network error requesting email verification code"})", false},
      {"verify", "email-verify", Json{{"email", "test@example.com"}, {"code", "123456"}}, std::nullopt, false, 200,
       R"({"ok":true})", true},
      {"verify wrong code", "email-verify", Json{{"email", "test@example.com"}, {"code", "1"}}, std::nullopt, false,
       400, R"({"error":"Invalid or expired code"})", false},
      {"verify offline", "email-verify", Json{{"code", "1"}}, std::nullopt, true, 400,
       R"({"error":"Network error verifying email code"})", false},
      {"login", "password", Json{{"email", "test@example.com"}, {"password", "secret"}}, std::nullopt, false, 200,
       R"({"ok":true})", true},
      {"login refused", "password", Json{{"email", "test@example.com"}, {"password", "nope"}}, std::nullopt, false,
       400, R"({"error":"Invalid email or password"})", false},
      {"second factor", "password", Json{{"email", "test@example.com"}, {"password", "secret"}},
       std::pair{std::string("/api/auth/login"), Fault{.status = 200, .body = R"({"mfaRequired":true,"sessionToken":"t"})"}},
       false, 400, Json{{"error", mfa}}.dump(), false},
      {"no session in the reply", "password", Json{{"email", "test@example.com"}, {"password", "secret"}},
       std::pair{std::string("/api/auth/login"), Fault{.status = 200, .body = R"({"user":{}})"}}, false, 400,
       R"({"error":"Server response did not include a session token"})", false},
      {"cloud error page", "password", Json::object(),
       std::pair{std::string("/api/auth/login"),
                 Fault{.status = 503, .body = "<html><body>down</body></html>", .content_type = "text/html"}},
       false, 400, R"x({"error":"Cloud server error (HTTP 503)"})x", false},
      {"login offline", "password", Json::object(), std::nullopt, true, 400, R"({"error":"Network error signing in"})",
       false},
      {"pair", "pair", Json{{"code", "tvr-123456"}}, std::nullopt, false, 200, R"({"ok":true})", true},
      {"pair refused", "pair", Json{{"code", "123"}}, std::nullopt, false, 400,
       R"({"error":"Invalid or expired pairing code"})", false},
      {"pair offline", "pair", Json{{"code", "x"}}, std::nullopt, true, 400,
       R"({"error":"Network error claiming pairing code"})", false},
  };
  for (const auto& c : cases) {
    {
      // The server address is written straight into the config, not sent through the config route,
      // which would sign out on a change of origin and put up a banner of its own. The block
      // releases the lock before the request. The token is cleared because the successful cases
      // leave one, which would make a later failure look signed in.
      auto cfg = state->config.lock();
      cfg->session_token.reset();
      cfg->server_url = c.dead_server ? std::string(kDeadServer) : cloud.base_url();
    }
    state->runtime_state.lock()->status_banner.reset();
    // A fault left over from an earlier case would otherwise answer a later request to the same
    // path.
    cloud.clear_faults();
    if (c.fault) cloud.inject("POST", c.fault->first, c.fault->second);
    const LocalReply r = post("/local-api/auth/" + c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    EXPECT_EQ(config().session_token.has_value(), c.signed_in) << c.name;
    // Failures leave the status banner to the page.
    auto banner = state->runtime_state.lock()->status_banner;
    if (c.signed_in) {
      ASSERT_TRUE(banner) << c.name;
      EXPECT_EQ(banner->message, "Connected to Tovren") << c.name;
    } else {
      EXPECT_FALSE(banner) << c.name;
    }
  }
}

// Keys are trimmed first and then need the prefix "tvr_" in exactly that case, so "TVR_abc" is
// refused. A missing key, an empty one and the number 42 all get the same refusal text, not a
// separate type error.
TEST_F(AccountRoutes, ApiKeyIsStoredTrimmedOnlyWithItsPrefix) {
  struct Case {
    Json body;
    int status;
  };
  const std::string refusal = R"({"error":"Personal or Organization API keys start with 'tvr_'."})";
  const Case refused[] = {{Json{{"apiKey", "TVR_abc"}}, 400}, {Json{{"apiKey", ""}}, 400}, {Json::object(), 400},
                          {Json{{"apiKey", 42}}, 400}};
  for (const auto& c : refused) {
    const LocalReply r = post("/local-api/auth/apikey", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, refusal) << c.body;
    EXPECT_FALSE(config().api_key) << c.body;
  }
  // A session is put in place first, to show that storing a key adds to it and does not replace
  // it.
  state->config.lock()->session_token = "tok_session";
  // The cloud has to know this key: one it does not recognise is refused and never stored, as the
  // next test shows.
  cloud.add_user({"tvr_abc", Json{{"id", "usr_k"}, {"email", "key@example.com"}, {"name", "Key"}}, ""});
  const LocalReply ok = post("/local-api/auth/apikey", Json{{"apiKey", "  tvr_abc \n"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  EXPECT_EQ(config().api_key, "tvr_abc");
  EXPECT_EQ(config().session_token, "tok_session");
  EXPECT_EQ(saved_config().api_key, "tvr_abc");
  // The key is the credential of the bootstrap that follows.
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to("GET", "/api/mobile/bootstrap").empty(); }));
  // Both credentials are stored at this point, and the key is the one sent, not tok_session.
  EXPECT_EQ(cloud.requests_to("GET", "/api/mobile/bootstrap")[0].header("Authorization"), "Bearer tvr_abc");
}

// The key is tried with the cloud before it is kept: a key the cloud refuses is no sign-in, and one that
// cannot be tried for want of a reply is kept with a word that it was not checked.
TEST_F(AccountRoutes, ApiKeyIsKeptOnlyWhenTheCloudDoesNotRefuseIt) {
  cloud.add_user({"tvr_good", Json{{"id", "usr_k"}, {"email", "key@example.com"}, {"name", "Key"}}, ""});
  struct Case {
    const char* name;
    std::string key;
    std::optional<Fault> fault;  // on the key's check
    int status;
    std::string error;         // the reply's error text, when refused
    // Holds only the part that differs between cases; the words "could not be checked" are
    // required of every such banner further down.
    std::string banner_holds;  // in the status banner once kept without a check; empty: no banner
  };
  // The error shown is the cloud's own text when it sends JSON, and a general text with the status
  // when it sends an HTML page. A 401 or 403 is a verdict on the key, so the key is dropped. A 503
  // or a dropped connection says nothing about it, so the key is kept and the user is told. The
  // "unknown" case needs no fault, since no user was added for its key.
  const Case cases[] = {
      {"refused", "tvr_good", Fault{.status = 401, .body = R"({"error":"Invalid API key"})"}, 400,
       "The API key was not accepted: Invalid API key", ""},
      {"unknown to the cloud", "tvr_nobody", std::nullopt, 400, "The API key was not accepted: Unauthorized", ""},
      {"forbidden, an HTML page", "tvr_good",
       Fault{.status = 403, .body = "<html><body>Forbidden</body></html>", .content_type = "text/html"}, 400,
       "The API key was not accepted: Cloud server error (HTTP 403)", ""},
      {"accepted", "tvr_good", std::nullopt, 200, "", ""},
      // The workspace load that follows fails as well: once one works, the word goes (test below).
      {"server failing", "tvr_good", Fault{.status = 503, .body = R"({"error":"Down for maintenance"})", .times = 2},
       200, "", "Down for maintenance"},
      {"no reply", "tvr_good", Fault{.drop = true, .times = 4}, 200, "", "could not be checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: logging out removes the key of the previous case but puts up its own
    // banner, so the banner is reset after it. The request list is cleared last, so the count of
    // one further down covers this case alone.
    ASSERT_EQ(post("/local-api/auth/logout").status, 200);
    state->runtime_state.lock()->status_banner.reset();
    cloud.clear_faults();
    cloud.clear_requests();
    if (c.fault) cloud.inject("GET", "/api/mobile/bootstrap", *c.fault);
    const LocalReply r = post("/local-api/auth/apikey", Json{{"apiKey", c.key}});
    EXPECT_EQ(r.status, c.status) << r.body;
    const bool kept = c.status == 200;
    // Memory, the saved file and the snapshot must agree. A refused key left in any one of them
    // would still look like a sign-in somewhere.
    EXPECT_EQ(config().api_key.has_value(), kept);
    EXPECT_EQ(saved_config().api_key.has_value(), kept);
    EXPECT_EQ(app_core::build_state_snapshot(*state)["authenticated"], kept);
    ASSERT_FALSE(cloud.requests_to("GET", "/api/mobile/bootstrap").empty());
    EXPECT_EQ(cloud.requests_to("GET", "/api/mobile/bootstrap")[0].header("Authorization"), "Bearer " + c.key);
    const auto banner = runtime_state().status_banner;
    if (!kept) {
      EXPECT_EQ(r.json().value("error", ""), c.error);
      EXPECT_FALSE(banner);
      // Nothing else went out with the refused key.
      EXPECT_EQ(cloud.requests().size(), 1u);
    } else if (c.banner_holds.empty()) {
      // A kept and checked key may show a banner, such as the one for being connected, but not an
      // error. The message is read only when the check fails, and then there is a banner to read.
      EXPECT_FALSE(banner && banner->is_error) << banner->message;
    } else {
      ASSERT_TRUE(banner);
      EXPECT_NE(banner->message.find("could not be checked"), std::string::npos) << banner->message;
      EXPECT_NE(banner->message.find(c.banner_holds), std::string::npos) << banner->message;
    }
  }
}

// "Could not be checked" holds only until the workspace loads with that key.
TEST_F(AccountRoutes, AnUncheckedKeysWordGoesOnceTheWorkspaceLoads) {
  cloud.add_user({"tvr_good", Json{{"id", "usr_k"}, {"email", "key@example.com"}, {"name", "Key"}}, ""});
  cloud.inject("GET", "/api/mobile/bootstrap", Fault{.status = 503, .body = R"({"error":"Down for maintenance"})"});
  ASSERT_EQ(post("/local-api/auth/apikey", Json{{"apiKey", "tvr_good"}}).status, 200);
  // The first request is the check of the key, which gets the 503; the second is the workspace
  // load, which succeeds. The banner is polled separately, because the cloud records a request
  // before the program has dealt with its answer.
  EXPECT_TRUE(eventually([&] { return cloud.requests_to("GET", "/api/mobile/bootstrap").size() >= 2; }));
  EXPECT_TRUE(eventually([&] { return !runtime_state().status_banner; })) << runtime_state().status_banner->message;
}

// Fills in every account field and the cached workspace, then starts a browser sign-in, so that
// logout has something to clear in each place.
TEST_F(AccountRoutes, LogoutClearsEveryCredentialAndTheCachedWorkspace) {
  {
    auto cfg = state->config.lock();
    cfg->session_token = "tok_test";
    cfg->api_key = "tvr_k";
    cfg->user_email = "test@example.com";
    cfg->user_name = "Test";
    cfg->active_org_id = "org_1";
  }
  {
    auto rs = state->runtime_state.lock();
    rs->workspace.orgs.push_back(Json{{"id", "org_1"}});
    rs->workspace.glossary.push_back(Json{{"id", "gl_1"}});
    rs->workspace.user = Json{{"email", "test@example.com"}};
    rs->workspace.active_org_id = "org_1";
    // Set so that the check after logout can see whether this flag was touched. It is not part of
    // the account's data, so it must stay as it is.
    rs->email_magic_code_available = false;
  }
  const std::string nonce = nonce_in(post("/local-api/auth/browser-start").json()["url"]);
  // A logout refused for its missing token must change nothing, which the next line checks before
  // the real logout.
  EXPECT_EQ(post("/local-api/auth/logout", std::nullopt, false).status, 403);
  EXPECT_EQ(config().session_token, "tok_test");

  const LocalReply r = post("/local-api/auth/logout");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  // Checked in memory and on disk: clearing memory alone would bring the account back when the
  // saved config is next loaded.
  for (const auto& cfg : {config(), saved_config()}) {
    EXPECT_FALSE(cfg.session_token);
    EXPECT_FALSE(cfg.api_key);
    EXPECT_FALSE(cfg.user_email);
    EXPECT_FALSE(cfg.user_name);
    EXPECT_FALSE(cfg.active_org_id);
  }
  {
    auto rs = state->runtime_state.lock();
    EXPECT_TRUE(rs->workspace.orgs.empty());
    EXPECT_TRUE(rs->workspace.glossary.empty());
    EXPECT_TRUE(rs->workspace.user.is_null());
    EXPECT_FALSE(rs->workspace.active_org_id);
    // The banner says so; the e-mail code flag is left alone.
    ASSERT_TRUE(rs->status_banner);
    EXPECT_EQ(rs->status_banner->message, "Signed out of Tovren");
    EXPECT_FALSE(rs->status_banner->is_error);
    EXPECT_FALSE(rs->email_magic_code_available);
  }
  // The browser sign-in started before is over with the account.
  EXPECT_NE(get("/auth/callback?nonce=" + nonce + "&token=tok_test").body.find("Sign-in session expired"),
            std::string::npos);
}

// Sends every route the same body, although only one of them reads apiKey. That is enough, because
// the refusal comes before the body matters.
TEST_F(AccountRoutes, GuardedRoutesRefuseAWrongTokenBeforeAnyCloudCall) {
  for (const char* route : {"email-start", "email-verify", "password", "pair", "apikey"}) {
    const LocalReply r = post(std::string("/local-api/auth/") + route, Json{{"apiKey", "tvr_x"}}, false);
    EXPECT_EQ(r.status, 403) << route;
    EXPECT_EQ(r.body, "") << route;
  }
  // A body that is not JSON is refused before the token is looked at.
  LocalCall plain;
  // This call has two faults, a text body and no token. The answer is 415 and not 403, which shows
  // which of the two checks runs first.
  plain.target = "/local-api/auth/password";
  plain.raw = "email=a";
  plain.content_type = "text/plain";
  plain.token = false;
  EXPECT_EQ(call(plain).status, 415);
  // Covers the whole test: none of the calls above, whichever way they were refused, reached the
  // cloud.
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_FALSE(config().api_key);
}

// A stored credential the cloud refuses (an expired or revoked session, a revoked key) has ended: the
// program signs out as the user would, says so, and sends the refused credential no more. A recording
// waiting meanwhile goes up once the same account signs in again.
TEST_F(AccountRoutes, ACredentialTheCloudRefusesEndsTheSignIn) {
  // Both kinds of credential go through the same steps and differ only in the field that holds
  // them and the text shown at the end.
  struct Case {
    const char* name;
    bool api_key;
    std::string_view said;
  };
  const Case cases[] = {
      {"session token", false, local_api::kSignInExpiredText},
      {"API key", true, local_api::kApiKeyRefusedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refused = c.api_key ? "tvr_revoked" : "tok_expired";
    std::optional<std::string> owner;
    {
      auto cfg = state->config.lock();
      (c.api_key ? cfg->api_key : cfg->session_token) = refused;
      cfg->user_email = "test@example.com";
      // The mark is taken once the credential and the e-mail address are in place, under the same
      // lock. It ties the waiting recording to this account, which is what lets it go up when the
      // account returns.
      owner = app_core::account_mark(*cfg);
    }
    // Saved first, so that the later checks of the saved config prove the credential was removed
    // from disk, not that it was never written.
    app_core::save_config_ignoring_failure(*state);
    const audio_engine::SpoolSessionMeta waiting = plant_pending_recording("Made meanwhile", owner);
    api_client::spawn_bootstrap_refresh(state);

    ASSERT_TRUE(eventually([&] { return !app_core::config_has_auth(config()); }, 15s));
    // Waited for separately from the credential: the two are read at different moments, so seeing
    // the credential gone does not mean the banner is already up.
    ASSERT_TRUE(eventually([&] { return runtime_state().status_banner.has_value() &&
                                        runtime_state().status_banner->message == c.said; }));
    EXPECT_TRUE(runtime_state().status_banner->is_error);
    EXPECT_FALSE(saved_config().session_token);
    EXPECT_FALSE(saved_config().api_key);
    auto sent_refused = [&] {
      std::size_t n = 0;
      for (const RecordedRequest& r : cloud.requests())
        if (r.header("Authorization") == "Bearer " + refused) ++n;
      return n;
    };
    // A few requests may already be under way when the first refusal arrives, so up to three are
    // allowed. The number reached here is then the baseline, and it must not grow.
    const std::size_t sent = sent_refused();
    EXPECT_LE(sent, 3u);
    // The workspace load is not tried again with it (its first retry comes after 3 s).
    if (!c.api_key) std::this_thread::sleep_for(3500ms);
    // For the session token, 3.5 s have passed by now, which is longer than the 3 s before the
    // first retry, so a retry would show up as a higher count. The key case makes the same
    // comparison without the wait.
    EXPECT_EQ(sent_refused(), sent);
    // The recording goes up in one request (small) or in chunks; with the refused credential, neither.
    auto uploads_with = [&](const std::string& bearer) {
      std::size_t n = 0;
      for (const RecordedRequest& r : cloud.requests())
        if ((r.path() == "/api/transcribe" || r.path() == "/api/uploads/init") && r.header("Authorization") == bearer)
          ++n;
      return n;
    };
    EXPECT_EQ(uploads_with("Bearer " + refused), 0u);

    // The same account signs in again: the recording goes up to it.
    ASSERT_EQ(post("/local-api/auth/password", Json{{"email", "test@example.com"}, {"password", "secret"}}).status, 200);
    // The record is read again from the spool folder on each poll, so this waits for the upload to
    // be recorded there, not just for the request to go out.
    ASSERT_TRUE(eventually([&] {
      const auto record = audio_engine::read_spool_record(state->spool_dir, waiting.session_id);
      return record && record->status == audio_engine::SpoolStatus::Uploaded;
    }, 15s));
    // Exactly one, so the recording is neither lost nor sent twice under the new session.
    EXPECT_EQ(uploads_with(kBearerA), 1u);
    // With no banner the default message is empty and the search finds nothing, so a banner that
    // is gone passes as well as one with another text.
    EXPECT_EQ(runtime_state().status_banner.value_or(app_core::StatusBannerMsg{}).message.find("expired"),
              std::string::npos);
    ASSERT_EQ(post("/local-api/auth/logout").status, 200);
    // Without this the second case would also count the upload of the first and find two where it
    // expects one.
    cloud.clear_requests();
  }
}

// A 401 for a credential other than the stored one (a key or a link being checked, a request of a
// sign-in since gone) says nothing about the stored sign-in.
TEST_F(AccountRoutes, ARefusalOfAnotherCredentialChangesNothing) {
  sign_in();
  const LocalReply r = post("/local-api/auth/apikey", Json{{"apiKey", "tvr_unknown"}});
  EXPECT_EQ(r.status, 400) << r.body;
  api_client::handle_sign_in_link(state, "tovren://auth?token=tok_unknown");
  ASSERT_TRUE(eventually([&] {
    const auto banner = runtime_state().status_banner;
    return banner && banner->message.find("sign-in link could not be checked") != std::string::npos;
  }));
  // A refusal stamped with another account generation, or for another credential.
  const std::uint64_t generation = config().account_generation;
  // Each of these two calls gets one thing right and one wrong: first the stored token with the
  // next generation, then the current generation with another token. Both must match before a
  // sign-in is ended, so both calls return false.
  EXPECT_FALSE(local_api::end_refused_sign_in(state, generation + 1, FakeCloud::kDefaultToken));
  EXPECT_FALSE(local_api::end_refused_sign_in(state, generation, "tok_other"));
  EXPECT_EQ(config().session_token, FakeCloud::kDefaultToken);
  // The generation is compared too, because a sign-out followed by a new sign-in with the same
  // token would leave the token looking untouched.
  EXPECT_EQ(config().account_generation, generation);
}

}  // namespace
}  // namespace tovren::test
