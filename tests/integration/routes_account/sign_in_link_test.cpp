// Faults are written with designated initializers that name only what each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Sign-in links, which any web page can make the browser open: one signs in at once only when it answers
// the browser sign-in the user started here; any other is put to the user with the account it would sign
// in to, and until the user says Sign in nothing is stored, uploaded or recorded for it.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "api_client/sign_in_link.h"
#include "app_core/snapshot.h"
#include "audio_engine/spool.h"
#include "audio_engine/wav.h"
#include "base/ids.h"
#include "base/time.h"
#include "fixture.h"
#include "program/startup.h"

namespace tovren::test {
namespace {

using namespace std::chrono_literals;
using audio_engine::SpoolStatus;

class SignInLinks : public AccountRoutes {
 protected:
  void SetUp() override {
    AccountRoutes::SetUp();
    cloud.add_user({"tok_b", kUserB, "secret-b"});
  }

  void link(const std::string& query) { api_client::handle_sign_in_link(state, "tovren://open?" + query); }
  Json question() { return app_core::build_state_snapshot(*state)["pendingSignInLink"]; }
  // The question is up, for the account with this e-mail; its id.
  std::uint64_t asked_for(const std::string& email) {
    EXPECT_TRUE(eventually([&] { return question().is_object() && question()["email"] == email; }, 10s))
        << question().dump();
    return question().is_object() ? question()["id"].get<std::uint64_t>() : 0;
  }
  LocalReply answer(const std::string& route, std::uint64_t id) {
    return post("/local-api/auth/" + route, Json{{"id", id}});
  }
  std::string nonce_of(const LocalReply& start) {
    std::smatch m;
    const std::string url = start.json()["url"];
    return std::regex_search(url, m, std::regex("nonce=(dn_[0-9a-f]{32})$")) ? std::string(m[1]) : std::string();
  }
  std::size_t shown() {
    const std::vector<app_core::WindowCommand> all = posted();
    return std::count_if(all.begin(), all.end(), [](const app_core::WindowCommand& c) {
      return std::holds_alternative<app_core::ShowMainWindow>(c);
    });
  }
  std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // A meeting recorded while signed out, waiting in the spool: it goes to whoever signs in.
  std::string plant_signed_out_recording() { return plant_pending_recording("Offline meeting").session_id; }
  SpoolStatus status_of(const std::string& id) {
    return audio_engine::spool_meta_from_json(
               parse_json_strict(file_text(audio_engine::spool_meta_path(state->spool_dir, id))))
        .status;
  }

  // Everything a sign-in would change, as it is now.
  struct Account {
    std::optional<std::string> token, email, name, org, key;
    std::uint64_t generation = 0;
    std::string file;
    bool operator==(const Account&) const = default;
  };
  Account account() {
    const app_core::DesktopConfig c = config();
    return {c.session_token, c.user_email, c.user_name, c.active_org_id, c.api_key, state->account_generation->load(),
            file_text(dir.path() / "config.json")};
  }
  // The only call the link made: the check of its token, which keeps nothing.
  void expect_only_the_check(const std::string& token) {
    for (const RecordedRequest& r : cloud.requests()) {
      EXPECT_EQ(r.method + " " + r.path(), "GET /api/mobile/bootstrap");
      EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
      EXPECT_EQ(r.header("X-Tovren-Skip-Org"), "1");
    }
    EXPECT_TRUE(cloud.upload_ids().empty());
  }
};

TEST_F(SignInLinks, UnaskedLinkAtStartStoresNothingUntilTheUserSaysSignIn) {
  const std::string recording = plant_signed_out_recording();
  const Account before = account();

  link("token=tok_b&orgId=org_b");
  const std::uint64_t id = asked_for("b@example.com");
  auto untouched = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(account(), before);
    const Json snap = app_core::build_state_snapshot(*state);
    EXPECT_FALSE(snap["authenticated"].get<bool>());
    EXPECT_TRUE(snap["user"].is_null());
    EXPECT_EQ(dump_compact(snap).find("tok_b"), std::string::npos);
    EXPECT_EQ(status_of(recording), SpoolStatus::PendingUpload);
    expect_only_the_check("tok_b");
  };
  std::this_thread::sleep_for(300ms);
  untouched("asked");
  EXPECT_TRUE(eventually([&] { return shown() == 1; }));
  EXPECT_EQ(cloud.requests().size(), 1u);

