#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <memory>
#include <vector>

#include "client.h"
#include "fixture.h"
#include "local_api/conventions.h"
#include "ui/local_server.h"
#include "ui/pages.h"
#include "ui/router_table.h"
#include "support/runtime_end.h"

namespace tovren::test {
namespace {

using namespace std::chrono_literals;
using ui::BodyKind;
using ui::LocalRequest;
using ui::HttpResponse;
using Task = boost::asio::awaitable<HttpResponse>;

// Handlers that behave as the real ones must: the token first, then the work.
Task config_like(app_core::AppStatePtr state, LocalRequest& req) {
  if (!local_api::check_local_token(*state, req.headers, std::nullopt)) co_return HttpResponse::empty(403);
  co_return local_api::json_ok(Json{{"seen", local_api::body_text(local_api::request_json(req), "name").value_or("")}});
}

Task query_token_route(app_core::AppStatePtr state, LocalRequest& req) {
  const auto q = local_api::LocalApiQuery::from(req);
  std::optional<std::string_view> t;
  if (q.token) t = *q.token;
  if (!local_api::check_local_token(*state, req.headers, t)) co_return HttpResponse::empty(403);
  co_return local_api::json_ok(Json{{"id", req.path_params.empty() ? "" : req.path_params[0]}});
}

std::atomic<std::uint64_t> g_upload_size{0};

// The import route's shape: the token from the head, then the body read piece by piece.
Task upload_like(app_core::AppStatePtr state, LocalRequest& req) {
  if (!local_api::check_local_token(*state, req.headers, std::nullopt)) co_return HttpResponse::empty(403);
  std::uint64_t got = 0;
  try {
    while (auto piece = co_await req.body_stream->next()) got += piece->size();
  } catch (const ui::BodyTooLarge&) {
    co_return HttpResponse::empty(413);
  }
  g_upload_size = got;
  co_return local_api::json_ok(Json{{"gone", req.client->gone.load()}});
}

// Failures a handler may let escape: an error with a long spread-out text, and something that is not an
// exception class at all.
Task throws_long_error(app_core::AppStatePtr, LocalRequest&) {
  std::string text = "Disk   said:\n\n";
  for (int i = 0; i < 60; ++i) text += "no space left ";
  throw Error(text);
  co_return HttpResponse::empty(200);
}
Task throws_non_exception(app_core::AppStatePtr, LocalRequest&) {
  throw 42;
  co_return HttpResponse::empty(200);
}

// The token with its last character written as a percent escape: the query is form-decoded first.
std::string percent_encode_last(const std::string& t) {
  static const char* hex = "0123456789ABCDEF";
  const auto c = static_cast<unsigned char>(t.back());
  return t.substr(0, t.size() - 1) + "%" + hex[c >> 4] + hex[c & 15];
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = make_server_state();
    ui::Router r;
    ui::add_local_route(r, state, "handle_app_page", BodyKind::Ignored, &ui::handle_app_page);
    ui::add_local_route(r, state, "handle_pill_page", BodyKind::Ignored, &ui::handle_pill_page);
    ui::add_local_route(r, state, "handle_events_stream", BodyKind::Ignored, ui::make_events_stream_handler(200ms));
    ui::add_local_route(r, state, "handle_config_patch", BodyKind::Json, &config_like);
    ui::add_local_route(r, state, "handle_list_transcripts", BodyKind::Ignored, &query_token_route);
    ui::add_local_route(r, state, "handle_spool_audio", BodyKind::Ignored, &query_token_route);
    ui::add_local_route(r, state, "handle_patch_transcript", BodyKind::Json, &config_like);
    ui::add_local_route(r, state, "handle_upload_file", BodyKind::Stream, &upload_like);
    ui::add_local_route(r, state, "handle_glossary_add", BodyKind::Ignored, &throws_long_error);
    ui::add_local_route(r, state, "handle_open_web", BodyKind::Ignored, &throws_non_exception);
    port = ui::serve_router(*state->runtime, std::make_shared<const ui::Router>(std::move(r)), state->ui_token);
    tok = state->ui_token;
  }
  void TearDown() override { end_runtime(state->runtime); }

