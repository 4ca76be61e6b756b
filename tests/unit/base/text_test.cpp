/*
 * Pins down the exact results of the text, error, JSON, id and time helpers by comparing them with
 * literals. The tests share no state and can run in any order. Of the two JSON parsers, the strict
 * one throws on bad input, while the reply one returns an empty optional. The compact writer is
 * held to the JSON library's own output, and for deep values to a string built by hand.
 */
#include <vector>

#include <gtest/gtest.h>

#include "base/error_text.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

using namespace tovren;

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim("\u00a0\u3000 word \t\u2028"), "word");
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::trim("a\u200bb"), "a\u200bb");  // zero-width space is not White_Space
  EXPECT_EQ(text::collapse_whitespace("  a \n\n b\u00a0c  "), "a b c");
}

TEST(Text, CutsCountScalarValues) {
  const std::string s180(180, 'x');
  EXPECT_EQ(text::cut_with_ellipsis(s180, 180), s180);
  // 181 characters go in; the first 180 stay and the dots come on top, so the result is 183 long.
  EXPECT_EQ(text::cut_with_ellipsis(s180 + "y", 180), s180 + "...");
  // Each letter here takes two bytes in UTF-8, so a cut counted in bytes would keep only one.
  EXPECT_EQ(text::cut_chars("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
  EXPECT_EQ(text::char_count("\U0001F600a"), 2u);
  EXPECT_EQ(text::replace_em_dash("a\u2014b\u2013c"), "a-b\u2013c");
}

TEST(ErrorText, SummarizeTable) {
  struct Case { const char* in; const char* out; };
  // In an HTML page 504 is picked although 200 comes first, and 4040 gives no status although it
  // begins with 404.
  const Case cases[] = {
      {"", "Request failed"},
      {"  \n ", "Request failed"},
      {"<html><body>200 then 504 Gateway</body></html>", "Cloud server error (HTTP 504)"},
      {"<html>4040</html>", "Cloud server error"},
      {"  <p>oops", "Cloud server error"},
      {"Error <BODY>502", "Cloud server error (HTTP 502)"},
      {"plain  text\nhere", "plain text here"},
      {"{\"error\":\"x\"}", "{\"error\":\"x\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_error_body(c.in), c.out) << c.in;
  EXPECT_FALSE(looks_like_html("x <head id=1"));
  EXPECT_TRUE(looks_like_html("x <head>"));
}

TEST(Json, StrictParserRejectsRepeatsAndDepth) {
  EXPECT_THROW(parse_json_strict(R"({"a":1,"a":2})"), JsonFormatError);
  // A key may come back in a nested object or in a sibling; a repeat within one object is refused.
  EXPECT_NO_THROW(parse_json_strict(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})"));
  EXPECT_THROW(parse_json_strict(std::string(600, '[') + std::string(600, ']')), JsonFormatError);
  EXPECT_THROW(parse_json_strict("{\"a\":\"\xff\"}"), JsonFormatError);
  Json j = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(dump_compact(j), R"({"a":2,"b":1})");
}

// The compact writer writes byte for byte what the JSON library writes, including what it escapes or
// replaces.
TEST(Json, CompactWriterMatchesTheLibrary) {
  // Built character by character because the first one is NUL, which would end a C string literal.
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  // The smallest 64-bit integer is spelled as a subtraction, because its digits without the sign
  // do not fit the signed type.
  const std::vector<Json> values = {
      Json(nullptr), Json(true), Json(false), Json(0), Json(-1), Json(std::int64_t{-9223372036854775807} - 1),
      Json(std::uint64_t{18446744073709551615u}), Json(0.5), Json(1.0), Json(-2.5e-7), Json(1e300),
      Json(""), Json("plain text"), Json("quote \" and back\\slash"), Json(controls), Json("\x7f del"),
      Json("Gr\xc3\xbc\xc3\x9f \xe2\x80\x94 \xf0\x9f\x8e\x99 text"),
      Json("bad \xff byte"), Json("cut \xe2\x80"), Json("overlong \xc0\xaf"),
      Json::array(), Json::object(), Json::binary({1, 2, 3}),
      Json{{"z", 1}, {"a", Json::array({1, "two", nullptr, Json::object({{"k\n", "v\t"}})})}, {"\xc3\xa9", 2.25}},
  };
  for (const Json& v : values) {
    // Without the replace handler the library throws on the values with broken UTF-8 instead of
    // writing them.
    EXPECT_EQ(dump_compact(v), v.dump(-1, ' ', false, Json::error_handler_t::replace)) << v.type_name();
  }
}

// Values are written without recursion: a document of any depth comes out whole.
TEST(Json, CompactWriterWritesAnyDepth) {
  Json v = "leaf";
  // Builds from the inside out: level 0 is the innermost container and 99,999 the outermost. In
  // objects "z" sorts after "k", so the writer has to come back to each one after its nested value
  // is done.
  for (int level = 0; level < 100'000; ++level) {
    Json outer = level % 3 == 0 ? Json::object() : Json::array();
    if (outer.is_object()) {
      outer["k"] = std::move(v);
      outer["z"] = level;
    } else {
      outer.push_back(std::move(v));
    }
    v = std::move(outer);
  }
  std::string expected;
  // Openings run from the outermost level inwards and closings run back out, so level 0 closes
  // first, with ,"z":0}.
  for (int level = 100'000 - 1; level >= 0; --level) expected += level % 3 == 0 ? "{\"k\":" : "[";
  expected += "\"leaf\"";
  for (int level = 0; level < 100'000; ++level)
    expected += level % 3 == 0 ? ",\"z\":" + std::to_string(level) + "}" : std::string("]");
  EXPECT_EQ(dump_compact(v), expected);
}

TEST(Json, ReplyParserKeepsLastRepeatAndRefusesDepth) {
  // 512 nested arrays are still read; the row that adds one more pair reaches 513 and gives no
  // value.
  const std::string at_limit = std::string(512, '[') + std::string(512, ']');
  struct Case {
    std::string text;
    std::optional<Json> want;
  } cases[] = {
      {R"({"a":1,"a":{"b":2}})", Json{{"a", {{"b", 2}}}}},
      {at_limit, Json::parse(at_limit)},
      {"[" + at_limit + "]", std::nullopt},
      // Brackets and escaped quotes inside strings are not nesting.
      {"[\"" + std::string(600, '{') + "\\\"]\"]", Json::array({std::string(600, '{') + "\"]"})},
      {"[[1]", std::nullopt},
      {"{\"a\":\"\xff\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json_reply(c.text), c.want) << c.text.substr(0, 40);
}

TEST(Ids, FormsAndUniqueness) {
  const auto t1 = ids::new_ui_token(), t2 = ids::new_ui_token();
  EXPECT_EQ(t1.size(), 64u);
  EXPECT_NE(t1, t2);
  EXPECT_EQ(t1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(ids::is_meeting_id(ids::new_meeting_id()));
  EXPECT_FALSE(ids::is_meeting_id("mtg_ABCDEF012345"));
  EXPECT_FALSE(ids::is_meeting_id("mtg_../../etc/x"));
  EXPECT_EQ(ids::new_dictation_id().size(), 14u);
  EXPECT_EQ(ids::new_sign_in_nonce().size(), 35u);
  // Eight digits, a hyphen, four digits and a hyphen come first, so index 14 is the version digit.
  EXPECT_EQ(ids::uuid_v4_hyphenated()[14], '4');
}

TEST(Time, Rfc3339FractionDigits) {
  using namespace std::chrono;
  // The fraction is left out when zero and otherwise has three, six or nine digits, so 120 ms
  // gives .120 and not .12.
  const system_clock::time_point base{seconds{1700000000}};
  EXPECT_EQ(rfc3339_utc(base), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(rfc3339_utc(base + milliseconds{120}), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(rfc3339_utc(base + microseconds{1}), "2023-11-14T22:13:20.000001+00:00");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds{5}), "2023-11-14T22:13:20.000000005+00:00");
  // Five seconds before the epoch would be -5000 ms; the unsigned result stops at 0.
  EXPECT_EQ(unix_ms(system_clock::time_point{seconds{-5}}), 0u);
}