  // An answer for another link changes nothing; Ignore drops the question and leaves all as it was.
  EXPECT_EQ(answer("link-sign-in", id + 1).status, 409);
  EXPECT_EQ(answer("link-ignore", id + 1).status, 409);
  EXPECT_TRUE(question().is_object());
  ASSERT_EQ(answer("link-ignore", id).status, 200);
  EXPECT_TRUE(question().is_null());
  EXPECT_EQ(answer("link-sign-in", id).status, 409);
  std::this_thread::sleep_for(300ms);
  untouched("ignored");

  // The same link again: asked again; Sign in signs in as any sign-in does, and the recording goes up.
  link("token=tok_b&orgId=org_b");
  const std::uint64_t again = asked_for("b@example.com");
  EXPECT_NE(again, id);
  const LocalReply yes = answer("link-sign-in", again);
  ASSERT_EQ(yes.status, 200) << yes.body;
  EXPECT_TRUE(question().is_null());
  EXPECT_EQ(config().session_token, "tok_b");
  EXPECT_EQ(config().user_email, "b@example.com");
  EXPECT_EQ(config().active_org_id, "org_b");
  EXPECT_EQ(saved_config().session_token, "tok_b");
  EXPECT_GT(state->account_generation->load(), before.generation);
  EXPECT_TRUE(eventually([&] { return status_of(recording) == SpoolStatus::Uploaded; }, 20s));
  for (const RecordedRequest& r : cloud.requests_to("POST", "/api/transcribe"))
    EXPECT_EQ(r.header("Authorization"), "Bearer tok_b");
}

TEST_F(SignInLinks, OnlyTheAnswerToTheBrowserSignInStartedHereSignsInAtOnce) {
  const LocalReply start = post("/local-api/auth/browser-start");
  ASSERT_EQ(start.status, 200);
  const std::string nonce = nonce_of(start);
  ASSERT_FALSE(nonce.empty());

  // Another nonce: nothing changes, the sign-in started here still waits, and the user is asked.
  const Account before = account();
  link("token=tok_b&nonce=dn_" + std::string(32, '0'));
  asked_for("b@example.com");
  EXPECT_EQ(account(), before);
  EXPECT_TRUE(runtime_state().sign_in_waits.browser_waiting(std::chrono::steady_clock::now(),
                                                            state->account_generation->load()));

  // Its own nonce: signed in at once, the start used up, the question gone.
  link("token=tok_b&nonce=" + nonce);
  EXPECT_EQ(config().session_token, "tok_b");
  EXPECT_FALSE(runtime_state().sign_in_waits.browser_waiting(std::chrono::steady_clock::now(),
                                                             state->account_generation->load()));
  EXPECT_TRUE(question().is_null());
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to("GET", "/api/mobile/bootstrap").empty(); }));

  // Used once: the same answer again only asks.
  cloud.clear_requests();
  link(std::string("token=") + std::string(FakeCloud::kDefaultToken) + "&nonce=" + nonce);
  asked_for("test@example.com");
  EXPECT_EQ(config().session_token, "tok_b");

  // A link that names no nonce answers the pending start once; the next one only asks.
  ASSERT_EQ(post("/local-api/auth/browser-start").status, 200);
  link(std::string("token=") + std::string(FakeCloud::kDefaultToken));
  EXPECT_EQ(config().session_token, FakeCloud::kDefaultToken);
  link("token=tok_b");
  asked_for("b@example.com");
  EXPECT_EQ(config().session_token, FakeCloud::kDefaultToken);

  // A start 15 minutes old is over: its own nonce only asks.
  const std::string old = nonce_of(post("/local-api/auth/browser-start"));
  state->runtime_state.with([&](app_core::RuntimeState& rs) {
    rs.sign_in_waits.start_browser(old, std::chrono::steady_clock::now() - 900s, state->account_generation->load());
  });
  link("token=tok_b&nonce=" + old);
  EXPECT_EQ(config().session_token, FakeCloud::kDefaultToken);
  asked_for("b@example.com");
}

// Signed in, a link handed over by a second start: the account stays until the user switches.
TEST_F(SignInLinks, SecondStartsLinkWhileSignedInSwitchesOnlyWhenTheUserSaysSo) {
  sign_in();
  const Account before = account();
  program::handle_second_start(state, {"tovren-desktop", "tovren://auth/callback?token=tok_b"});
  const std::uint64_t id = asked_for("b@example.com");
  EXPECT_EQ(account(), before);
  EXPECT_TRUE(eventually([&] { return shown() == 1; }));
  ASSERT_EQ(answer("link-sign-in", id).status, 200);
  EXPECT_EQ(config().session_token, "tok_b");
  EXPECT_EQ(config().user_email, "b@example.com");
}

