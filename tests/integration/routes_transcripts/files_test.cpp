// The export download and the meeting audio passed through from the cloud, with their headers, byte
// ranges, safe file names and failure replies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fixture.h"
#include "base/text.h"
#include "local_api/transcript_routes_files.h"

namespace tovren::test {
namespace {

// Sends `request` on a fresh loopback connection and returns every byte the server sends until it closes
// (or 20 s pass).
std::string exchange_until_close(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

TEST_F(TranscriptRoutes, ExportOffersTheCloudFileUnderASafeName) {
  sign_in();
  cloud.add_transcript(Json{{"id", "tr_1"}, {"title", "Planning"}, {"text", "Hello"}});
  struct Case {
    std::string query;
    std::string cloud_target;
    std::string disposition;
  } cases[] = {
      {"", "/api/transcripts/tr_1/export?format=txt", "attachment; filename=\"transcript-tr_1.txt\""},
      {"?format=md", "/api/transcripts/tr_1/export?format=md", "attachment; filename=\"transcript-tr_1.md\""},
      {"?format=", "/api/transcripts/tr_1/export?format=", "attachment; filename=\"transcript-tr_1.\""},
      // Nothing in the name can close the quotes or lead the file into another folder.
      {"?format=a%22%3B%20x%3D..%2F..%2Fb", "/api/transcripts/tr_1/export?format=a%22%3B%20x%3D..%2F..%2Fb",
       "attachment; filename=\"transcript-tr_1.a___x_.._.._b\""},
      {"?format=%C3%A9", "/api/transcripts/tr_1/export?format=%C3%A9", "attachment; filename=\"transcript-tr_1._\""},
  };
  for (const auto& c : cases) {
    cloud.clear_requests();
    const LocalReply a = get("/local-api/transcripts/tr_1/export" + c.query, TokenIn::Query);
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.body, "# Planning\n\nHello\n");
    EXPECT_EQ(a.header("Content-Type").value_or(""), "text/markdown; charset=utf-8");
    EXPECT_EQ(a.header("Content-Disposition").value_or(""), c.disposition) << c.query;
    const auto sent = cloud.requests_to("GET", "/api/transcripts/*/export");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, c.cloud_target);
  }

  // No content type from the cloud: plain text; a control character in the name: no reply can be formed.
  cloud.inject("GET", "/api/transcripts/*/export", canned(200, "raw", ""));
  LocalReply a = get("/local-api/transcripts/tr_1/export?format=srt");
  EXPECT_EQ(a.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(a.body, "raw");
  a = get("/local-api/transcripts/tr_1/export?format=t%0Ax");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
}

TEST_F(TranscriptRoutes, ExportDispositionNames) {
  struct Case {
    std::string id, format;
    std::optional<std::string> name;
  } cases[] = {
      {"tr_1", "txt", "transcript-tr_1.txt"},
      {"a/b\\c", "md", "transcript-a_b_c.md"},
      {"tr\"1", "t\tx", std::nullopt},
      {"tr\x7f", "txt", std::nullopt},
      {"caf\xc3\xa9", "txt", "transcript-caf_.txt"},
  };
  for (const auto& c : cases) {
    const auto got = local_api::export_disposition(c.id, c.format);
    if (!c.name) {
      EXPECT_FALSE(got) << c.id;
    } else {
      EXPECT_EQ(got.value_or(""), "attachment; filename=\"" + *c.name + "\"") << c.id;
    }
  }
}

TEST_F(TranscriptRoutes, ExportOfTheRecordingMeetingWaitsForItsCloudId) {
  sign_in();
  cloud.add_transcript(Json{{"id", "tr_live_1"}, {"title", "Standup"}});
  record_meeting("mtg_0123456789ab", std::nullopt);
  LocalReply a = get("/local-api/transcripts/mtg_0123456789ab/export");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json(), Json({{"error", "Meeting transcript is not yet synced"}}));
  EXPECT_TRUE(cloud.requests().empty());

  state->runtime_state.with(
      [](app_core::RuntimeState& rs) { rs.active_meeting->meta.remote_transcript_id = "tr_live_1"; });
  a = get("/local-api/transcripts/mtg_0123456789ab/export?format=md");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Disposition").value_or(""), "attachment; filename=\"transcript-tr_live_1.md\"");
}

