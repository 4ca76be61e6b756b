// Finding and opening meetings: the list with its search and starred filter, one transcript from the cloud
// or from memory while it records, the web application in the browser, and the token on every route.
#include "fixture.h"

namespace tovren::test {
namespace {

// Signed out, the list is a plain 200 with an empty array even when a search and a filter are
// given, so the page needs no error path here. Opening a single transcript while signed out is a
// 502 instead, see GetFailureTexts.
TEST_F(TranscriptRoutes, ListSignedOutIsEmptyWithoutAskingTheCloud) {
  const LocalReply a = get("/local-api/transcripts?q=standup&starred=1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json(), Json::array());
  EXPECT_TRUE(cloud.requests().empty());
}

// The query is decoded, trimmed and encoded afresh. In the sixth case %E2%80%83 is an em space and
// %20 a blank; both are trimmed off around "xé", which leaves q=x%C3%A9. A search of blanks only
// is dropped. Of the starred values here just "1" and "true" count, both sent as starred=1;
// "TRUE", "yes" and the empty value are ignored. The order sent is limit, q, starred, whatever
// order came in.
TEST_F(TranscriptRoutes, ListSendsSearchAndFilterAsTheCloudExpects) {
  sign_in();
  struct Case {
    std::string query;
    std::string cloud_target;
  } cases[] = {
      {"", "/api/transcripts?limit=100"},
      {"?q=%20%20&starred=TRUE", "/api/transcripts?limit=100"},
      {"?starred=yes", "/api/transcripts?limit=100"},
      {"?starred=", "/api/transcripts?limit=100"},
      {"?q=a+b%26c", "/api/transcripts?limit=100&q=a%20b%26c"},
      {"?q=%E2%80%83x%C3%A9%20&starred=1", "/api/transcripts?limit=100&q=x%C3%A9&starred=1"},
      {"?starred=true&q=1", "/api/transcripts?limit=100&q=1&starred=1"},
  };
  for (const auto& c : cases) {
    // Without this the size check below would also count the requests of earlier cases.
    cloud.clear_requests();
    const LocalReply a = get("/local-api/transcripts" + c.query);
    EXPECT_EQ(a.status, 200) << c.query;
    const auto sent = cloud.requests_to("GET", "/api/transcripts");
    ASSERT_EQ(sent.size(), 1u) << c.query;
    EXPECT_EQ(sent[0].target, c.cloud_target) << c.query;
    EXPECT_EQ(sent[0].header("Authorization").value_or(""), "Bearer tok_test");
  }
}

// Only the outer shape is checked: the array with 7 and null in it passes through unchanged, while
// valid JSON without a list in the expected place gives an empty array with status 200, not an
// error.
TEST_F(TranscriptRoutes, ListPassesOnOnlyAnArrayOfMeetings) {
  sign_in();
  cloud.add_transcript(Json{{"id", "tr_1"}, {"title", "Planning"}});
  EXPECT_EQ(get("/local-api/transcripts").json(), Json::parse(R"([{"id":"tr_1","title":"Planning"}])"));

  struct Case {
    std::string cloud_body;
    Json expected;
  } cases[] = {
      {R"([{"id":"b"},7,null])", Json::parse(R"([{"id":"b"},7,null])")},
      {R"({"transcripts":{"id":"x"}})", Json::array()},
      {R"({"items":[1]})", Json::array()},
      {R"("text")", Json::array()},
  };
  for (const auto& c : cases) {
    cloud.inject("GET", "/api/transcripts", canned(200, c.cloud_body));
    const LocalReply a = get("/local-api/transcripts");
    EXPECT_EQ(a.status, 200) << c.cloud_body;
    EXPECT_EQ(a.json(), c.expected) << c.cloud_body;
  }
}

// Three failures give three kinds of text: the cloud's own message with its runs of blanks
// squeezed to one, a fixed text for a 200 that is not JSON, and the route's own text when no reply
// comes at all.
TEST_F(TranscriptRoutes, ListFailuresAreCloudErrors) {
  sign_in();
  cloud.inject("GET", "/api/transcripts", canned(500, R"({"error":"Search   is down"})"));
  LocalReply a = get("/local-api/transcripts?q=x");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.json(), Json({{"error", "Search is down"}}));

  cloud.inject("GET", "/api/transcripts", canned(200, "<html>oops</html>", "text/html"));
  EXPECT_EQ(get("/local-api/transcripts").json(), Json({{"error", "Unexpected server response format"}}));

  // The address changes only after sign_in, since a signed-out list would answer 200 without
  // trying the server.
  state->config.lock()->server_url = std::string(kDeadServer);
  a = get("/local-api/transcripts");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.json(), Json({{"error", "Failed listing meetings"}}));
}

TEST_F(TranscriptRoutes, ListOfAReplyNestedTooDeepIsAnErrorNotACrash) {
  sign_in();
  // Gives depth opening brackets and then as many closing ones: nested(2) is "[[]]", two levels.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 100,000 levels (200 KB) once ended the program when the parsed value was copied; 512 is the most a
  // reply may nest, and such a reply still passes through whole.
  cloud.inject("GET", "/api/transcripts", canned(200, nested(100'000)));
  LocalReply a = get("/local-api/transcripts");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.json(), Json({{"error", "Unexpected server response format"}}));

  // The object and its transcripts array add two levels, so nested(510) makes exactly 512 and
  // passes, while nested(511) below makes 513 and is refused.
  cloud.inject("GET", "/api/transcripts", canned(200, R"({"transcripts":[)" + nested(510) + "]}"));
  a = get("/local-api/transcripts");
  EXPECT_EQ(a.status, 200);
  // Compared as text, so that a single lost bracket shows and the test need not parse the deep
  // value itself.
  EXPECT_EQ(a.body, "[" + nested(510) + "]");

  cloud.inject("GET", "/api/transcripts", canned(200, R"({"transcripts":[)" + nested(511) + "]}"));
  EXPECT_EQ(get("/local-api/transcripts").json(), Json({{"error", "Unexpected server response format"}}));
}

// The id holds a blank and a slash. It must be decoded from the local path and encoded again for
// the cloud path, or the slash would split it into two path segments.
TEST_F(TranscriptRoutes, GetReadsTheCloudRecord) {
  sign_in();
  cloud.add_transcript(Json{{"id", "tr 1/x"}, {"title", "Odd id"}});
  const LocalReply a = get("/local-api/transcripts/tr%201%2Fx");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json(), Json({{"id", "tr 1/x"}, {"title", "Odd id"}}));
  ASSERT_EQ(cloud.requests_to("GET", "/api/transcripts/*").size(), 1u);
  EXPECT_EQ(cloud.requests_to("GET", "/api/transcripts/*")[0].target, "/api/transcripts/tr%201%2Fx");

  LocalReply missing = get("/local-api/transcripts/tr_none");
  // An id the cloud does not hold reaches the page as a 502 with a text, not as a 404.
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.json(), Json({{"error", "Meeting not found"}}));
}

TEST_F(TranscriptRoutes, GetOfTheRecordingMeetingComesFromMemoryWhereTheCloudCannotServeIt) {
  sign_in();
  record_meeting("mtg_0123456789ab", "tr_live_9");
  // record_meeting gives the document the cloud id when there is one. Putting the local id in its
  // place makes the two differ, so the steps below can tell a match on the meeting from a match on
  // the document.
  state->runtime_state.with([](app_core::RuntimeState& rs) { (*rs.live_transcript)["id"] = "mtg_0123456789ab"; });

  // Its local id never goes to the cloud.
  LocalReply a = get("/local-api/transcripts/mtg_0123456789ab");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json()["title"], "Standup");
  EXPECT_TRUE(cloud.requests().empty());

