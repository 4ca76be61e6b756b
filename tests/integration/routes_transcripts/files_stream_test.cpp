// A long recording passed from a cloud in another process to a page that reads it slowly: it arrives
// whole at the page's pace while the program holds only a little of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>

#include "fixture.h"
#include "support/child_process.h"

namespace tovren::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTinyWav = 108;  // the fake cloud's audio starts with its tiny file

// The byte the fake cloud serves at `pos` of a long recording.
char pattern_at(std::size_t pos) { return static_cast<char>(pos % 251); }

std::size_t rss_bytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A page's audio element: one GET on a raw socket, its head parsed, the body read at a chosen pace.
class SlowPage {
 public:
  SlowPage(std::uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer, as a paced reader has: the sender must wait for it.
    int small = 256 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    while (head_.find("\r\n\r\n") == std::string::npos) {
      if (!fill(30s)) throw std::runtime_error("no reply head");
    }
    const auto end = head_.find("\r\n\r\n");
    body_start_ = head_.substr(end + 4);
    head_.resize(end + 2);
  }
  ~SlowPage() { ::close(fd_); }

  const std::string& head() const { return head_; }
  std::optional<std::string> header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const auto p = head_.find(key);
    if (p == std::string::npos) return std::nullopt;
    const auto e = head_.find("\r\n", p + key.size());
    return head_.substr(p + key.size(), e - p - key.size());
  }

  // Reads until `limit` body bytes are in (counting those read before), no faster than `rate` bytes a
  // second from now, checking each byte against the long recording's pattern from `first`. Returns the
  // bytes read in all; stops early at the end of the stream.
  std::size_t read_body(std::size_t limit, double rate, std::size_t first, const std::function<void()>& each_second) {
    const auto t0 = Clock::now();
    const std::size_t before = got_;
    auto next_tick = t0 + 1s;
    std::string piece = std::exchange(body_start_, std::string());
    for (;;) {
      for (char c : piece) {
        const std::size_t pos = first + got_;
        if (pos >= kTinyWav && c != pattern_at(pos)) ++wrong_;
        ++got_;
      }
      piece.clear();
      if (got_ >= limit || eof_) break;
      const double allowed = rate * std::chrono::duration<double>(Clock::now() - t0).count() + 65536.0;
      if (static_cast<double>(got_ - before) >= allowed) {
        std::this_thread::sleep_for(10ms);
      } else {
        char buf[65536];
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) break;
        const ssize_t n = ::recv(fd_, buf, std::min<std::size_t>(sizeof buf, limit - got_), 0);
        if (n <= 0) {
          eof_ = true;
        } else {
          piece.assign(buf, static_cast<std::size_t>(n));
        }
      }
      if (Clock::now() >= next_tick) {
        each_second();
        next_tick += 1s;
      }
    }
    return got_;
  }
  std::size_t wrong() const { return wrong_; }
  bool closed_within(std::chrono::milliseconds d) {
    const auto end = Clock::now() + d;
    char buf[65536];
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      got_ += static_cast<std::size_t>(n);
    }
    return false;
  }
  std::size_t got() const { return got_; }

 private:
  bool fill(std::chrono::milliseconds d) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(d.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    head_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string head_, body_start_;
  std::size_t got_ = 0, wrong_ = 0;
  bool eof_ = false;
};

class LongRecording : public TranscriptRoutes {
 protected:
  static constexpr std::size_t kSize = 100u * 1024 * 1024;

  // The cloud process starts before any thread of the test exists.
  static void SetUpTestSuite() {
    child_ = new ChildProcess(TOVREN_FAKE_CLOUD_EXE, {}, {}, std::filesystem::temp_directory_path() / "tovren-fake-cloud-stream.log");
    const auto line = child_->read_line(10s);
    if (line) base_url_ = Json::parse(*line).value("baseUrl", "");
  }
  static void TearDownTestSuite() {
    delete child_;
    child_ = nullptr;
  }

  void SetUp() override {
    TranscriptRoutes::SetUp();
    ASSERT_FALSE(base_url_.empty());
    control("POST", "/__fake/settings", Json{{"audioBytes", kSize}});
    control("POST", "/__fake/transcripts", Json{{"id", "tr_long"}, {"title", "All hands"}});
    control("DELETE", "/__fake/requests", Json::object());
    auto cfg = state->config.lock();
    cfg->server_url = base_url_;
    cfg->session_token = std::string(FakeCloud::kDefaultToken);
  }

