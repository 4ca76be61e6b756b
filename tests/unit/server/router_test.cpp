#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ui/http.h"
#include "ui/router_table.h"

namespace tovren::ui {
namespace {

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
      ASSERT_NE(m.route, nullptr);
      EXPECT_EQ(m.route->pattern, c.pattern);
    } else {
      EXPECT_EQ(m.route, nullptr);
    }
    if (c.raw_id) {
      ASSERT_EQ(m.raw_params.size(), 1u);
      EXPECT_EQ(m.raw_params[0], c.raw_id);
      EXPECT_EQ(percent_decode(m.raw_params[0]), c.raw_id == std::string("a%2Fb") ? "a/b" : c.raw_id);
    }
  }
}

TEST(Router, RefusesADuplicateRegistration) {
  Router r = sample_router();
  auto h = [](LocalRequest&) -> boost::asio::awaitable<HttpResponse> { co_return HttpResponse::empty(200); };
  EXPECT_THROW(r.add("GET", "/local-api/state", h), Error);
}

TEST(FormQuery, DecodesPairsKeepsEmptyValuesAndRejectsBadEscapes) {
  auto q = parse_form_query("token=ab%20c&q=two+words&starred=&flag&&x=%E2%80%94");
  ASSERT_TRUE(q.has_value());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"token", "ab c"}, {"q", "two words"}, {"starred", ""}, {"flag", ""}, {"x", "\xE2\x80\x94"}};
  EXPECT_EQ(*q, want);
  EXPECT_FALSE(parse_form_query("token=%zz").has_value());
  EXPECT_FALSE(percent_decode("a%2").has_value());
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
  EXPECT_EQ(h.fields().size(), 2u);
}

TEST(JsonMediaType, TakesJsonAndItsSuffixFormsWhateverTheCaseAndParameters) {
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
    EXPECT_TRUE(unique.insert({e.method, e.path}).second) << e.method << " " << e.path;
  }
  EXPECT_EQ(paths.size(), 63u);
  EXPECT_EQ(endpoints.size(), 65u);
  // Each alias comes right before its own path.
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (endpoints[i].path.rfind("/local/", 0) == 0) {
      ASSERT_LT(i + 1, endpoints.size());
      EXPECT_EQ("/local-api/" + endpoints[i].path.substr(7), endpoints[i + 1].path);
      EXPECT_EQ(endpoints[i].method, endpoints[i + 1].method);
    }
  }
}

}  // namespace
}  // namespace tovren::ui
