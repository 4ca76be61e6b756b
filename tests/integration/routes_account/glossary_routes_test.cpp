// Faults are written with designated initializers that name only what each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "fixture.h"

namespace tovren::test {
namespace {

// Keeps the glossary's order, so comparisons with it depend on order too. An item without a "term"
// comes out as an empty string instead of being skipped, which keeps the result as long as the
// glossary.
std::vector<std::string> cached_terms(app_core::AppState& state) {
  std::vector<std::string> out;
  for (const auto& g : state.runtime_state.lock()->workspace.glossary) out.push_back(g.value("term", ""));
  return out;
}

TEST_F(AccountRoutes, GlossaryAddSendsTheTrimmedTermAndReloadsTheWorkspace) {
  // The single bootstrap request counted below has to be the add's own reload, so sign_in() must
  // not leave one in the request log.
  sign_in();
  const LocalReply r = post("/local-api/glossary", Json{{"term", "  Kubernetes \t"}, {"pronunciationOrHint", "x"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  const auto sent = cloud.requests_to("POST", "/api/glossary");
  ASSERT_EQ(sent.size(), 1u);
  // The local hint "x" is not passed on: the cloud gets null. The body is compared as exact text,
  // so key order and spacing count as well.
  EXPECT_EQ(sent[0].body, R"({"pronunciationOrHint":null,"term":"Kubernetes"})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok_test");
  // The reload brought the term in with the id the cloud gave it.
  EXPECT_EQ(cloud.requests_to("GET", "/api/mobile/bootstrap").size(), 1u);
  EXPECT_EQ(cached_terms(*state), std::vector<std::string>{"Kubernetes"});
  // A text id matters later: a delete takes an item out of the cache only by a text id, as
  // GlossaryDelete shows.
  EXPECT_TRUE(state->runtime_state.lock()->workspace.glossary[0]["id"].is_string());

  // A term listed already in another letter case is refused, naming the listed one; nothing is sent.
  const LocalReply again = post("/local-api/glossary", Json{{"term", " kubernetes "}});
  // The term is trimmed before the comparison, so " kubernetes " meets "Kubernetes". This refusal
  // is made locally and has its own status, unlike the 502 of the failures in the next test.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"'Kubernetes' is already in your vocabulary."})");
  EXPECT_EQ(cloud.requests_to("POST", "/api/glossary").size(), 1u);

  // A failed reload after a good add still answers ok; the cache waits for the next reload.
  cloud.inject("GET", "/api/mobile/bootstrap", {.status = 500, .body = R"({"error":"down"})"});
  EXPECT_EQ(post("/local-api/glossary", Json{{"term", "Grafana"}}).status, 200);
  // Grafana is missing although its add answered 200: the route does not put the term into the
  // cache itself, only a reload does.
  EXPECT_EQ(cached_terms(*state), std::vector<std::string>{"Kubernetes"});
}

TEST_F(AccountRoutes, GlossaryAddFailures) {
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<Fault> fault;
    bool dead_server;
    Json body;
    std::string reply;
    // Requests that reach the fake cloud: 0 when the route stops for lack of a credential or when
    // the server address leads elsewhere, otherwise 1.
    std::size_t sent;
  };
  const Case cases[] = {
      {"signed out", false, std::nullopt, false, Json{{"term", "x"}}, R"({"error":"Sign in to Tovren Desktop first"})",
       0},
      {"empty term refused by the cloud", true, Fault{.status = 400, .body = R"({"error":"Term is required"})"}, false,
       Json::object(), R"({"error":"Term is required"})", 1},
      {"not JSON", true, Fault{.status = 200, .body = "<p>ok</p>", .content_type = "text/html"}, false,
       Json{{"term", "x"}}, R"({"error":"Unexpected server response format"})", 1},
      {"unreachable", true, std::nullopt, true, Json{{"term", "x"}}, R"({"error":"Failed adding glossary term"})", 0},
  };
  for (const auto& c : cases) {
    // The log is emptied for each case, so c.sent is an absolute count and not a running total.
    cloud.clear_requests();
    cloud.clear_faults();
    if (c.fault) cloud.inject("POST", "/api/glossary", *c.fault);
    {
      // Credential and server are both set for every row, so nothing carries over from the row
      // before. The block ends the config guard before the route call, which works from the same
      // config.
      auto cfg = state->config.lock();
      cfg->session_token = c.signed_in ? std::optional<std::string>(FakeCloud::kDefaultToken) : std::nullopt;
      cfg->server_url = c.dead_server ? std::string(kDeadServer) : cloud.base_url();
    }
    const LocalReply r = post("/local-api/glossary", c.body);
    // Even the signed-out case, which never gets to the cloud, answers 502; only the error text
    // tells the cases apart.
    EXPECT_EQ(r.status, 502) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    EXPECT_EQ(cloud.requests_to("POST", "/api/glossary").size(), c.sent) << c.name;
    EXPECT_TRUE(cloud.requests_to("GET", "/api/mobile/bootstrap").empty()) << c.name;
    if (c.sent == 1) {
      // A missing term is forwarded as an empty one: for the body {} both sides are "", and the
      // refusal is left to the cloud.
      EXPECT_EQ(body_of(cloud.requests_to("POST", "/api/glossary")[0])["term"], c.body.value("term", "")) << c.name;
    }
  }
  // The last case left a credential and the dead server in place, which would give 502. The 403
  // for a call without the local token therefore comes before any cloud work.
  EXPECT_EQ(post("/local-api/glossary", Json{{"term", "x"}}, false).status, 403);
}

TEST_F(AccountRoutes, GlossaryDelete) {
  sign_in();
  struct Case {
    const char* name;
    std::string local_id;   // as written in the local request's path
    std::string cloud_path;  // as the cloud received it
    std::optional<Fault> fault;
    int status;
    std::string reply;
    // Cached terms expected afterwards, in their planted order.
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"known id", "gl_1", "/api/glossary/gl_1", Fault{.status = 200, .body = R"({"ok":true})"}, 200, R"({"ok":true})", {"beta", "gamma"}},
      {"unknown id accepted", "gl_9", "/api/glossary/gl_9", Fault{.status = 204, .body = ""}, 200, R"({"ok":true})",
       {"alpha", "beta", "gamma"}},
      {"one segment with slash and blank", "a%2Fb%20c", "/api/glossary/a%2Fb%20c", Fault{.status = 204, .body = ""},
       200, R"({"ok":true})", {"alpha", "beta"}},
      {"cloud refusal", "gl_2", "/api/glossary/gl_2",
       Fault{.status = 404, .body = R"({"error":{"message":"Term not found"}})"}, 502, R"({"error":"Term not found"})",
       {"alpha", "beta", "gamma"}},
      {"cloud error page", "gl_2", "/api/glossary/gl_2",
       Fault{.status = 502, .body = "<!DOCTYPE html><html></html>", .content_type = "text/html"}, 502,
       R"x({"error":"Cloud server error (HTTP 502)"})x", {"alpha", "beta", "gamma"}},
  };
  for (const auto& c : cases) {
    cloud.clear_requests();
    cloud.clear_faults();
    if (c.fault) cloud.inject("DELETE", "/api/glossary/*", *c.fault);
    // Items without a text id stay whatever is deleted.
    state->runtime_state.lock()->workspace.glossary = {
        // Planted afresh for each case, since a successful delete changes the list. The path
        // "a%2Fb%20c" decodes to "a/b c", the id of gamma, so that case leaves alpha and beta.
        Json{{"id", "gl_1"}, {"term", "alpha"}}, Json{{"id", 1}, {"term", "beta"}},
        Json{{"id", "a/b c"}, {"term", "gamma"}}};
    const LocalReply r = call({.method = "DELETE", .target = "/local-api/glossary/" + c.local_id});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    const auto sent = cloud.requests_to("DELETE", "/api/glossary/*");
    ASSERT_EQ(sent.size(), 1u) << c.name;
    // The id goes out percent-encoded again. With a bare slash it would become two path segments
    // and name something else.
    EXPECT_EQ(sent[0].target, c.cloud_path) << c.name;
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok_test") << c.name;
    // A success drops only the matching item and a refusal drops none. In the 204 case for gl_9 no
    // item matches, which still counts as success.
    EXPECT_EQ(cached_terms(*state), c.left) << c.name;
  }
  EXPECT_TRUE(cloud.requests_to("GET", "/api/mobile/bootstrap").empty());
}

TEST_F(AccountRoutes, GlossaryDeleteWithoutAReplyOrACredential) {
  // Planted before any sign-in, so that the last check of the cache covers both the signed-out and
  // the offline attempt.
  state->runtime_state.lock()->workspace.glossary = {Json{{"id", "gl_1"}, {"term", "alpha"}}};
  const LocalReply signed_out = call({.method = "DELETE", .target = "/local-api/glossary/gl_1"});
  EXPECT_EQ(signed_out.status, 502);
  EXPECT_EQ(signed_out.body, R"({"error":"Sign in to Tovren Desktop first"})");

  sign_in();
  // Changed after sign_in(), so the credential check passes and the connection itself is what
  // fails.
  state->config.lock()->server_url = std::string(kDeadServer);
  const LocalReply offline = call({.method = "DELETE", .target = "/local-api/glossary/gl_1"});
  EXPECT_EQ(offline.status, 502);
  // The HTTP client's own description of the failure, whatever its words.
  const std::string text = offline.json().value("error", "");
  // Unlike the add, which answers an unreachable server with a fixed sentence, the delete passes
  // on text that can vary, so only its presence is checked here.
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text, "Request failed");
  EXPECT_EQ(cached_terms(*state), std::vector<std::string>{"alpha"});

  EXPECT_EQ(call({.method = "DELETE", .target = "/local-api/glossary/gl_1", .token = false}).status, 403);
  // None of the three calls reaches the fake cloud: one lacks a credential, one goes to the dead
  // address and one is refused for its missing local token.
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace tovren::test
