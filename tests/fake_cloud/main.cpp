// The fake cloud as a process of its own, for tests that drive the program from outside. It prints one
// JSON line {"ev":"ready","port":P,"baseUrl":...,"token":...} on stdout once it listens, then serves until
// stdin closes (or, with --until-signal, until SIGINT or SIGTERM). Control routes: see support/fake_cloud.h.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_cloud.h"

namespace {
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }
}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  bool until_signal = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--until-signal") {
      until_signal = true;
    } else {
      std::cerr << "usage: fake_cloud [--port N] [--until-signal]\n";
      return 2;
    }
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    tovren::test::FakeCloud cloud(static_cast<std::uint16_t>(port));
    nlohmann::json ready = {{"ev", "ready"}, {"port", cloud.port()}, {"baseUrl", cloud.base_url()},
                            {"token", std::string(tovren::test::FakeCloud::kDefaultToken)}};
    std::cout << ready.dump() << std::endl;
    while (!g_stop) {
      if (until_signal) {
        ::usleep(100'000);
        continue;
      }
      pollfd p{STDIN_FILENO, POLLIN, 0};
      int r = ::poll(&p, 1, 200);
      if (r > 0) {
        char buf[256];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "fake_cloud: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
