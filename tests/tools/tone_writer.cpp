// Writes a sine tone as signed 16-bit little-endian mono samples to a file (a FIFO that a sound server
// reads as a microphone), paced to the wall clock in 10 ms pieces so the reader sees a steady device.
// Usage: tovren-tone-writer PATH RATE FREQUENCY_HZ
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PATH RATE FREQUENCY_HZ\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const long rate = std::strtol(argv[2], nullptr, 10);
  const double hz = std::strtod(argv[3], nullptr);
  if (rate < 1000 || rate > 192000 || !(hz > 0)) {
    std::fprintf(stderr, "bad rate or frequency\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_WRONLY);  // waits for the reader of a FIFO
  if (fd < 0) {
    std::perror("open");
    return 1;
  }
  const std::size_t piece = static_cast<std::size_t>(rate / 100);
  std::vector<std::int16_t> buf(piece);
  double phase = 0.0;
  const double step = 2.0 * std::numbers::pi * hz / static_cast<double>(rate);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    for (auto& s : buf) {
      s = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(phase)));
      phase += step;
      if (phase > 2.0 * std::numbers::pi) phase -= 2.0 * std::numbers::pi;
    }
    const auto* p = reinterpret_cast<const char*>(buf.data());
    std::size_t left = buf.size() * sizeof(std::int16_t);
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n <= 0) return 0;  // the reader went away
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
}