  std::map<std::string, std::string> with_token(std::string t) { return {{"X-Tovren-Desktop-Token", std::move(t)}}; }

  app_core::AppStatePtr state;
  std::uint16_t port = 0;
  std::string tok;
};

TEST_F(ServerTest, TokenRulesPerRoute) {
  std::string last = tok;
  last.back() = last.back() == '0' ? '1' : '0';
  std::string first = tok;
  first.front() = first.front() == '0' ? '1' : '0';
  const std::string json = R"({"name":"x"})";
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    std::optional<std::string> header;
    int status;
  };
  const std::vector<Case> cases = {
      {"page, query token", "GET", "/app?token=" + tok, std::nullopt, 200},
      {"page, header only", "GET", "/app", tok, 403},
      {"page, no token", "GET", "/pill", std::nullopt, 403},
      {"page, last digit differs", "GET", "/pill?token=" + last, std::nullopt, 403},
      {"page, first digit differs", "GET", "/pill?token=" + first, std::nullopt, 403},
      {"page, token one short", "GET", "/app?token=" + tok.substr(1), std::nullopt, 403},
      {"page, percent-encoded token", "GET", "/app?token=" + percent_encode_last(tok), std::nullopt, 200},
      {"header route, header", "POST", "/local-api/config", tok, 200},
      {"header route, query only", "POST", "/local-api/config?token=" + tok, std::nullopt, 403},
      {"header route, wrong header", "POST", "/local-api/config?token=" + tok, std::string("nope"), 403},
      {"header route, non-ASCII header", "POST", "/local-api/config", tok + "\xC3\xA9", 403},
      {"header route, long header", "POST", "/local-api/config", tok + "0", 403},
      {"query route, query only", "GET", "/local-api/transcripts?token=" + tok, std::nullopt, 200},
      {"query route, wrong header, right query", "GET", "/local-api/transcripts?token=" + tok, std::string("bad"), 200},
      {"query route, non-ASCII header, right query", "GET", "/local-api/transcripts?token=" + tok, tok + "\xC3\xA9", 200},
      {"query route, wrong both", "GET", "/local-api/transcripts?token=" + last, std::string("bad"), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> h;
    if (c.header) h["X-Tovren-Desktop-Token"] = *c.header;
    std::string body;
    if (c.method == "POST") {
      h["Content-Type"] = "application/json";
      body = json;
    }
    const Reply r = http(port, c.method, c.target, h, body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "");
    }
  }
  const Reply page = http(port, "GET", "/app?token=" + tok);
  EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("\"" + tok + "\""), std::string::npos);
  EXPECT_EQ(page.body.find(ui::kUiTokenPlaceholder), std::string::npos);
}

TEST_F(ServerTest, BodyRefusalsComeBeforeTheTokenCheck) {
  std::string deep(600, '[');
  deep += std::string(600, ']');
  struct Case {
    const char* what;
    std::string content_type;
    std::string body;
    bool good_token;
    int status;
  };
  const std::vector<Case> cases = {
      {"text/plain, bad token", "text/plain", R"({"name":"x"})", false, 415},
      {"no content type, bad token", "", R"({"name":"x"})", false, 415},
      {"3 MiB, bad token", "application/json", std::string(3 * 1024 * 1024, ' '), false, 413},
      {"invalid JSON, bad token", "application/json", "{nope", false, 400},
      {"empty body, bad token", "application/json", "", false, 400},
      {"nested 600 deep, bad token", "application/json", deep, false, 400},
      {"JSON, bad token", "application/json; charset=utf-8", R"({"name":"x"})", false, 403},
      {"json suffix, bad token", "application/merge-patch+json", "[]", false, 403},
      {"JSON, good token", "application/json", R"({"name":"x"})", true, 200},
      {"not an object, good token", "application/json", "42", true, 200},
      {"name of wrong kind, good token", "application/json", R"({"name":5})", true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = with_token(c.good_token ? tok : "bad");
    if (!c.content_type.empty()) h["Content-Type"] = c.content_type;
    const Reply r = http(port, "POST", "/local-api/config", h, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "");
    }
  }
  const Reply ok = http(port, "POST", "/local-api/config", {{"X-Tovren-Desktop-Token", tok}, {"Content-Type", "application/json"}},
                        R"({"name":"Ada"})");
  EXPECT_EQ(ok.body, R"({"ok":true,"seen":"Ada"})");
  EXPECT_EQ(ok.headers.at("content-type"), "application/json");
  // A query record key given twice is refused before the handler, whatever the token.
  EXPECT_EQ(http(port, "GET", "/local-api/transcripts?token=" + tok + "&token=" + tok).status, 400);
  EXPECT_EQ(http(port, "GET", "/local-api/transcripts?token=" + tok + "&other=1&other=2").status, 200);
}

