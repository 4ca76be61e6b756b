/*
 * Checks the shared rules of the local HTTP interface: who may call it, how JSON replies and
 * errors are worded, how body members and query keys are read, and how the token reaches the
 * served pages. The tests call the helpers directly with hand-built requests, so no server runs.
 * The token ties several of them together: it is kept in the application state, written into each
 * page's script, and accepted back in a header or, where a route allows it, in the query.
 */
#include "local_api/conventions.h"

#include <gtest/gtest.h>

#include <string>

#include "base/ids.h"
#include "ui/pages.h"

namespace tovren::local_api {
namespace {

std::shared_ptr<app_core::AppState> state_with_token(std::string token) {
  auto s = std::make_shared<app_core::AppState>();
  s->ui_token = std::move(token);
  return s;
}

// Either credential is enough: a wrong or malformed header does not spoil a right query token. A
// header must match exactly, with no trimming, case folding or partial match.
TEST(CheckLocalToken, HeaderFirstThenTheQueryTokenWhenTheHandlerPassesOne) {
  const std::string tok = ids::new_ui_token();
  auto state = state_with_token(tok);
  std::string last_differs = tok;
  // Picks a letter that surely differs from the last one: an 'a' becomes 'b', anything else
  // becomes 'a'.
  last_differs.back() = last_differs.back() == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::optional<std::string> header;
    std::optional<std::string> query;
    bool accepted;
  };
  const Case cases[] = {
      {"header right", tok, std::nullopt, true},
      {"header right, query wrong", tok, std::string("nope"), true},
      {"query right, no header", std::nullopt, tok, true},
      {"header wrong, query right", std::string("nope"), tok, true},
      {"header non-ASCII, query right", tok + "\xC3\xA9", tok, true},
      {"header with a control byte", tok + "\t", std::nullopt, false},
      {"header differs in the last digit", last_differs, std::nullopt, false},
      {"header one digit short", tok.substr(1), std::nullopt, false},
      {"header one digit long", tok + "0", std::nullopt, false},
      {"header in upper case", std::string(), std::nullopt, false},
      {"nothing", std::nullopt, std::nullopt, false},
      {"empty query", std::nullopt, std::string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ui::HttpHeaders h;
    // No header is added for an empty optional, which keeps a missing header apart from an empty
    // one.
    if (c.header) {
      std::string v = *c.header;
      // This case starts from an empty value because its text is made from the random token.
      if (std::string(c.what) == "header in upper case")
        for (char ch : tok) v += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      h.add("X-Tovren-Desktop-Token", v);
    }
    std::optional<std::string_view> q;
    // A view into the case's own string, which outlives the check.
    if (c.query) q = *c.query;
    EXPECT_EQ(check_local_token(*state, h, q), c.accepted);
  }
}

// The query token is ignored unless the route opts in through the third argument; the header needs
// no such consent.
TEST(CheckLocalToken, ARequestsQueryTokenCountsOnlyOnRoutesThatTakeIt) {
  const std::string tok = ids::new_ui_token();
  auto state = state_with_token(tok);
  ui::LocalRequest by_query;
  by_query.query = {{"token", tok}};
  EXPECT_FALSE(token_ok(*state, by_query));
  EXPECT_TRUE(token_ok(*state, by_query, true));
  ui::LocalRequest by_header;
  by_header.headers.add("X-Tovren-Desktop-Token", tok);
  EXPECT_TRUE(token_ok(*state, by_header));
}

// Whitespace runs shrink to one space, a long text is cut to 180 characters plus three dots, and a
// UTF-8 em dash becomes a hyphen. An empty message gets a general text, so the error member is
// never blank.
TEST(JsonError, SummarisesTheMessageIntoOneErrorMember) {
  struct Case {
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {"", "Request failed"},
      {"  two\n  lines  ", "two lines"},
      {std::string(300, 'x'), std::string(180, 'x') + "..."},
      {"Upload failed \xE2\x80\x94 retry", "Upload failed - retry"},
  };
  for (const auto& c : cases) {
    const auto r = json_error(502, c.message);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_EQ(r.body, dump_compact(Json{{"error", c.expected}}));
  }
  EXPECT_EQ(json_error_static(400, "Select an audio or video file").body,
            R"({"error":"Select an audio or video file"})");
}

// The added "ok" is sorted in with the caller's members, between "id" and "url", so the exact text
// can be compared.
TEST(JsonOk, ListsMembersInByteOrderOfTheirNames) {
  EXPECT_EQ(json_ok().body, R"({"ok":true})");
  EXPECT_EQ(json_ok(Json{{"url", "https://x"}, {"id", 1}}).body, R"({"id":1,"ok":true,"url":"https://x"})");
}

TEST(BodyMembers, OnlyTheExpectedJsonKindCounts) {
  const Json body = parse_json_strict(
      R"({"t":"yes","b":true,"bs":"false","n":1500,"nf":1500.0,"neg":-5,"ns":"1500","l":[1],"nul":null,"o":{}})");
  EXPECT_EQ(body_text(body, "t"), "yes");
  EXPECT_FALSE(body_text(body, "n"));
  EXPECT_FALSE(body_text(body, "nul"));
  EXPECT_FALSE(body_text(body, "missing"));
  EXPECT_EQ(body_flag(body, "b"), true);
  EXPECT_FALSE(body_flag(body, "bs"));
  EXPECT_EQ(body_count(body, "n"), 1500u);
  // A count must be a non-negative JSON integer: 1500.0 is refused although it is whole, and so is
  // "1500" in quotes.
  for (const char* k : {"nf", "neg", "ns", "b"}) EXPECT_FALSE(body_count(body, k)) << k;
  ASSERT_NE(body_list(body, "l"), nullptr);
  EXPECT_EQ(body_list(body, "o"), nullptr);
  // A body that is not an object has no members.
  const Json array = Json::array({1, 2});
  // An array is not searched by index, so "0" finds nothing.
  EXPECT_FALSE(body_text(array, "0"));
  EXPECT_FALSE(body_count(Json(5), "n"));
}

TEST(Queries, RecordsTakeTheirKeysAndIgnoreOthers) {
  ui::LocalRequest r;
  r.query = {{"token", "t"}, {"q", ""}, {"other", "x"}, {"orgId", "o1"}, {"error", "denied"}};
  const auto a = LocalApiQuery::from(r);
  EXPECT_EQ(a.token, "t");
  // A key given without text stays an empty value, unlike the absent format below.
  EXPECT_EQ(a.q, "");
  EXPECT_FALSE(a.format);
  EXPECT_FALSE(a.starred);
  const auto b = AuthCallbackQuery::from(r);
  EXPECT_EQ(b.org_id, "o1");
  EXPECT_EQ(b.error, "denied");
  EXPECT_FALSE(b.nonce);
}

TEST(Pages, EachPageCarriesThePlaceholderOnceInsideAScriptAndGetsTheToken) {
  const std::string tok(64, 'a');
  for (auto page : {&ui::app_page_html, &ui::banner_page_html, &ui::pill_page_html}) {
    // Injecting the placeholder as its own token leaves the page unchanged, which exposes the raw
    // text for the searches below.
    const std::string raw = page(std::string(ui::kUiTokenPlaceholder));
    const auto at = raw.find(ui::kUiTokenPlaceholder);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(raw.find(ui::kUiTokenPlaceholder, at + 1), std::string::npos);
    EXPECT_LT(raw.rfind("<script>", at), at);
    EXPECT_GT(raw.find("</script>", at), at);
    const std::string html = page(tok);
    EXPECT_EQ(html.find(ui::kUiTokenPlaceholder), std::string::npos);
    // The quotes matter, as the script reads the token as a string literal.
    EXPECT_NE(html.find("\"" + tok + "\""), std::string::npos);
  }
  // Every placeholder is replaced, and the search goes on after the inserted text. A token that
  // itself contains the placeholder is therefore not expanded again, which would never end.
  EXPECT_EQ(ui::inject_ui_token("a__TOVREN_UI_TOKEN____TOVREN_UI_TOKEN__b", "__TOVREN_UI_TOKEN__x"),
            "a__TOVREN_UI_TOKEN__x__TOVREN_UI_TOKEN__xb");
}

TEST(Pages, EventFramesFollowTheStreamFraming) {
  // The empty line at the end is what tells an event stream client that the event is complete.
  EXPECT_EQ(ui::sse_frame({"state", R"({"a":1})"}), "event: state\ndata: {\"a\":1}\n\n");
}

}  // namespace
}  // namespace tovren::local_api