TEST_F(TranscriptRoutes, ExportFailures) {
  EXPECT_EQ(get("/local-api/transcripts/tr_1/export").json(), Json({{"error", "Sign in to Tovren Desktop first"}}));
  sign_in();
  LocalReply a = get("/local-api/transcripts/tr_none/export");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.json(), Json({{"error", "Meeting not found"}}));
  cloud.inject("GET", "/api/transcripts/*/export", canned(404, "<html>gone</html>", "text/html"));
  EXPECT_EQ(get("/local-api/transcripts/tr_1/export").json(), Json({{"error", "Cloud server error (HTTP 404)"}}));
  cloud.inject("GET", "/api/transcripts/*/export", cut_short(canned(200, std::string(4000, 'x'))));
  a = get("/local-api/transcripts/tr_1/export");
  EXPECT_EQ(a.status, 502);
  // Said in words: the HTTP library's text ("transfer closed with ... bytes remaining") is for the log.
  EXPECT_EQ(a.json(), Json({{"error", "The export could not be downloaded: the connection was cut. Try again."}}));
  state->config.lock()->server_url = std::string(kDeadServer);
  EXPECT_EQ(get("/local-api/transcripts/tr_1/export").json(),
            Json({{"error", "The export could not be downloaded: Tovren Cloud could not be reached. Try again."}}));
}

TEST_F(TranscriptRoutes, AudioPassesRangesThrough) {
  sign_in();
  cloud.add_transcript(Json{{"id", "tr_1"}});
  LocalReply whole = get("/local-api/transcripts/tr_1/audio", TokenIn::Query);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type").value_or(""), "audio/wav");
  EXPECT_EQ(whole.header("Accept-Ranges").value_or(""), "bytes");
  EXPECT_FALSE(whole.header("Content-Range"));
  ASSERT_EQ(whole.body.size(), 108u);
  EXPECT_EQ(whole.body.substr(0, 4), "RIFF");
  EXPECT_FALSE(cloud.requests_to("GET", "/api/transcripts/tr_1/audio").at(0).header("Range"));

  struct Case {
    std::string range;
    std::string content_range;
    std::size_t first, length;
  } cases[] = {{"bytes=0-", "bytes 0-107/108", 0, 108}, {"bytes=8-11", "bytes 8-11/108", 8, 4}};
  for (const auto& c : cases) {
    cloud.clear_requests();
    const LocalReply a = call(Call{"GET", "/local-api/transcripts/tr_1/audio", std::nullopt, TokenIn::Query, {{"Range", c.range}}});
    EXPECT_EQ(a.status, 206) << c.range;
    EXPECT_EQ(a.header("Content-Range").value_or(""), c.content_range);
    EXPECT_EQ(a.body, whole.body.substr(c.first, c.length));
    EXPECT_EQ(cloud.requests_to("GET", "/api/transcripts/tr_1/audio").at(0).header("Range").value_or(""), c.range);
  }

  // Headers the cloud sends that are not plain text are dropped; no content type means MPEG audio.
  cloud.inject("GET", "/api/transcripts/*/audio",
               with_header(canned(200, std::string("\x00\xff\x10", 3), ""), "Content-Range", "bytes 0-2/3\xc3\xa9"));
  const LocalReply a = get("/local-api/transcripts/tr_1/audio");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type").value_or(""), "audio/mpeg");
  EXPECT_FALSE(a.header("Content-Range"));
  EXPECT_EQ(a.body, std::string("\x00\xff\x10", 3));
}

TEST_F(TranscriptRoutes, AudioFailures) {
  EXPECT_EQ(get("/local-api/transcripts/tr_1/audio").json(), Json({{"error", "Sign in to Tovren Desktop first"}}));
  sign_in();
  // The cloud's own word on why, as for every refused call.
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {{403, R"({"error":"Audio is not kept for this meeting"})", "Audio is not kept for this meeting"},
               {416, "", "Cloud server error (HTTP 416)"},
               {500, "<html>x</html>", "Cloud server error (HTTP 500)"}};
  for (const auto& c : cases) {
    cloud.inject("GET", "/api/transcripts/*/audio", canned(c.status, c.body));
    const LocalReply a = get("/local-api/transcripts/tr_1/audio");
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.json(), Json({{"error", c.error}}));
  }
  cloud.inject("GET", "/api/transcripts/*/audio", cut_short(canned(200, std::string(4000, 'x'), "audio/wav")));
  EXPECT_EQ(get("/local-api/transcripts/tr_1/audio").json(),
            Json({{"error", "The recording could not be loaded: the connection was cut. Try again."}}));
  state->config.lock()->server_url = std::string(kDeadServer);
  EXPECT_EQ(get("/local-api/transcripts/tr_1/audio").json(),
            Json({{"error", "The recording could not be loaded: Tovren Cloud could not be reached. Try again."}}));
}


