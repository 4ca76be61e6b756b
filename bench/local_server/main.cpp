// Measures the local server against a reference static server in the same run:
//  - GET /local-api/state over 16 keep-alive connections (wrk), against Debian's nginx serving a static
//    file of the snapshot's size with the same load;
//  - the p99 delay from publish_state until the "state" frame has reached each of 20 open event streams;
//  - the p99 of GET /local-api/state (a fresh connection each) while 2,000 connections that sent only the
//    start of a request head are held open, against the same measure without them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_core/app_state.h"
#include "app_core/snapshot.h"
#include "platform/fake/fake_platform.h"
#include "program/local_router.h"
#include "program/shared_state.h"
#include "support/temp_dir.h"
#include "ui/local_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Opens a blocking connection to the loopback address. The caller owns the descriptor and closes
// it; -1 means the connection failed, which the nginx start-up uses as "not ready yet" and the
// flood as its end. SOCK_CLOEXEC keeps the socket out of programs started later.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may accept part of the data, so the loop goes on from the offset reached. MSG_NOSIGNAL
// turns a connection closed by the other side into an error return instead of a SIGPIPE that would
// end the benchmark.
void send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<std::size_t>(n);
  }
}

// Reads until `needle` has been seen; returns everything read.
std::string read_until(int fd, const std::string& needle, std::chrono::milliseconds timeout) {
  std::string buf;
  const auto deadline = Clock::now() + timeout;
  char tmp[65536];
  // The whole buffer is searched again after each read, so a needle split over two reads is still
  // found. A time-out or a closed connection ends the loop without an error, so the caller has to
  // check the text it gets back.
  while (buf.find(needle) == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is looked at even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  return buf;
}

// Binding with port 0 lets the kernel choose a port, and getsockname tells which one it was. The
// socket is closed again before returning so that nginx can bind the same number.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Reads until the command closes its output. The exit status is not passed on, so the caller
// judges the run by its text.
std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + cmd);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Runs wrk with 2 threads and 16 connections and returns the rate it prints: "Requests/sec:
// 51234.56" gives 51234.56. The header is in single quotes because it contains a space, and stderr
// is merged in so that a failure shows up in the exception's text.
double wrk_requests_per_s(const std::string& url, const std::string& header, int seconds) {
  std::string cmd = "wrk -t2 -c16 -d" + std::to_string(seconds) + "s";
  if (!header.empty()) cmd += " -H '" + header + "'";
  cmd += " " + url + " 2>&1";
  const std::string out = run_capture(cmd);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
    throw std::runtime_error("wrk gave no rate:\n" + out);
  // wrk counts failed replies in its rate, so a run with error statuses would look like a valid
  // and perhaps fast one.
  if (out.find("Non-2xx") != std::string::npos) throw std::runtime_error("wrk saw failed replies:\n" + out);
  return std::stod(m[1].str());
}

