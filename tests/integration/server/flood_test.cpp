#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "platform/fake/fake_platform.h"
#include "program/local_router.h"
#include "program/shared_state.h"
#include "support/runtime_end.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "ui/local_server.h"

namespace tovren::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// In a child with its own (higher) open-file limit: opens `count` connections that each send the start
// of a request head and then wait. Reports the number opened on `report`, holds them until `hold` closes.
[[noreturn]] void flood(std::uint16_t port, int count, int report, int hold) {
  int opened = 0;
  const std::string partial = "POST /local-api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: appl";
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    (void)::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    ++opened;
  }
  (void)!::write(report, &opened, sizeof opened);
  char c;
  (void)!::read(hold, &c, 1);
  ::_exit(0);
}

TEST(ServerFloodTest, UnfinishedConnectionsDoNotStopTheRealRequests) {
  // The flooding child is forked before this process takes the low limit, and before any thread exists.
  int port_pipe[2], report_pipe[2], hold_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  ASSERT_EQ(::pipe(report_pipe), 0);
  ASSERT_EQ(::pipe(hold_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::uint16_t p = 0;
    if (::read(port_pipe[0], &p, sizeof p) != sizeof p) ::_exit(1);
    ::close(hold_pipe[1]);
    flood(p, 2000, report_pipe[1], hold_pipe[0]);
  }
  ::close(hold_pipe[0]);

  rlimit low{1024, 1024};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  TempDir dir;
  auto runtime = Runtime::create(2, 2);
  auto state = program::app_state_new(dir.path(), runtime, platform::make_fake_platform()->platform);
  const std::uint16_t port = program::start_local_server(state);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, 1024u);  // the hard limit bounds the raise

  // Real requests run all along: while the flood arrives and while it is held.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, failed{0};
  std::atomic<long> worst_ms{0};
  std::thread pages([&] {
    int i = 0;
    while (!stop) {
      const auto t0 = Clock::now();
      Reply r;
      try {
        if (++i % 2) {
          r = http(port, "GET", "/local-api/state", {{"X-Tovren-Desktop-Token", state->ui_token}});
        } else {
          r = http(port, "POST", "/local-api/config",
                   {{"X-Tovren-Desktop-Token", state->ui_token}, {"Content-Type", "application/json"}},
                   R"({"dictationLanguage":"en"})");
        }
      } catch (const std::exception&) {
      }
      const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      worst_ms = std::max(worst_ms.load(), ms);
      (r.status == 200 ? answered : failed)++;
      std::this_thread::sleep_for(20ms);
    }
  });

  ASSERT_EQ(::write(port_pipe[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  int opened = 0;
  pollfd p{report_pipe[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  ASSERT_EQ(::read(report_pipe[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
  EXPECT_EQ(opened, 2000);
  const int before_hold = answered;
  std::this_thread::sleep_for(2s);
  stop = true;
  pages.join();

  EXPECT_EQ(failed, 0);
  EXPECT_GT(answered - before_hold, 20);
  EXPECT_LT(worst_ms, 1000);
  // The server holds a bounded share of the descriptors, not one per unfinished connection.
  std::size_t fds = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++fds;
  EXPECT_LT(fds, 600u);

  ::close(hold_pipe[1]);
  ::waitpid(child, nullptr, 0);
  end_runtime(runtime);
}


// In a child: `count` clients that each queue requests for the sign-in callback as fast as the
// connection takes them and never read a reply; a client whose connection ends connects again. Runs until
// `hold` closes. Uses no heap: the child of a process that had threads may not.
[[noreturn]] void pipeline_flood(std::uint16_t port, int count, int report, int hold) {
  static int fds[4096];
  static pollfd ps[4097];
  static char burst[64 * 1024];
  const char request[] = "GET /auth/callback?nonce=n HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::size_t one = sizeof request - 1;
  std::size_t used = 0;
  while (used + one <= sizeof burst) {
    std::memcpy(burst + used, request, one);
    used += one;
  }
  rlimit lim{8192, 8192};
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
  auto open_one = [port]() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  };
  for (int i = 0; i < count; ++i) fds[i] = open_one();
  (void)!::write(report, &count, sizeof count);
  for (;;) {
    for (int i = 0; i < count; ++i) ps[i] = {fds[i], POLLOUT, 0};
    ps[count] = {hold, POLLIN, 0};
    (void)::poll(ps, static_cast<nfds_t>(count + 1), 50);
    if (ps[count].revents) ::_exit(0);
    for (int i = 0; i < count; ++i) {
      if (ps[i].revents & (POLLERR | POLLHUP)) {
        ::close(fds[i]);
        fds[i] = open_one();
      } else if (ps[i].revents & POLLOUT) {
        if (::send(fds[i], burst, used, MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
          ::close(fds[i]);
          fds[i] = open_one();
        }
      }
    }
  }
}

struct FdUse {
  std::size_t descriptors = 0;
  std::size_t queued_bytes = 0;  // waiting in this process's sockets, either way
};
FdUse fd_use() {
  FdUse u;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++u.descriptors;
    const int fd = std::atoi(e.path().filename().c_str());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int in = 0, out = 0;
    if (::ioctl(fd, SIOCINQ, &in) == 0 && in > 0) u.queued_bytes += static_cast<std::size_t>(in);
    if (::ioctl(fd, SIOCOUTQ, &out) == 0 && out > 0) u.queued_bytes += static_cast<std::size_t>(out);
  }
  return u;
}

TEST(ServerFloodTest, PipeliningClientsStayWithinTheCapAndThePageIsAnswered) {
  int port_pipe[2], report_pipe[2], hold_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  ASSERT_EQ(::pipe(report_pipe), 0);
  ASSERT_EQ(::pipe(hold_pipe), 0);
  constexpr int kClients = 1500;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::uint16_t p = 0;
    if (::read(port_pipe[0], &p, sizeof p) != sizeof p) ::_exit(1);
    ::close(hold_pipe[1]);
    pipeline_flood(p, kClients, report_pipe[1], hold_pipe[0]);
  }
  ::close(hold_pipe[0]);

  // 4,096 descriptors: the server takes a quarter of them, 1,024, for connections.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit lim{4096, 4096};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  constexpr std::size_t kCap = 1024;

  TempDir dir;
  auto runtime = Runtime::create(2, 2);
  auto state = program::app_state_new(dir.path(), runtime, platform::make_fake_platform()->platform);
  const std::uint16_t port = program::start_local_server(state);
  const std::size_t baseline = fd_use().descriptors;

  // The page as it runs: its requests go over a keep-alive connection opened before the flood, and now
  // and then over a fresh one (a connection of its own that the web view opens anew).
  struct Figures {
    std::atomic<int> answered{0}, failed{0};
    std::atomic<long> worst_ms{0};
  };
  Figures kept, fresh;
  std::atomic<bool> stop{false};
  // The page's connection has shown the token before the crowd comes, as the page's own has by then;
  // from there on it is never dropped, so it is opened once.
  std::atomic<bool> page_seen{false};
  std::atomic<int> kept_opened{0};
  std::thread pages([&] {
    const std::string request = request_text("GET", "/local-api/state", {{"X-Tovren-Desktop-Token", state->ui_token}});
    std::optional<Conn> conn;
    for (int i = 0; !stop; ++i) {
      if (i == 1) page_seen = true;
      const bool on_fresh = i % 2 == 1;
      Figures& f = on_fresh ? fresh : kept;
      const auto t0 = Clock::now();
      Reply r;
      try {
        if (on_fresh) {
          r = http(port, "GET", "/local-api/state", {{"X-Tovren-Desktop-Token", state->ui_token}});
        } else {
          if (!conn) {
            conn.emplace(port);
            ++kept_opened;
          }
          conn->send(request);
          r = conn->read_reply();
          if (r.closed) conn.reset();
        }
      } catch (const std::exception&) {
        if (!on_fresh) conn.reset();
      }
      const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      f.worst_ms = std::max(f.worst_ms.load(), ms);
      (r.status == 200 ? f.answered : f.failed)++;
      std::this_thread::sleep_for(20ms);
    }
  });

  ASSERT_TRUE(test::eventually([&] { return page_seen.load(); }, 10s));
  ASSERT_EQ(::write(port_pipe[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  int opened = 0;
  pollfd p{report_pipe[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  ASSERT_EQ(::read(report_pipe[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
  EXPECT_EQ(opened, kClients);
  FdUse most;
  for (const auto end = Clock::now() + 4s; Clock::now() < end;) {
    const FdUse u = fd_use();
    most.descriptors = std::max(most.descriptors, u.descriptors);
    most.queued_bytes = std::max(most.queued_bytes, u.queued_bytes);
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  pages.join();
  ::close(hold_pipe[1]);
  ::waitpid(child, nullptr, 0);

  EXPECT_GT(kept.answered, 5);
  EXPECT_GT(fresh.answered, 5);
  EXPECT_EQ(kept.failed, 0);
  EXPECT_EQ(fresh.failed, 0);
  EXPECT_EQ(kept_opened, 1);
  EXPECT_LT(kept.worst_ms, 100 * kSanitizerSlowdown);
  // A fresh connection first waits in the listener's queue behind the crowd's reconnections, which cannot
  // be told apart before they are accepted; its time is kept as a figure.
  RecordProperty("kept_worst_ms", static_cast<int>(kept.worst_ms.load()));
  RecordProperty("fresh_worst_ms", static_cast<int>(fresh.worst_ms.load()));
  RecordProperty("kept_answered", kept.answered.load());
  RecordProperty("fresh_answered", fresh.answered.load());
  RecordProperty("kept_failed", kept.failed.load());
  RecordProperty("fresh_failed", fresh.failed.load());
  EXPECT_LE(most.descriptors, baseline + kCap + 16);
  EXPECT_LT(most.queued_bytes, 256u * 1024 * 1024) << most.queued_bytes / (1024 * 1024) << " MiB";
  end_runtime(runtime);
  ::setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace
}  // namespace tovren::test