// Files too big to be answered whole are passed on as they arrive. One that breaks off on the cloud's side
// must break off for the page too, whatever the cloud's framing, so the page cannot save it as whole; one
// that arrives whole reaches the page byte for byte.
class LargeFiles : public TranscriptRoutes {
 protected:
  static constexpr std::size_t kBig = 5u * 1024 * 1024, kCut = 3u * 1024 * 1024;

  void SetUp() override {
    TranscriptRoutes::SetUp();
    sign_in();
    cloud.add_transcript(Json{{"id", "tr_1"}, {"title", "Planning"}, {"text", "Hello"}});
    body.resize(kBig);
    for (std::size_t i = 0; i < kBig; ++i) body[i] = static_cast<char>((i * 7 + i / 4093) % 251);
  }
  api_client::HttpReply fetch_file(const std::string& route) {
    api_client::CloudRequest req;
    req.url = local_url("/local-api/transcripts/tr_1/" + route);
    req.set_header("x-tovren-desktop-token", state->ui_token);
    return run(pages->send(std::move(req)));
  }
  std::string body;
};

TEST_F(LargeFiles, ACutReplyBreaksOffForThePageAndAWholeOneArrivesByteForByte) {
  for (const std::string route : {"export", "audio"}) {
    for (const std::string framing : {"", "close", "chunked", "gzip"}) {
      for (const bool cut : {true, false}) {
        SCOPED_TRACE(route + " framing=" + framing + (cut ? " cut" : " whole"));
        Fault f = canned(200, body, "application/octet-stream");
        f.framing = framing;
        if (cut) f.cut_at = kCut;
        cloud.inject("GET", "/api/transcripts/*/" + route, f);
        const api_client::HttpReply r = fetch_file(route);
        if (cut) {
          // Broken off while passed on; or, when a reset took the bytes still on their way, before the
          // reply started (a 502).
          EXPECT_TRUE(r.status == 502 || (r.status == 200 && r.body_error.has_value())) << r.status;
          EXPECT_LT(r.body.size(), kBig);
        } else {
          EXPECT_EQ(r.status, 200);
          EXPECT_FALSE(r.body_error.has_value()) << r.body_error.value_or("");
          EXPECT_TRUE(r.body == body) << r.body.size();
        }
      }
    }
  }
}

TEST_F(LargeFiles, AnOldClientGetsTheBytesAloneEndedByTheClose) {
  // A client of the first version of HTTP reads no chunks: it would store their framing in the file.
  for (const std::string framing : {"", "close", "chunked", "gzip"}) {
    SCOPED_TRACE("framing=" + framing);
    Fault f = canned(200, body, "application/octet-stream");
    f.framing = framing;
    cloud.inject("GET", "/api/transcripts/*/export", f);
    const std::string got = exchange_until_close(
        port, "GET /local-api/transcripts/tr_1/export?token=" + state->ui_token + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    const auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got.substr(0, 200);
    const std::string head = text::ascii_lower(got.substr(0, end));
    EXPECT_EQ(head.rfind("http/1.1 200 ", 0), 0u) << head;
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
    EXPECT_TRUE(got.compare(end + 4, std::string::npos, body) == 0) << got.size() - end - 4;
  }
}

TEST_F(LargeFiles, ACloudThatStallsEndsTheReplyWithinTheIdleLimit) {
  auto settings = api_client::default_http_settings();
  settings.stream_idle_timeout = std::chrono::seconds(2);
  state->http_clients = api_client::build_http_clients(settings);
  Fault f = canned(200, body, "application/octet-stream");
  f.cut_at = kCut;
  f.stall = true;
  cloud.inject("GET", "/api/transcripts/*/export", f);
  const auto t0 = std::chrono::steady_clock::now();
  const api_client::HttpReply r = fetch_file("export");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.body_error.has_value());
  EXPECT_LT(r.body.size(), kBig);
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(10));
}