TEST_F(SignInLinks, ALinkTheCloudRefusesOrThatCannotBeCheckedIsDroppedWithAMessage) {
  struct Case {
    const char* name;
    const char* token;
    std::optional<Fault> fault;
  } cases[] = {
      {"token refused", "tok_nobody", std::nullopt},
      {"server failing", "tok_b", Fault{.status = 500, .body = R"({"error":"down"})"}},
      {"no reply", "tok_b", Fault{.drop = true, .times = 2}},
  };
  const Account before = account();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_faults();
    if (c.fault) cloud.inject("GET", "/api/mobile/bootstrap", *c.fault);
    clear_posted();
    link(std::string("token=") + c.token);
    ASSERT_TRUE(eventually([&] { return shown() == 1; }, 10s));
    const auto banner = runtime_state().status_banner;
    ASSERT_TRUE(banner);
    EXPECT_TRUE(banner->is_error);
    EXPECT_EQ(banner->message.rfind("A sign-in link could not be checked, so it was not used: ", 0), 0u) << banner->message;
    EXPECT_TRUE(question().is_null());
    EXPECT_EQ(account(), before);
    state->runtime_state.lock()->status_banner.reset();
  }
}

// The answer names the link it was shown for: a link that came after it, or a check that came back late,
// never gets an answer meant for another.
TEST_F(SignInLinks, AnAnswerLandsOnlyOnTheLinkItWasGivenFor) {
  link("token=tok_b");
  const std::uint64_t first = asked_for("b@example.com");

  // A newer link takes the question away at once; its check is slow.
  cloud.inject("GET", "/api/mobile/bootstrap", {.hold = true});
  link(std::string("token=") + std::string(FakeCloud::kDefaultToken));
  EXPECT_TRUE(question().is_null());
  EXPECT_EQ(answer("link-sign-in", first).status, 409);
  EXPECT_FALSE(config().session_token);

  // And newer still, checked at once: the late reply of the one before does not replace it.
  link("token=tok_b&orgId=org_3");
  const std::uint64_t third = asked_for("b@example.com");
  cloud.release_held();
  // Watched for as long as the late reply may take to be read: it never puts its question in place.
  EXPECT_FALSE(eventually([&] { return question()["id"] != third; }, 3s)) << question().dump();
  EXPECT_EQ(question()["id"], third);
  EXPECT_EQ(question()["email"], "b@example.com");
  ASSERT_EQ(answer("link-sign-in", third).status, 200);
  EXPECT_EQ(config().session_token, "tok_b");
  EXPECT_EQ(config().active_org_id, "org_3");
}

TEST_F(SignInLinks, TheTokenGoesToNoServerButTheOneItWasCheckedWith) {
  link("token=tok_b");
  const std::uint64_t id = asked_for("b@example.com");
  FakeCloud other;
  ASSERT_EQ(post("/local-api/config", Json{{"serverUrl", other.base_url()}}).status, 200);
  const LocalReply refused = answer("link-sign-in", id);
  EXPECT_EQ(refused.status, 409);
  // The question ended with the switch.
  EXPECT_NE(refused.json().value("error", "").find("no longer waiting"), std::string::npos) << refused.body;
  EXPECT_TRUE(question().is_null());
  EXPECT_FALSE(config().session_token);
  std::this_thread::sleep_for(200ms);
  for (const RecordedRequest& r : other.requests()) EXPECT_FALSE(r.header("Authorization")) << r.target;
}

TEST_F(SignInLinks, AnswersFollowTheLocalApiRules) {
  link("token=tok_b");
  const std::uint64_t id = asked_for("b@example.com");
  struct Case {
    const char* name;
    LocalCall call;
    int status;
  } cases[] = {
      {"wrong token", {.target = "/local-api/auth/link-sign-in", .body = Json{{"id", id}}, .token = false}, 403},
      {"no token", {.target = "/local-api/auth/link-ignore", .body = Json{{"id", id}}, .header_token = false}, 403},
      {"not JSON", {.target = "/local-api/auth/link-sign-in", .raw = "id=1", .content_type = "text/plain"}, 415},
      {"no id", {.target = "/local-api/auth/link-sign-in", .body = Json::object()}, 400},
      {"id as text", {.target = "/local-api/auth/link-ignore", .body = Json{{"id", std::to_string(id)}}}, 400},
      {"negative id", {.target = "/local-api/auth/link-sign-in", .body = Json{{"id", -1}}}, 400},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.call).status, c.status) << c.name;
  EXPECT_EQ(question()["id"], id);
  EXPECT_FALSE(config().session_token);
}

}  // namespace
}  // namespace tovren::test
