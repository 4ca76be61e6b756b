// The live stream's address and upgrade headers, built from the configuration.
#include <gtest/gtest.h>

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "meeting_flow/live_address.h"
#include "meeting_flow/live_socket.h"

namespace tovren::meeting_flow {
namespace {

TEST(LiveWsAddress, BaseSchemeFollowsTheServer) {
  struct Case {
    const char* base;
    const char* ws;
  } cases[] = {
      {"https://cloud.tovren.app", "wss://cloud.tovren.app"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080"},
      {"cloud.example.org", "wss://cloud.example.org"},
      {"ftp://x", "wss://ftp://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(live_ws_base(c.base), c.ws) << c.base;
}

// In the first case the server's trailing slash does not double the one before "api", and a blank
// language becomes auto. In the second " de " is trimmed, "Ultimate" is lower-cased and the id is
// percent-encoded, so the slash in "a b/c" becomes %2F and cannot split the path.
TEST(LiveWsAddress, UrlCarriesIdRateChannelsLanguageAndMode) {
  struct Case {
    const char* server;
    const char* language;
    const char* mode;
    const char* id;
    const char* url;
  } cases[] = {
      {"http://127.0.0.1:9000/", "  ", "flagship", "tr_1",
       "ws://127.0.0.1:9000/api/meetings/live/tr_1/stream?sampleRate=16000&channels=2&language=auto&mode=flagship"},
      {"https://cloud.tovren.app", " de ", "Ultimate", "a b/c",
       "wss://cloud.tovren.app/api/meetings/live/a%20b%2Fc/stream?sampleRate=16000&channels=2&language=de&mode=ultimate"},
  };
  for (const auto& c : cases) {
    app_core::DesktopConfig cfg;
    cfg.server_url = c.server;
    cfg.dictation_language = c.language;
    cfg.meeting_mode = c.mode;
    EXPECT_EQ(live_ws_url(cfg, c.id), c.url);
  }
}

// Without a port the scheme decides: 443 for wss, 80 for ws. An IPv6 host loses its brackets, so
// [::1] gives ::1, and the query stays part of the target.
TEST(LiveWsAddress, ParsedTargetHasHostPortAndPathWithQuery) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* target;
  } cases[] = {
      {"ws://127.0.0.1:9000/api/x?a=1&b=2", false, "127.0.0.1", 9000, "/api/x?a=1&b=2"},
      {"wss://cloud.tovren.app/api/y", true, "cloud.tovren.app", 443, "/api/y"},
      {"ws://host.example/p", false, "host.example", 80, "/p"},
      {"wss://[::1]:8443/p", true, "::1", 8443, "/p"},
  };
  for (const auto& c : cases) {
    LiveWsTarget t = parse_live_ws_url(c.url);
    EXPECT_EQ(t.tls, c.tls) << c.url;
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.port, c.port) << c.url;
    EXPECT_EQ(t.target, c.target) << c.url;
  }
}

// 99999 does not fit a 16-bit port, and https is refused because the parser expects a WebSocket
// scheme. A right scheme with nothing where the host belongs gets its own message.
TEST(LiveWsAddress, BadUrlsAreRefusedWithTheirReason) {
  struct Case {
    const char* url;
    const char* message;
  } cases[] = {
      {"wss://host:99999/p", "Invalid live WebSocket URL"},
      {"not a url", "Invalid live WebSocket URL"},
      {"https://host/p", "Invalid live WebSocket URL"},
      {"wss:///p", "Live WS URL missing host"},
      {"ws:/p", "Live WS URL missing host"},
  };
  for (const auto& c : cases) {
    try {
      parse_live_ws_url(c.url);
      ADD_FAILURE() << c.url;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.url;
    }
  }
}

// Token and organisation id are both trimmed. No organisation, a blank one and "Personal" all give
// the skip header, so a request carries either that header or an id, not both.
TEST(LiveWsAddress, HeadersCarryCredentialAndOrganisationRule) {
  struct Case {
    std::optional<std::string> org;
    std::pair<std::string, std::string> org_header;
  } cases[] = {
      {std::nullopt, {"X-Tovren-Skip-Org", "1"}},
      {"Personal", {"X-Tovren-Skip-Org", "1"}},
      {"  ", {"X-Tovren-Skip-Org", "1"}},
      {" org_9 ", {"X-Tovren-Org-Id", "org_9"}},
  };
  for (const auto& c : cases) {
    app_core::DesktopConfig cfg;
    cfg.session_token = " tok_1 ";
    cfg.active_org_id = c.org;
    auto headers = live_ws_headers(cfg);
    // Stops here on a wrong count, since the indexes below would read past the end.
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer tok_1"}));
    EXPECT_EQ(headers[1], c.org_header);
  }
  app_core::DesktopConfig signed_out;
  try {
    live_ws_headers(signed_out);
    ADD_FAILURE();
  } catch (const api_client::AuthError& e) {
    EXPECT_STREQ(e.what(), "Sign in to Tovren Desktop first");
  }
}

// The transcript's id wins when it is text; the number 5 is passed over for the reply's
// transcriptId. A reply without a transcript member is itself taken as the transcript, which is
// how "tr_c" is found.
TEST(LiveStartReply, CloudIdFromTranscriptThenReply) {
  struct Case {
    Json reply;
    std::optional<std::string> id;
  } cases[] = {
      {Json{{"transcript", {{"id", "tr_a"}}}, {"transcriptId", "tr_b"}}, "tr_a"},
      {Json{{"transcript", {{"id", 5}}}, {"transcriptId", "tr_b"}}, "tr_b"},
      {Json{{"id", "tr_c"}}, "tr_c"},
      {Json{{"transcript", nullptr}}, std::nullopt},
      {Json{{"ok", true}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Json t = api_client::transcript_member_or_whole(c.reply);
    EXPECT_EQ(live_start_cloud_id(c.reply, t), c.id) << c.reply.dump();
  }
}

}  // namespace
}  // namespace tovren::meeting_flow