TEST_F(LargeFiles, APageThatPausesPastTheIdleLimitStillGetsTheWholeFile) {
  // A transfer held back by a page that stopped reading is not a cloud that stalled.
  auto settings = api_client::default_http_settings();
  settings.stream_idle_timeout = std::chrono::seconds(2);
  state->http_clients = api_client::build_http_clients(settings);
  // Far more than the buffers on the way hold, so that the cloud's transfer must wait for the page.
  std::string large;
  for (int i = 0; i < 12; ++i) large += body;
  cloud.inject("GET", "/api/transcripts/*/export", canned(200, large, "application/octet-stream"));
  api_client::CloudRequest req;
  req.url = local_url("/local-api/transcripts/tr_1/export");
  req.set_header("x-tovren-desktop-token", state->ui_token);
  const auto got = run([&]() -> boost::asio::awaitable<std::string> {
    api_client::StreamedReply reply = co_await pages->send_streamed(std::move(req));
    std::string all;
    bool paused = false;
    while (auto piece = co_await reply.body->next()) {
      all += *piece;
      if (!paused && all.size() >= kCut) {
        paused = true;
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::seconds(5));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
    }
    co_return all;
  }());
  EXPECT_TRUE(got == large) << got.size();
}

TEST_F(LargeFiles, AfterAPausePastBothLimitsACloudThatStopsSendingIsCutByTheIdleLimit) {
  // The cloud's limits shortened: a reply read at once would be cut at 20 s, a cloud silent for 5 s ends.
  auto settings = api_client::default_http_settings();
  settings.total_timeout = std::chrono::seconds(20);
  settings.stream_idle_timeout = std::chrono::seconds(5);
  state->http_clients = api_client::build_http_clients(settings);
  std::string large;
  for (int i = 0; i < 12; ++i) large += body;
  const std::size_t sent = 8 * kBig;  // then the cloud holds the connection and sends nothing more
  Fault f = canned(200, large, "application/octet-stream");
  f.cut_at = sent;
  f.stall = true;
  cloud.inject("GET", "/api/transcripts/*/export", f);
  api_client::CloudRequest req;
  req.url = local_url("/local-api/transcripts/tr_1/export");
  req.set_header("x-tovren-desktop-token", state->ui_token);
  struct Seen {
    std::string got;
    std::optional<std::string> error;
    std::chrono::steady_clock::duration silent{};  // from the last byte to the cut
  };
  const Seen seen = run([&]() -> boost::asio::awaitable<Seen> {
    api_client::StreamedReply reply = co_await pages->send_streamed(std::move(req));
    Seen s;
    auto last = std::chrono::steady_clock::now();
    bool paused = false;
    try {
      while (auto piece = co_await reply.body->next()) {
        s.got += *piece;
        last = std::chrono::steady_clock::now();
        if (!paused && s.got.size() >= kCut) {
          paused = true;
          boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::seconds(25));
          co_await t.async_wait(boost::asio::use_awaitable);
        }
      }
    } catch (const std::exception& e) {
      s.error = e.what();
    }
    s.silent = std::chrono::steady_clock::now() - last;
    co_return s;
  }());
  // Everything the cloud sent came through the pause; its silence afterwards is what ended the reply.
  EXPECT_TRUE(seen.error.has_value());
  EXPECT_EQ(seen.got.size(), sent);
  EXPECT_TRUE(seen.got == large.substr(0, sent));
  // The page hears the last bytes some time after the program took them from the cloud (long after, on
  // a loaded machine), so only the end is bounded here: all bytes came first, then the cut.
  EXPECT_LT(seen.silent, std::chrono::seconds(15));
}

// Whether the reply read so far is complete as its framing says (its whole length, or the last chunk);
// `whole_file` says whether it is also a file (a success status).
bool reply_complete(const std::string& raw, bool* whole_file = nullptr) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = text::ascii_lower(raw.substr(0, end));
  const std::size_t body = raw.size() - end - 4;
  bool complete = false;
  if (const auto p = head.find("\r\ncontent-length: "); p != std::string::npos) {
    complete = std::stoull(head.substr(p + 18)) == body;
  } else if (head.find("transfer-encoding: chunked") != std::string::npos) {
    complete = raw.ends_with("\r\n0\r\n\r\n");
  }
  if (whole_file) *whole_file = complete && (head.rfind("http/1.1 200 ", 0) == 0 || head.rfind("http/1.1 206 ", 0) == 0);
  return complete;
}

// A page's request on a raw socket: every byte of the reply until it is complete, the server closes or the
// page leaves (`leave_after`).
struct PageRead {
  std::string raw;
  bool ended = false;  // complete, or closed by the server
  std::chrono::steady_clock::duration took{};
};
PageRead read_as_page(std::uint16_t port, const std::string& request, std::chrono::milliseconds leave_after) {
  PageRead out;
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[65536];
    while (std::chrono::steady_clock::now() - t0 < leave_after) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) out.raw.append(buf, static_cast<std::size_t>(n));
      if (n <= 0 || reply_complete(out.raw)) {
        out.ended = true;
        break;
      }
    }
  }
  ::close(fd);
  out.took = std::chrono::steady_clock::now() - t0;
  return out;
}