  // Its cloud id does; when the cloud fails, memory answers only if the live document carries that id.
  a = get("/local-api/transcripts/tr_live_9");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.json(), Json({{"error", "Meeting not found"}}));
  state->runtime_state.with([](app_core::RuntimeState& rs) { (*rs.live_transcript)["id"] = "tr_live_9"; });
  // Same request as before; only the document's id has changed, and that alone turns the 502 into
  // an answer from memory.
  a = get("/local-api/transcripts/tr_live_9");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json()["isLive"], true);

  // Another local id is only a cloud id like any other.
  cloud.clear_requests();
  a = get("/local-api/transcripts/mtg_ffffffffffff");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(cloud.requests_to("GET", "/api/transcripts/mtg_ffffffffffff").size(), 1u);
}

// Each step removes the cause of the failure before it: without sign_in, the sign-in text would
// hide the one for an unreachable server.
TEST_F(TranscriptRoutes, GetFailureTexts) {
  LocalReply a = get("/local-api/transcripts/tr_1");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.json(), Json({{"error", "Sign in to Tovren Desktop first"}}));
  EXPECT_TRUE(cloud.requests().empty());

  sign_in();
  state->config.lock()->server_url = std::string(kDeadServer);
  a = get("/local-api/transcripts/tr_1");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.json(), Json({{"error", "Failed loading meeting"}}));

  // ".." would address the meeting list instead of one meeting.
  a = get("/local-api/transcripts/%2E%2E");
  // The unreachable server is still configured, so an id that was sent on would end as the 502
  // above. The 400 shows that it was refused first.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json(), Json({{"error", "Invalid identifier for a cloud address"}}));
}