TEST_F(ServerTest, UnknownPathsOtherMethodsHeadAndKeepAlive) {
  Conn c(port);
  struct Case {
    std::string method;
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/nope", 404},
      {"GET", "/local-api/config", 405},
      {"POST", "/app?token=" + tok, 405},
      {"GET", "/local/meeting/stop", 404},
      {"GET", "/local/transcripts/t1", 405},
      {"GET", "/app/", 404},
      {"GET", "/app?token=" + tok, 200},
  };
  // All on one connection: every reply leaves it open for the next request.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    c.send(request_text(k.method, k.target));
    const Reply r = c.read_reply();
    EXPECT_EQ(r.status, k.status);
    if (k.status != 200) {
      EXPECT_EQ(r.body, "");
    }
    EXPECT_FALSE(r.closed);
  }
  const std::size_t page_size = ui::app_page_html(tok).size();
  c.send(request_text("HEAD", "/app?token=" + tok));
  const Reply head = c.read_reply(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.at("content-length"), std::to_string(page_size));
  // Nothing follows the head: the next reply on the connection starts right away.
  c.send(request_text("GET", "/nope"));
  EXPECT_EQ(c.read_reply().status, 404);
  const Reply patch = http(port, "PATCH", "/local/transcripts/t1",
                           {{"X-Tovren-Desktop-Token", tok}, {"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(patch.status, 200);
}

TEST_F(ServerTest, RepliesAreFramedForPipelinedRequestsAndClose) {
  // Three requests in one send: each reply carries its exact length, so they split cleanly, and the
  // one that asked to close gets "Connection: close" and the connection ends after it.
  Conn c(port);
  c.send(request_text("GET", "/local-api/spool/one/audio?token=" + tok) + request_text("GET", "/nope") +
         request_text("GET", "/local-api/spool/two/audio?token=" + tok, {{"Connection", "close"}}));
  const Reply first = c.read_reply();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"id":"one","ok":true})");
  EXPECT_EQ(first.headers.at("content-length"), std::to_string(first.body.size()));
  EXPECT_EQ(first.headers.count("connection"), 0u);
  const Reply missing = c.read_reply();
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.at("content-length"), "0");
  const Reply last = c.read_reply();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.body, R"({"id":"two","ok":true})");
  EXPECT_EQ(last.headers.at("connection"), "close");
  EXPECT_TRUE(c.closed_by_peer(2s));
  // What the peer sends after that is read and dropped for a short while only: then the server lets go
  // and further sends fail.
  const auto t0 = std::chrono::steady_clock::now();
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() - t0 < 8s) {
    refused = c.send_until_closed("more") != 4;
    std::this_thread::sleep_for(50ms);
  }
  const auto lingered = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(refused);
  EXPECT_GT(lingered, 1s);
  EXPECT_LT(lingered, 5s);
}