// Whether a reply read until its end could be taken for a whole file: a success status and a body that
// ends as its framing says.
bool could_pass_for_whole(const std::string& raw) {
  bool whole = false;
  reply_complete(raw, &whole);
  return whole;
}

// A cloud that sends the head and then a byte every 2 s, from the start (the route is still reading the
// start of the file) or after the first 2 MiB (the route has answered and passes the file on).
class TricklingCloud : public LargeFiles {
 protected:
  struct Row {
    std::string id, route;
    std::optional<std::size_t> fast_first;
  };
  static inline const Row kRows[] = {
      {"tr_ea", "export", std::nullopt},
      {"tr_eb", "export", 2u * 1024 * 1024},
      {"tr_aa", "audio", std::nullopt},
      {"tr_ab", "audio", 2u * 1024 * 1024},
  };
  void SetUp() override {
    LargeFiles::SetUp();
    for (const auto& r : kRows) {
      Fault f = canned(200, body, "application/octet-stream");
      f.cut_at = r.fast_first;
      f.trickle = std::chrono::seconds(2);
      cloud.inject("GET", "/api/transcripts/" + r.id + "/" + r.route, f);
    }
  }
  std::string request_for(const Row& r) const {
    return "GET /local-api/transcripts/" + r.id + "/" + r.route + "?token=" + state->ui_token +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  // Every row read at once by a page that waits up to `limit`.
  std::vector<PageRead> read_all(std::chrono::milliseconds limit) {
    std::vector<std::future<PageRead>> reads;
    for (const auto& r : kRows)
      reads.push_back(std::async(std::launch::async, read_as_page, port, request_for(r), limit));
    std::vector<PageRead> out;
    for (auto& f : reads) out.push_back(f.get());
    return out;
  }
};

TEST_F(TricklingCloud, AWaitingPageGetsAnEndItCannotTakeForTheWholeFile) {
  // The floor's window shortened from the program's 30 s, so the test takes seconds.
  auto settings = api_client::default_http_settings();
  settings.stream_floor = api_client::HttpClientSettings::StreamFloor{1024, std::chrono::seconds(3)};
  state->http_clients = api_client::build_http_clients(settings);
  const auto reads = read_all(std::chrono::seconds(150));
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(kRows[i].id);
    EXPECT_TRUE(reads[i].ended);
    EXPECT_FALSE(could_pass_for_whole(reads[i].raw)) << reads[i].raw.substr(0, 300);
    // One window for a trickle from the start, at most two after a fast start, and the poll's second.
    EXPECT_LT(reads[i].took, std::chrono::seconds(12))
        << std::chrono::duration_cast<std::chrono::milliseconds>(reads[i].took).count() << " ms";
  }
  EXPECT_TRUE(eventually([&] { return cloud.open_trickles() == 0; }, std::chrono::seconds(10)));
}

TEST_F(TricklingCloud, AtTheProgramsOwnFloorAWaitingPageHearsTheEndWithinTwoAndAHalfMinutes) {
  const auto reads = read_all(std::chrono::seconds(150));
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(kRows[i].id);
    EXPECT_TRUE(reads[i].ended);
    EXPECT_FALSE(could_pass_for_whole(reads[i].raw)) << reads[i].raw.substr(0, 300);
  }
}

TEST_F(TricklingCloud, APageThatLeavesEndsTheCloudTransferWithinSeconds) {
  // The program's own floor (30 s): what ends the transfers first here is the pages' leaving.
  const auto reads = read_all(std::chrono::seconds(5));
  const auto left = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(kRows[i].id);
    EXPECT_FALSE(reads[i].ended);
    // The route had answered only where the start came fast.
    EXPECT_EQ(reads[i].raw.empty(), !kRows[i].fast_first.has_value()) << reads[i].raw.size();
  }
  EXPECT_TRUE(eventually([&] { return cloud.open_trickles() == 0; }, std::chrono::seconds(60)))
      << cloud.open_trickles() << " still sending";
  const auto took = std::chrono::steady_clock::now() - left;
  // Each cloud connection notices the close at its next byte or the one after.
  EXPECT_LT(took, std::chrono::seconds(15)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

}  // namespace
}  // namespace tovren::test