// The configured address has no scheme and ends in a slash; the opened one gets https and exactly
// one slash before the path. That slash matters for "@evil.example": directly after the host name,
// the "@" would turn cloud.example.org into user information and evil.example into the host. A
// path that is not a string, or a body that is not an object, opens the start page.
TEST_F(TranscriptRoutes, OpenWebStaysOnTheCloudServer) {
  state->config.lock()->server_url = "cloud.example.org/";
  struct Case {
    Json body;
    std::string opened;
  } cases[] = {
      {Json::object(), "https://cloud.example.org/"},
      {Json{{"path", 5}}, "https://cloud.example.org/"},
      {Json{{"path", ""}}, "https://cloud.example.org/"},
      {Json{{"path", "/meetings/tr_1"}}, "https://cloud.example.org/meetings/tr_1"},
      {Json{{"path", "meetings/tr_1"}}, "https://cloud.example.org/meetings/tr_1"},
      {Json{{"path", "@evil.example"}}, "https://cloud.example.org/@evil.example"},
      {Json::array(), "https://cloud.example.org/"},
  };
  for (const auto& c : cases) {
    const LocalReply a = post("/local-api/open-web", c.body);
    EXPECT_EQ(a.status, 200) << c.body;
    EXPECT_EQ(a.json(), Json({{"ok", true}}));
    // ASSERT, because back() on an empty list in the next line is undefined.
    ASSERT_FALSE(fake->desktop->opened_uris().empty());
    EXPECT_EQ(fake->desktop->opened_uris().back(), c.opened) << c.body;
  }
  // One opened address for each case, so no request opened two.
  EXPECT_EQ(fake->desktop->opened_uris().size(), std::size(cases));
}

// Every transcript route: a wrong or missing token is a bare 403 that reaches nothing; the routes that a
// browser reaches by navigation take the token in the query too, the others do not.
TEST_F(TranscriptRoutes, TokenGuardsEveryRoute) {
  sign_in();
  cloud.add_transcript(Json{{"id", "tr_1"}, {"title", "Planning"}});
  // Gives a DELETE that slips through something to remove from memory; the count at the end would
  // show it.
  set_cached({Json{{"id", "tr_1"}}});
  struct Case {
    std::string method;
    std::string target;
    bool query_token;
  } cases[] = {
      {"GET", "/local-api/transcripts", true},
      {"GET", "/local-api/transcripts/tr_1", false},
      {"PATCH", "/local-api/transcripts/tr_1", false},
      {"PATCH", "/local/transcripts/tr_1", false},
      {"DELETE", "/local-api/transcripts/tr_1", false},
      {"POST", "/local-api/transcripts/tr_1/insights", false},
      {"POST", "/local-api/transcripts/tr_1/ask", false},
      {"POST", "/local/transcripts/tr_1/ask", false},
      {"POST", "/local-api/transcripts/tr_1/share", false},
      {"POST", "/local/transcripts/tr_1/share", false},
      {"POST", "/local-api/transcripts/tr_1/share-to-org", false},
      {"POST", "/local/transcripts/tr_1/share-to-org", false},
      {"POST", "/local-api/transcripts/tr_1/upgrade-ultimate", false},
      {"GET", "/local-api/transcripts/tr_1/export", true},
      {"GET", "/local-api/transcripts/tr_1/audio", true},
      {"POST", "/local-api/open-web", false},
  };
  for (const auto& c : cases) {
    // One body serves all routes that take one: "question" for asking, "title" for changing. A
    // PATCH that got through could thus turn the title into "X", which the last check would catch.
    const std::optional<Json> body = c.method == "GET" || c.method == "DELETE"
                                         ? std::nullopt
                                         : std::optional<Json>(Json{{"question", "Why?"}, {"title", "X"}});
    for (TokenIn t : {TokenIn::Wrong, TokenIn::None, TokenIn::Query}) {
      // Cleared for each token, so that the cloud requests of an accepted call are not held
      // against the next refused one.
      cloud.clear_requests();
      const LocalReply a = call(Call{c.method, c.target, body, t, {}});
      const bool accepted = t == TokenIn::Query && c.query_token;
      if (accepted) {
        EXPECT_EQ(a.status, 200) << c.method << " " << c.target;
        continue;
      }
      EXPECT_EQ(a.status, 403) << c.method << " " << c.target << " token " << static_cast<int>(t);
      EXPECT_EQ(a.body, "") << c.method << " " << c.target;
      EXPECT_TRUE(cloud.requests().empty()) << c.method << " " << c.target;
    }
  }
  // A 403 alone does not prove that nothing happened, so the effects are checked too: no page
  // opened, the cached meeting still there and the cloud title unchanged. The accepted calls are
  // all GETs and must leave these alone as well.
  EXPECT_TRUE(fake->desktop->opened_uris().empty());
  EXPECT_EQ(cached().size(), 1u);
  EXPECT_EQ(cloud.transcript("tr_1").value()["title"], "Planning");
}

}  // namespace
}  // namespace tovren::test