TEST_F(ServerTest, PipelinedRequestsWithoutTheTokenAreAllAnsweredWhileOthersQueueTheirs) {
  // Such requests take turns a few at a time: every queued one gets its turn, and a connection that ends
  // with requests still unread gives its turn back for the next round.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < 8; ++i) {
      conns.push_back(std::make_unique<Conn>(port));
      std::string burst;
      for (int j = 0; j < 5; ++j) burst += request_text("GET", "/nope");
      conns.back()->send(burst);
    }
    // One more leaves with its requests queued.
    {
      Conn gone(port);
      gone.send(request_text("GET", "/nope") + request_text("GET", "/nope") + request_text("GET", "/nope"));
    }
    for (auto& c : conns)
      for (int j = 0; j < 5; ++j) EXPECT_EQ(c->read_reply(false, 5s).status, 404) << "round " << round;
  }
}

TEST_F(ServerTest, PathIdsAreSplitBeforeDecoding) {
  const Reply r = http(port, "GET", "/local-api/spool/a%2Fb%20c/audio?token=" + tok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":"a/b c","ok":true})");
  EXPECT_EQ(http(port, "GET", "/local-api/spool/a/b/audio?token=" + tok).status, 404);
  EXPECT_EQ(http(port, "GET", "/local-api/spool/%zz/audio?token=" + tok).status, 400);
}

TEST_F(ServerTest, UploadIsRefusedBeforeItsBodyAndReadByItsHandlerWhenAllowed) {
  g_upload_size = 0;
  {
    // A bad token with a huge declared body: the 403 comes before the body is read, and the connection
    // closes since the unread body cannot be skipped.
    Conn c(port);
    c.send("POST /local-api/upload-file HTTP/1.1\r\nHost: x\r\nX-Tovren-Desktop-Token: bad\r\n"
           "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 536870000\r\n\r\n");
    const Reply r = c.read_reply(false, 5s);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(c.closed_by_peer(5s));
    EXPECT_EQ(g_upload_size, 0u);
  }
  {
    const std::size_t size = 100u * 1024 * 1024;
    Conn c(port);
    c.send("POST /local-api/upload-file HTTP/1.1\r\nHost: x\r\nX-Tovren-Desktop-Token: " + tok +
           "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    const std::string block(1024 * 1024, 'z');
    for (std::size_t i = 0; i < size / block.size(); ++i) c.send(block);
    const Reply r = c.read_reply(false, 60s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"gone":false,"ok":true})");
    EXPECT_EQ(g_upload_size, size);
  }
  // A declared length over 512 MiB is refused outright.
  const Reply big = http(port, "POST", "/local-api/upload-file",
                         {{"X-Tovren-Desktop-Token", tok}, {"Content-Length", "536870913"}});
  EXPECT_EQ(big.status, 413);
  // The refusal says the limit, for the page to show.
  EXPECT_EQ(big.body, "Request body is too large (the limit is 512 MB)");
}

TEST_F(ServerTest, AcceptFailuresDoNotEndServing) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Use up every descriptor, then queue a connection the server cannot accept yet.
  std::vector<int> fillers;
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    const int fd = ::dup(0);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  std::optional<Conn> c;
  c.emplace(port);  // takes the one free descriptor; the server's accept now fails for lack of one
  c->send(request_text("GET", "/nope"));
  std::this_thread::sleep_for(200ms);
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(c->read_reply(false, 10s).status, 404);
  EXPECT_EQ(http(port, "GET", "/nope").status, 404);
}

TEST_F(ServerTest, AFailedHandlerGetsASummarised500AndAnEscapedFailureClosesTheConnection) {
  const Reply r = http(port, "POST", "/local-api/glossary");
  EXPECT_EQ(r.status, 500);
  const Json body = Json::parse(r.body);
  const std::string text = body.at("error").get<std::string>();
  EXPECT_EQ(text.substr(0, 30), "Disk said: no space left no sp");
  EXPECT_EQ(text.size(), 183u);
  EXPECT_EQ(text.substr(180), "...");

  // Nothing answers a failure the handler's guard cannot name, but the connection must not stay open.
  Conn c(port);
  c.send(request_text("POST", "/local-api/open-web"));
  EXPECT_TRUE(c.closed_by_peer(3s));
  EXPECT_EQ(http(port, "GET", "/nope").status, 404);
}