// Runs the reference nginx as a child process for the lifetime of the object. The constructor
// writes the configuration and returns once the port accepts connections; the destructor stops the
// child and reaps it.
class Nginx {
 public:
  Nginx(const std::filesystem::path& prefix, std::uint16_t port, std::size_t body_size) {
    std::filesystem::create_directories(prefix / "html");
    std::filesystem::create_directories(prefix / "logs");
    // Just the length matters here, as nginx sends the file without looking inside. The temporary
    // stream is closed at the end of the statement, so the file is complete before nginx starts.
    std::ofstream(prefix / "html" / "state.json") << std::string(body_size, 'x');
    std::ofstream conf(prefix / "nginx.conf");
    // As root, nginx would hand its workers to "nobody", who cannot read our private temp folder.
    if (::geteuid() == 0) conf << "user root;\n";
    // With "daemon off" the forked process itself stays the nginx master, so pid_ is the right one
    // to signal and wait for. The high keepalive_requests limit keeps nginx from closing wrk's
    // connections after a small number of requests, and the temp paths stay inside the prefix.
    conf << "daemon off;\nworker_processes 2;\npid " << (prefix / "nginx.pid").string() << ";\n"
         << "error_log " << (prefix / "logs" / "error.log").string() << ";\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
         << "  client_body_temp_path " << (prefix / "tmp").string() << ";\n"
         << "  proxy_temp_path " << (prefix / "tmp").string() << ";\n"
         << "  fastcgi_temp_path " << (prefix / "tmp").string() << ";\n"
         << "  uwsgi_temp_path " << (prefix / "tmp").string() << ";\n"
         << "  scgi_temp_path " << (prefix / "tmp").string() << ";\n"
         << "  default_type application/json;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    location / { root "
         << (prefix / "html").string() << "; }\n  }\n}\n";
    // Flushes the configuration to disk before the child reads it.
    conf.close();
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string p = prefix.string(), c = (prefix / "nginx.conf").string();
      ::execl("/usr/sbin/nginx", "nginx", "-p", p.c_str(), "-c", c.c_str(), static_cast<char*>(nullptr));
      // Reached when exec failed. _Exit leaves the child without running the exit handlers or
      // flushing the stdio buffers it copied from the parent.
      std::_Exit(127);
    }
    // Up to 100 tries 50 ms apart, so about five seconds, before the start counts as failed.
    for (int i = 0; i < 100; ++i) {
      const int fd = connect_to(port);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("nginx did not start");
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  // Stays -1 when there is no child, which is also what a failed fork returns. The destructor's
  // check for a positive value matters, because kill with -1 would signal every process this user
  // may signal.
  pid_t pid_ = -1;
};

// One GET /local-api/state on a fresh connection; the milliseconds until the whole reply was in.
double timed_state_request(std::uint16_t port, const std::string& token_header) {
  // The clock starts before the connection is opened, so the time includes the handshake and any
  // wait until the server accepts it.
  const auto t0 = Clock::now();
  const int fd = connect_to(port);
  if (fd < 0) throw std::runtime_error("cannot connect");
  // "Connection: close" makes the server end the connection after the reply, so the loop below can
  // take the end of the stream as the end of the reply without parsing a length.
  send_all(fd, "GET /local-api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token_header + "\r\nConnection: close\r\n\r\n");
  std::string buf;
  char tmp[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) throw std::runtime_error("a state request got no reply");
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (buf.find(" 200 ") == std::string::npos) throw std::runtime_error("a state request failed");
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Requests run one after another, and the 2 ms pause between them lies outside the timed part.
std::vector<double> state_latencies(std::uint16_t port, const std::string& token_header, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(timed_state_request(port, token_header));
    std::this_thread::sleep_for(2ms);
  }
  return out;
}

// Takes the sorted value at index p times n, held to the last element: 300 values at 0.99 give
// index 297, the 298th smallest. The vector must not be empty, since size() - 1 would wrap round.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace

int main() {
  using namespace tovren;
  try {
    test::TempDir dir;
    auto runtime = Runtime::create(2, 4);
    auto fake = platform::make_fake_platform();
    auto state = program::app_state_new(dir / "data", runtime, fake->platform);
    const std::uint16_t port = program::start_local_server(state);
    const std::string token_header = "X-Tovren-Desktop-Token: " + state->ui_token;
    // The size is handed to nginx for its static file, so both servers send bodies of the same
    // length.
    const std::size_t snapshot_size = app_core::state_snapshot_text(*state).size();
    const auto s0 = Clock::now();
    for (int i = 0; i < 2000; ++i) (void)app_core::state_snapshot_text(*state);
    const double snapshot_us = std::chrono::duration<double, std::micro>(Clock::now() - s0).count() / 2000;
    // Length of each of the two wrk runs, 5 seconds unless the environment sets another.
    const int seconds = std::getenv("TOVREN_BENCH_SECONDS") ? std::atoi(std::getenv("TOVREN_BENCH_SECONDS")) : 5;

    const double ours = wrk_requests_per_s("http://127.0.0.1:" + std::to_string(port) + "/local-api/state",
                                           token_header, seconds);
    double reference = 0;
    {
      // The inner scope ends nginx before the fan-out and the flood are measured.
      const std::uint16_t nginx_port = free_port();
      Nginx nginx(dir / "nginx", nginx_port, snapshot_size);
      reference = wrk_requests_per_s("http://127.0.0.1:" + std::to_string(nginx_port) + "/state.json", "", seconds);
    }

    // Fan-out: 20 open streams, one publish_state at a time, the delay until each stream has the frame.
    constexpr int kStreams = 20;
    constexpr int kRounds = 200;
    std::vector<int> fds;
    for (int i = 0; i < kStreams; ++i) {
      const int fd = connect_to(port);
      if (fd < 0) throw std::runtime_error("cannot open an event stream");
      send_all(fd, "GET /local-api/events?token=" + state->ui_token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      if (read_until(fd, "\r\n\r\n", 5s).find(" 200 ") == std::string::npos) throw std::runtime_error("stream refused");
      fds.push_back(fd);
    }
    // A reply head can arrive before the stream is registered as a subscriber, and a state
    // published in between would miss it. Waits up to two seconds for the count to reach 20.
    for (int i = 0; i < 200 && state->ui_events->subscriber_count() < kStreams; ++i) std::this_thread::sleep_for(10ms);
    std::vector<double> delays;
    delays.reserve(kStreams * kRounds);
    char tmp[65536];
    for (int round = 0; round < kRounds; ++round) {
      // Fresh buffers for each round, so a frame kept from the previous one cannot satisfy this
      // one.
      std::vector<bool> got(kStreams, false);
      std::vector<std::string> bufs(kStreams);
      int remaining = kStreams;
      // Taken before publish_state, so the work done inside that call is part of the delay.
      const auto t0 = Clock::now();
      app_core::publish_state(*state);
      while (remaining > 0) {
        std::vector<pollfd> ps;
        for (int i = 0; i < kStreams; ++i) ps.push_back({fds[i], POLLIN, 0});
        if (::poll(ps.data(), ps.size(), 2000) <= 0) throw std::runtime_error("a stream got no frame");
        // One time for all the streams that were ready at this wake-up, so reading the first ones
        // does not add to the delay of the later ones.
        const auto now = Clock::now();
        for (int i = 0; i < kStreams; ++i) {
          if (!(ps[i].revents & POLLIN)) continue;
          const ssize_t n = ::recv(fds[i], tmp, sizeof tmp, 0);
          if (n <= 0) throw std::runtime_error("a stream closed");
          bufs[i].append(tmp, static_cast<std::size_t>(n));
          // A frame may arrive in pieces, so it counts once both its event line and a closing
          // blank line are in. got keeps a stream from being counted twice in a round, which would
          // end the loop too early.
          if (!got[i] && bufs[i].find("event: state\n") != std::string::npos && bufs[i].find("\n\n") != std::string::npos) {
            got[i] = true;
            --remaining;
            delays.push_back(std::chrono::duration<double, std::milli>(now - t0).count());
          }
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    for (int fd : fds) ::close(fd);

    // Unfinished request heads: measured while they are held, well inside the head deadline.
    const double quiet_p99 = percentile(state_latencies(port, token_header, 300), 0.99);
    std::vector<int> flood;
    for (int i = 0; i < 2000; ++i) {
      const int fd = connect_to(port);
      // A failed connection, for instance at the descriptor limit, ends the flood early without
      // failing the run; flood_connections prints how many were really held.
      if (fd < 0) break;
      // Stops in the middle of a header value, with no blank line, so the server has to go on
      // waiting for the rest of the head.
      send_all(fd, "POST /local-api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: appl");
      flood.push_back(fd);
    }
    // Measured once the flood is in and held (its arrival is the accept queue's work), well before the
    // five-second head deadline lets it go.
    std::this_thread::sleep_for(500ms);
    const double flood_p99 = percentile(state_latencies(port, token_header, 300), 0.99);
    for (int fd : flood) ::close(fd);

    std::printf("snapshot_bytes: %zu\n", snapshot_size);
    std::printf("snapshot_build_us: %.1f\n", snapshot_us);
    std::printf("state_requests_per_s: %.0f\n", ours);
    std::printf("static_requests_per_s: %.0f\n", reference);
    std::printf("sse_fanout_p50_ms: %.3f\n", percentile(delays, 0.50));
    std::printf("sse_fanout_p99_ms: %.3f\n", percentile(delays, 0.99));
    // Rate over rate, so above 1 means more requests per second than nginx; in the flood ratio
    // below, a figure near 1 means the held connections cost nothing.
    std::printf("state_vs_static_ratio: %.3f\n", ours / reference);
    std::printf("flood_connections: %zu\n", flood.size());
    std::printf("quiet_p99_ms: %.3f\n", quiet_p99);
    std::printf("flood_p99_ms: %.3f\n", flood_p99);
    std::printf("flood_vs_quiet_ratio: %.3f\n", flood_p99 / quiet_p99);
    // _Exit does not flush stdio, so without this the figures could be lost when the output goes
    // to a pipe or a file.
    std::fflush(stdout);
    std::_Exit(0);  // the runtime's streams and server run until the process ends, as in the program
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_local_server: %s\n", e.what());
    return 1;
  }
}
