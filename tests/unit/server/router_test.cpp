/*
 * Checks how a request is matched, decoded and attributed to a user. A router turns method and
 * path into a status, a route and undecoded path ids, which are percent-decoded as a separate step
 * afterwards. Query, header and media type parsing are tested on their own, without a server. The
 * real route table is held to its counts and its order of aliases, and a socket's owner is looked
 * up in a sample of the kernel's TCP table.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ui/http.h"
#include "ui/peer_owner.h"
#include "ui/router_table.h"

namespace tovren::ui {
namespace {

// The handlers do nothing, as the tests stop at matching and run none of them. PATCH is the single
// method under /local/, which lets a GET there show the 405 case.
Router sample_router() {
  Router r;
  auto h = [](LocalRequest&) -> boost::asio::awaitable<HttpResponse> { co_return HttpResponse::empty(200); };
  r.add("GET", "/local-api/state", h);
  r.add("PATCH", "/local/transcripts/{id}", h);
  r.add("GET", "/local-api/transcripts/{id}", h);
  r.add("PATCH", "/local-api/transcripts/{id}", h);
  r.add("GET", "/local-api/transcripts/{id}/audio", h);
  return r;
}

TEST(Router, MatchesExactPathsAndSplitsIdsBeforeDecoding) {
  const Router r = sample_router();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* pattern;
    const char* raw_id;
  };
  // A path that fits a pattern under another method gives 405, one that fits no pattern 404. HEAD
  // is answered by the GET route. Matching is exact: letter case, a trailing slash and an empty id
  // each lead to 404. Segments are split before decoding, so "a%2Fb" is one id while "a/b" is two
  // segments and fits nothing.
  const Case cases[] = {
      {"GET", "/local-api/state", 200, "/local-api/state", nullptr},
      {"HEAD", "/local-api/state", 200, "/local-api/state", nullptr},
      {"POST", "/local-api/state", 405, nullptr, nullptr},
      {"GET", "/local-api/state/", 404, nullptr, nullptr},
      {"GET", "/local-api/State", 404, nullptr, nullptr},
      {"GET", "/local-api/unknown", 404, nullptr, nullptr},
      {"PATCH", "/local/transcripts/t1", 200, "/local/transcripts/{id}", "t1"},
      {"GET", "/local/transcripts/t1", 405, nullptr, nullptr},
      {"GET", "/local/meeting/stop", 404, nullptr, nullptr},
      {"GET", "/local-api/transcripts/a%2Fb", 200, "/local-api/transcripts/{id}", "a%2Fb"},
      {"GET", "/local-api/transcripts/a/b", 404, nullptr, nullptr},
      {"GET", "/local-api/transcripts/a%2Fb/audio", 200, "/local-api/transcripts/{id}/audio", "a%2Fb"},
      {"GET", "/local-api/transcripts/", 404, nullptr, nullptr},
      {"DELETE", "/local-api/transcripts/x", 405, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto m = r.match(c.method, c.path);
    EXPECT_EQ(m.status, c.status);
    if (c.pattern) {
      // Ends the test here on a null route, before the next line reads through it.
      ASSERT_NE(m.route, nullptr);
      EXPECT_EQ(m.route->pattern, c.pattern);
    } else {
      EXPECT_EQ(m.route, nullptr);
    }
    if (c.raw_id) {
      ASSERT_EQ(m.raw_params.size(), 1u);
      EXPECT_EQ(m.raw_params[0], c.raw_id);
      // Decoding comes after the match, so "a%2Fb" turns into "a/b" without changing the route.
      // The std::string makes this a comparison of text; two char pointers would compare
      // addresses.
      EXPECT_EQ(percent_decode(m.raw_params[0]), c.raw_id == std::string("a%2Fb") ? "a/b" : c.raw_id);
    }
  }
}

TEST(Router, RefusesADuplicateRegistration) {
  Router r = sample_router();
  auto h = [](LocalRequest&) -> boost::asio::awaitable<HttpResponse> { co_return HttpResponse::empty(200); };
  // A second handler for the same method and pattern is an error at registration, not a silent
  // replacement.
  EXPECT_THROW(r.add("GET", "/local-api/state", h), Error);
}

TEST(FormQuery, DecodesPairsKeepsEmptyValuesAndRejectsBadEscapes) {
  // In a form query "+" stands for a space. The empty piece between the two "&" is skipped, while
  // "flag" without "=" is kept with an empty value.
  auto q = parse_form_query("token=ab%20c&q=two+words&starred=&flag&&x=%E2%80%94");
  ASSERT_TRUE(q.has_value());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"token", "ab c"}, {"q", "two words"}, {"starred", ""}, {"flag", ""}, {"x", "\xE2\x80\x94"}};
  EXPECT_EQ(*q, want);
  // One bad escape rejects the whole query, so callers get no partial list.
  EXPECT_FALSE(parse_form_query("token=%zz").has_value());
  EXPECT_FALSE(percent_decode("a%2").has_value());
  // Plain percent decoding leaves "+" alone; reading it as a space belongs to form queries.
  EXPECT_EQ(percent_decode("a+b"), "a+b");
}

TEST(HttpHeaders, LookUpIgnoresLetterCase) {
  HttpHeaders h;
  h.add("X-Tovren-Desktop-Token", "abc");
  h.add("Content-Type", "application/json");
  EXPECT_EQ(h.get("x-tovren-desktop-token"), "abc");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "application/json");
  EXPECT_FALSE(h.get("x-other"));
  h.set("content-type", "text/plain");
  EXPECT_EQ(h.get("Content-Type"), "text/plain");
  // Setting "content-type" replaced the field added as "Content-Type", so there are still two
  // fields and not three.
  EXPECT_EQ(h.fields().size(), 2u);
}

TEST(JsonMediaType, TakesJsonAndItsSuffixFormsWhateverTheCaseAndParameters) {
  // Parameters and outer spaces are dropped before the type is compared, so a JSON type inside a
  // parameter of text/plain does not count.
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {" Application/JSON ; charset=utf-8", true},
      {"application/merge-patch+json", true},
      {"application/+json", false},  // a suffix with no subtype before it
      {"application/jsonp", false},
      {"text/json", false},
      {"text/plain; a=application/json", false},
      {"", false},
  };
  for (const auto& [value, json] : cases) EXPECT_EQ(is_json_media_type(value), json) << value;
}

TEST(RouteTable, HoldsEveryPathOnceWithAliasesBeforeTheirPaths) {
  const auto endpoints = local_route_endpoints();
  std::set<std::string> paths;
  std::set<std::pair<std::string, std::string>> unique;
  for (const auto& e : endpoints) {
    paths.insert(e.path);
    // insert reports false in second when the method and path pair is already there, so the
    // message names the duplicate.
    EXPECT_TRUE(unique.insert({e.method, e.path}).second) << e.method << " " << e.path;
  }
  // 65 endpoints over 63 paths: two entries repeat a path under another method. Adding or removing
  // a route means changing these counts too.
  EXPECT_EQ(paths.size(), 63u);
  EXPECT_EQ(endpoints.size(), 65u);
  // Each alias comes right before its own path.
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    // substr(7) drops "/local/", so "/local/x" must be followed by "/local-api/x" with the same
    // method. The size check comes first because an alias in last place would make i + 1 run past
    // the end.
    if (endpoints[i].path.rfind("/local/", 0) == 0) {
      ASSERT_LT(i + 1, endpoints.size());
      EXPECT_EQ("/local-api/" + endpoints[i].path.substr(7), endpoints[i + 1].path);
      EXPECT_EQ(endpoints[i].method, endpoints[i + 1].method);
    }
  }
}

// The route without a token serves only this user's processes: the owner of the connecting socket is read
// from the kernel's table, and only the line for that socket (its own address first) may answer.
TEST(PeerOwner, TheConnectingSocketsLineGivesItsOwner) {
  // 127.0.0.1 as the table writes it on a little-endian machine; the program listens on 8080 (1F90), the
  // caller connected from 40000 (9C40).
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0 100 0 0 10 0\n"
      // The accepted side of the same connection, the program's own: never the answer.
      "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 222 1 0 20 4 30 10 -1\n"
      "   2: 0100007f:9c40 0100007f:1f90 01 00000000:00000000 00:00000000 00000000 65534        0 333 1 0 20 4 30 10 -1\n"
      "   3: 0100007F:9C41 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 444 1 0 20 4 30 10 -1\n";
  // The program's own end. A line answers when its local address is the peer and its remote
  // address is this one. The accepted side has the two swapped and carries uid 1000, so mixing up
  // the directions would give 1000 instead of 65534.
  const Ipv4Endpoint ours{{127, 0, 0, 1}, 8080};
  struct Case {
    const char* what;
    Ipv4Endpoint peer;
    std::optional<std::uint32_t> owner;
  } cases[] = {
      {"the caller's own line, written in lower case", {{127, 0, 0, 1}, 40000}, 65534u},
      {"another connection's caller", {{127, 0, 0, 1}, 40001}, 1000u},
      {"a socket that has closed", {{127, 0, 0, 1}, 40002}, std::nullopt},
      {"the same port from another address", {{127, 0, 0, 2}, 40000}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(socket_owner_in_table(table, c.peer, ours), c.owner);
  }
  // A line cut short, or an owner that is no number, answers nothing.
  EXPECT_EQ(socket_owner_in_table("head\n   2: 0100007F:9C40 0100007F:1F90 01\n", {{127, 0, 0, 1}, 40000}, ours),
            std::nullopt);
  // This line has all its columns up to the owner, the eighth, where "x" is not a number. The
  // result is no owner, not uid 0.
  EXPECT_EQ(socket_owner_in_table("head\n   2: 0100007F:9C40 0100007F:1F90 01 0:0 0:0 0 x 0 1\n",
                                  {{127, 0, 0, 1}, 40000}, ours),
            std::nullopt);
}

}  // namespace
}  // namespace tovren::ui