  Json control(const std::string& method, const std::string& path, const Json& body) {
    api_client::CloudRequest req;
    req.method = method;
    req.url = base_url_ + path;
    if (method != "GET") {
      req.body = dump_compact(body);
      req.set_header("Content-Type", "application/json");
    }
    return Json::parse(run(pages->send(std::move(req))).body, nullptr, false);
  }

  std::string audio_request(const std::string& method, const std::string& extra = "") {
    return method + " /local-api/transcripts/tr_long/audio?token=" + state->ui_token +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
  }

  static inline ChildProcess* child_ = nullptr;
  static inline std::string base_url_;
};

TEST_F(LongRecording, ARangeAndAHeadGetTheCloudsAnswerWithoutTheWholeFile) {
  {
    SlowPage p(port, audio_request("GET", "Range: bytes=1000000-3999999\r\n"));
    EXPECT_NE(p.head().find(" 206 "), std::string::npos) << p.head();
    EXPECT_EQ(p.header("Content-Range").value_or(""), "bytes 1000000-3999999/" + std::to_string(kSize));
    EXPECT_EQ(p.header("Accept-Ranges").value_or(""), "bytes");
    EXPECT_EQ(p.header("Content-Length").value_or(""), "3000000");
    EXPECT_EQ(p.read_body(3000000, 1e9, 1000000, [] {}), 3000000u);
    EXPECT_EQ(p.wrong(), 0u);
  }
  {
    SlowPage p(port, audio_request("HEAD"));
    EXPECT_NE(p.head().find(" 200 "), std::string::npos) << p.head();
    EXPECT_EQ(p.header("Content-Length").value_or(""), std::to_string(kSize));
    EXPECT_EQ(p.header("Content-Type").value_or(""), "audio/wav");
  }
  const Json sent = control("GET", "/__fake/requests", Json());
  std::vector<std::string> methods;
  for (const auto& r : sent) {
    if (r.value("target", "").find("/tr_long/audio") == std::string::npos) continue;
    methods.push_back(r.value("method", ""));
    // Byte positions must count stored bytes: the cloud is asked not to compress.
    EXPECT_EQ(r["headers"].value("accept-encoding", ""), "identity");
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"GET", "HEAD"}));
}

TEST_F(LongRecording, ArrivesWholeAtTheReadersPaceWhileTheProgramHoldsLittle) {
  SlowPage p(port, audio_request("GET"));
  ASSERT_NE(p.head().find(" 200 "), std::string::npos) << p.head();
  EXPECT_EQ(p.header("Content-Length").value_or(""), std::to_string(kSize));
  const std::size_t before = rss_bytes();
  std::size_t most = before;
  const auto t0 = Clock::now();
  const std::size_t got = p.read_body(kSize, 1024.0 * 1024.0, 0, [&] { most = std::max(most, rss_bytes()); });
  const auto took = Clock::now() - t0;
  EXPECT_EQ(got, kSize);
  EXPECT_EQ(p.wrong(), 0u);
  EXPECT_GT(took, 90s);  // read at the page's pace, not sped up by a buffer somewhere
  EXPECT_LT(most - before, 16u * 1024 * 1024) << "grew by " << (most - before) / 1024 << " KiB";
}

TEST_F(LongRecording, APlayerThatPausesLongerThanBothLimitsStillGetsTheWholeRecording) {
  // The cloud's limits shortened: a reply read at once would be cut at 20 s, a cloud silent for 5 s ends.
  auto settings = api_client::default_http_settings();
  settings.total_timeout = 20s;
  settings.stream_idle_timeout = 5s;
  state->http_clients = api_client::build_http_clients(settings);
  // Far more than the buffers on the way hold, so that the cloud's transfer waits for the player.
  constexpr std::size_t kPlayed = 40u * 1024 * 1024;
  constexpr double kPace = kPlayed / 20.0;
  control("POST", "/__fake/settings", Json{{"audioBytes", kPlayed}});
  const auto t0 = Clock::now();
  SlowPage p(port, audio_request("GET"));
  ASSERT_NE(p.head().find(" 200 "), std::string::npos) << p.head();
  EXPECT_EQ(p.header("Content-Length").value_or(""), std::to_string(kPlayed));
  EXPECT_EQ(p.read_body(kPlayed / 2, kPace, 0, [] {}), kPlayed / 2);
  std::this_thread::sleep_for(25s);  // paused past both limits
  EXPECT_EQ(p.read_body(kPlayed, kPace, 0, [] {}), kPlayed);
  EXPECT_EQ(p.wrong(), 0u);
  EXPECT_GT(Clock::now() - t0, 44s);
}

}  // namespace
}  // namespace tovren::test