TEST_F(ServerTest, AHeadHasItsOwnDeadlineApartFromTheIdleTime) {
  Conn idle(port);     // sends nothing: a keep-alive connection waiting for its first request
  Conn partial(port);  // starts a head and stops
  partial.send("GET /local-api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tovren");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(partial.closed_by_peer(9s));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(waited, 3s);
  EXPECT_LT(waited, 8s);
  EXPECT_FALSE(idle.closed_by_peer(100ms));
  idle.send(request_text("GET", "/nope"));
  EXPECT_EQ(idle.read_reply().status, 404);
}

TEST_F(ServerTest, EventStreamSendsOnlyNewEventsAndKeepsAlive) {
  Conn a(port);
  a.send(request_text("GET", "/local-api/events?token=" + tok));
  const Reply head = a.read_reply(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.at("content-type"), "text/event-stream");
  EXPECT_EQ(head.headers.at("cache-control"), "no-cache");
  ASSERT_TRUE([&] {
    for (int i = 0; i < 100 && state->ui_events->subscriber_count() < 1; ++i) std::this_thread::sleep_for(10ms);
    return state->ui_events->subscriber_count() == 1;
  }());
  state->ui_events->send({"state", R"({"n":1})"});
  EXPECT_NE(a.read_until("data: {\"n\":1}\n\n", 2s).find("event: state\ndata: {\"n\":1}\n\n"), std::string::npos);

  // A stream opened after that event gets nothing old, only what is sent later.
  Conn b(port);
  b.send(request_text("GET", "/local-api/events", {{"X-Tovren-Desktop-Token", tok}}));
  EXPECT_EQ(b.read_reply(true).status, 200);
  for (int i = 0; i < 100 && state->ui_events->subscriber_count() < 2; ++i) std::this_thread::sleep_for(10ms);
  state->ui_events->send({"levels", R"({"n":2})"});
  const std::string got_b = b.read_until("{\"n\":2}\n\n", 2s);
  EXPECT_EQ(got_b.find("\"n\":1"), std::string::npos);
  EXPECT_NE(got_b.find("event: levels\ndata: {\"n\":2}\n\n"), std::string::npos);
  EXPECT_NE(a.read_until("{\"n\":2}\n\n", 2s).find("{\"n\":2}"), std::string::npos);

  // Silence: a comment frame arrives after the keep-alive interval.
  Conn c(port);
  c.send(request_text("GET", "/local-api/events?token=" + tok));
  EXPECT_EQ(c.read_reply(true).status, 200);
  const auto t0 = std::chrono::steady_clock::now();
  const std::string ka = c.read_until(":\n\n", 2s);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(ka.substr(0, 3), ":\n\n");
  EXPECT_GE(waited, 150ms);

  // A bus that closes ends every stream, and with it the connection: the event stream is sent until the
  // connection closes, as it has no whole body that a cut could shorten.
  state->ui_events->close();
  EXPECT_TRUE(a.closed_by_peer(2s));
}

TEST_F(ServerTest, AStreamWhosePageWentAwayIsDropped) {
  {
    Conn a(port);
    a.send(request_text("GET", "/local-api/events?token=" + tok));
    EXPECT_EQ(a.read_reply(true).status, 200);
    for (int i = 0; i < 100 && state->ui_events->subscriber_count() < 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(state->ui_events->subscriber_count(), 1u);
  }
  // The next keep-alive write fails and the stream lets go of its receiver.
  bool dropped = false;
  for (int i = 0; i < 300 && !dropped; ++i) {
    std::this_thread::sleep_for(10ms);
    dropped = state->ui_events->subscriber_count() == 0;
  }
  EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace tovren::test
