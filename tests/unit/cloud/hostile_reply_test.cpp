// Replies no well-behaved server sends: nested past the depth limit, huge strings, members of the wrong
// type, bodies cut short or damaged. Every reader must answer with a value or a readable error, never crash.
// The random bodies come from a seeded generator (TOVREN_FUZZ_SEED replaces the default seed), so a body
// that fails can be made again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>

#include "api_client/cloud.h"
#include "api_client/sign_in.h"
#include "api_client/upload.h"

namespace tovren::api_client {
namespace {

HttpReply http_reply(std::uint16_t status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Text pieces joined by appending (g++ 12 warns wrongly about `"literal" + std::string` temporaries).
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out += ... += parts);
  return out;
}

TEST(HostileReply, NestingIsCutAtTheLimitByEveryReader) {
  // 512 containers deep is the most a reply may nest; one more is refused before anything is built.
  EXPECT_EQ(dump_compact(read_cloud_json(http_reply(200, nested_arrays(512)))), nested_arrays(512));
  EXPECT_THROW(read_cloud_json(http_reply(200, nested_arrays(513))), CloudError);
  EXPECT_THROW(read_cloud_json(http_reply(200, nested_arrays(100'000))), CloudError);
  // Brackets inside strings are text, not nesting.
  const std::string brackets = cat("\"", std::string(2000, '['), "\\\"", std::string(2000, '{'), "\"");
  EXPECT_EQ(read_cloud_json(http_reply(200, cat("[", brackets, "]"))).at(0).get<std::string>().size(), 4001u);

  // A failure reply too deep to read gives its text, cut as any plain text is.
  EXPECT_EQ(cloud_error_text(500, nested_arrays(100'000)), std::string(180, '[') + "...");

  // The transcription reply: a too-deep whole document is read as JSON lines, where a too-deep line is
  // skipped like any other unreadable line.
  const std::string deep_line = cat(R"({"type":"done","transcript":)", nested_arrays(600), "}");
  const std::string lines = cat(deep_line, "\n", R"({"type":"done","transcript":{"id":"tr_1","text":"hi"}})");
  TranscriptRecord t = read_transcript_reply(http_reply(200, lines), "Sent");
  EXPECT_EQ(t.transcript_id, "tr_1");
  EXPECT_EQ(t.title, "Sent");
  EXPECT_EQ(t.preview, "hi");
  EXPECT_THROW(read_transcript_reply(http_reply(200, deep_line), "Sent"), Error);

  // Repeated members are still accepted, the last one counting.
  EXPECT_EQ(read_cloud_json(http_reply(200, R"({"a":1,"a":2})")), (Json{{"a", 2}}));
  EXPECT_EQ(read_transcript_reply(http_reply(200, R"({"transcript":{"id":"x"},"transcript":{"id":"y"}})"), "").transcript_id,
            "y");
}

TEST(HostileReply, WorkspaceTakesItsListsWithoutCopyingThem) {
  Json reply_value = Json::parse(R"({"transcripts":[{"id":"a","text":"long"}],"user":{"email":"e"},"orgs":[1]})");
  const Json* first = &reply_value["transcripts"][0];
  const std::string* text = &(*first)["text"].get_ref<const std::string&>();
  app_core::WorkspaceBootstrap w = workspace_from_reply(std::move(reply_value));
  ASSERT_EQ(w.transcripts.size(), 1u);
  // The element's storage moved over whole: the same string object is now held by the workspace.
  EXPECT_EQ(&w.transcripts[0]["text"].get_ref<const std::string&>(), text);
  EXPECT_EQ(w.user, (Json{{"email", "e"}}));
  EXPECT_EQ(w.orgs, std::vector<Json>{Json(1)});
}

// Bodies: reply-shaped documents with the members the readers look at (random types), JSON lines, deep
// nesting around and far past the limit, huge strings, and damaged copies of all of these.
class Bodies {
 public:
  explicit Bodies(std::uint64_t seed) : rng_(seed) {}

  std::string next(std::size_t i) {
    switch (i % 5) {
      case 0:
        return reply_shaped(4);
      case 1:
        return json_lines();
      case 2:
        return deep();
      case 3:
        return huge_string();
      default:
        return damage(chance(50) ? reply_shaped(6) : json_lines());
    }
  }

  std::uint16_t status() {
    static constexpr std::uint16_t kStatuses[] = {200, 200, 200, 201, 204, 400, 401, 404, 500, 502};
    return kStatuses[below(std::size(kStatuses))];
  }

 private:
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

  std::string text(std::size_t max_len) {
    static constexpr const char* kPieces[] = {"a", "done", "<html>", " ", "\\n", "\\\"", "\\u00e9", "\\ud83d\\ude00",
                                              "\\ud800", "\xc3\xa9", "\xff", "\xe2\x80", "[", "{", "}", "]", "\\\\"};
    std::string s = "\"";
    const std::size_t n = below(max_len + 1);
    for (std::size_t k = 0; k < n; ++k) s += kPieces[below(std::size(kPieces))];
    return s + "\"";
  }

  std::string scalar() {
    switch (below(8)) {
      case 0: return "null";
      case 1: return chance(50) ? "true" : "false";
      case 2: return std::to_string(static_cast<std::int64_t>(rng_()));
      case 3: return "1e999";
      case 4: return "-0.5";
      case 5: return "18446744073709551616";
      default: return text(12);
    }
  }

  std::string value(int depth) {
    if (depth <= 0 || chance(35)) return scalar();
    std::string s;
    const std::size_t n = below(4);
    if (chance(50)) {
      s = "[";
      for (std::size_t k = 0; k < n; ++k) s += cat(k ? "," : "", value(depth - 1));
      return s + "]";
    }
    s = "{";
    for (std::size_t k = 0; k < n; ++k) s += cat(k ? "," : "", member_name(), ":", value(depth - 1));
    return s + "}";
  }

  std::string member_name() {
    static constexpr const char* kNames[] = {
        "transcript", "transcripts", "orgs", "organizations", "glossary", "voiceprints", "user",
        "activeOrgId", "emailMagicCodeAvailable", "id", "title", "text", "type", "error", "message",
        "uploadId", "chunkBytes", "sessionToken", "token", "mfaRequired", "email", "name", "ok"};
    return chance(90) ? cat("\"", kNames[below(std::size(kNames))], "\"") : text(3);
  }

  std::string reply_shaped(int depth) {
    std::string s = "{";
    const std::size_t n = 1 + below(8);
    for (std::size_t k = 0; k < n; ++k) {
      // The members a reader looks up most, with values of every type (a record, a list, a scalar).
      std::string v = value(depth);
      if (chance(30))
        v = cat(R"({"id":)", chance(80) ? text(6) : scalar(), R"(,"title":)", value(1), R"(,"text":)", value(1), "}");
      if (chance(20)) v = cat("[", v, ",", value(depth), "]");
      s += cat(k ? "," : "", member_name(), ":", v);
    }
    return s + "}";
  }

  std::string json_lines() {
    std::string s;
    const std::size_t n = below(6);
    for (std::size_t k = 0; k < n; ++k) {
      std::string line = chance(40) ? cat(R"({"type":"done","transcript":)", value(3), "}") : reply_shaped(2);
      if (chance(15)) line = value(2);
      if (chance(10)) line = line.substr(0, below(line.size() + 1));
      s += line + (chance(50) ? "\r\n" : "\n");
    }
    return s;
  }

  std::string deep() {
    // Around the limit most of the time, far beyond it sometimes.
    const std::size_t depth = chance(80) ? 500 + below(30) : 1000 + below(150'000);
    std::string open, close;
    for (std::size_t k = 0; k < depth; ++k) {
      if (chance(50)) {
        open += "[";
        close += "]";
      } else {
        open += cat("{", member_name(), ":");
        close += "}";
      }
    }
    std::string body = cat(open, scalar(), std::string(close.rbegin(), close.rend()));
    if (chance(30)) body = cat(R"({"type":"done","transcript":)", body, "}");
    if (chance(20)) body = body.substr(0, below(body.size() + 1));
    return body;
  }

  std::string huge_string() {
    std::string big(64 * 1024 + below(1024 * 1024), 'x');
    for (std::size_t k = 0; k < 16; ++k) big[below(big.size())] = "\\\"\xff\n"[below(4)];
    std::string member = R"("text")";
    if (chance(30)) member = R"("id")";
    std::string body = cat("{", member, ":\"", big, "\"}");
    if (chance(40)) body = cat(R"({"transcript":)", body, R"(,"error":")", big.substr(0, 4096), "\"}");
    return body;
  }

  std::string damage(std::string s) {
    if (s.empty()) return s;
    switch (below(3)) {
      case 0:
        s.resize(below(s.size()));
        break;
      case 1:
        for (std::size_t k = 0, n = 1 + below(8); k < n; ++k) s[below(s.size())] = static_cast<char>(rng_());
        break;
      default:
        s.insert(below(s.size()), std::string(1 + below(4), "{[\"\\,:"[below(6)]));
        break;
    }
    return s;
  }

  std::mt19937_64 rng_;
};

// Every reader over one body. An Error is an expected answer; anything else (a library exception from a
// wrong-type access, a crash) fails the test.
void read_every_way(const std::string& body, std::uint16_t status) {
  const HttpReply r = http_reply(status, body);
  (void)cloud_error_text(status, body);
  try {
    Json v = read_cloud_json(r);
    (void)dump_compact(v);
    app_core::WorkspaceBootstrap w = workspace_from_reply(std::move(v));
    for (const auto& t : w.transcripts) (void)dump_compact(t);
    (void)dump_compact(w.user);
  } catch (const Error& e) {
    EXPECT_NE(std::string_view(e.what()), "");
  }
  try {
    TranscriptRecord t = read_transcript_reply(r, "Sent title");
    (void)dump_compact(t.record);
  } catch (const Error& e) {
    EXPECT_NE(std::string_view(e.what()), "");
  }
  try {
    (void)parse_auth_reply(r);
  } catch (const Error& e) {
    EXPECT_NE(std::string_view(e.what()), "");
  }
}

TEST(HostileReply, RandomBodiesNeverCrashAReader) {
  std::uint64_t seed = 20261216;
  if (const char* s = std::getenv("TOVREN_FUZZ_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::cout << "reply fuzz seed " << seed << std::endl;
  Bodies bodies(seed);
  // Bounded by time, not by count, so that the sanitizer build (several times slower) stays within its
  // test time-out while the release build covers more bodies.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::size_t i = 0;
  for (; i < 5 || std::chrono::steady_clock::now() < deadline; ++i) {
    const std::string body = bodies.next(i);
    const std::uint16_t status = bodies.status();
    SCOPED_TRACE(cat("body ", std::to_string(i), " of seed ", std::to_string(seed)));
    ASSERT_NO_THROW(read_every_way(body, status));
    if (HasFailure()) break;
  }
  std::cout << "bodies read: " << i << std::endl;
}

}  // namespace
}  // namespace tovren::api_client
