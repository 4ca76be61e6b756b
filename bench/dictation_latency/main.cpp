// Dictation latency: key release to the request at the cloud and cloud reply to typed text, through the
// test host (the whole program on the fake platform) and the fake cloud answering at once; and key press
// to the first microphone sample on the real sound server with its sine source (skipped when there is
// none; the test host's microphone is a fake, so this one drives the audio engine directly). Prints one
// "name_p95: value" line per figure, last.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_engine/audio_engine.h"
#include "platform/linux/audio_pulse.h"
#include "support/child_process.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace tovren;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double p95(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  // Nearest rank: the smallest value that at least 95 % of the samples do not exceed.
  const auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// The whole program as the test host runs it, driven over its protocol: the hotkey goes down and up as
// command lines, the request's head is timed where the fake cloud reads it, and the typed text where its
// event line arrives. Both clocks are the machine's monotonic clock.
void dictation_road(int rounds, std::vector<double>& release_to_request, std::vector<double>& reply_to_typed) {
  test::TempDir dir;
  test::FakeCloud cloud;
  test::Fault reply;
  reply.status = 200;
  reply.body = R"({"ok":true,"text":"hello world","durationSeconds":1.2})";
  reply.times = -1;
  cloud.inject("POST", "/api/dictation", reply);

  const std::filesystem::path home = dir.path() / "data";
  std::filesystem::create_directories(home);
  {
    std::ofstream config(home / "config.json");
    config << R"({"serverUrl":")" << cloud.base_url() << R"(","apiKey":")" << test::FakeCloud::kDefaultToken
           << R"(","activeOrgId":"org_1"})";
  }
  test::ChildProcess host(TOVREN_TESTHOST_PATH, {},
                          {{"TOVREN_DESKTOP_HOME", home.string()},
                           {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                           {"XDG_DATA_HOME", (dir.path() / "share").string()},
                           {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                           {"SPDLOG_LEVEL", "warn"}},
                          dir.path() / "testhost-stderr.txt");
  auto is_event = [](std::string_view name) {
    const std::string tag = "{\"ev\":\"" + std::string(name) + "\"";
    return [tag](const std::string& line) { return line.rfind(tag, 0) == 0; };
  };
  if (!host.started() || !host.read_until(is_event("ready"), 20s)) {
    std::fprintf(stderr, "the test host did not start:\n%s\n", host.stderr_text().c_str());
    return;
  }
  host.send_line(R"({"cmd":"mic","source":"tone","freq":440,"amp":0.5})");

  for (int i = 0; i < rounds; ++i) {
    cloud.clear_requests();
    host.send_line(R"({"cmd":"key","key":"right_alt","down":true})");
    std::this_thread::sleep_for(400ms);
    const auto released = Clock::now();
    host.send_line(R"({"cmd":"key","key":"right_alt","down":false})");
    std::optional<test::RecordedRequest> request;
    while (!request && ms_between(released, Clock::now()) < 5000) {
      const auto seen = cloud.requests_to("POST", "/api/dictation");
      if (!seen.empty()) {
        request = seen.front();
      } else {
        std::this_thread::sleep_for(50us);
      }
    }
    if (!request) {
      std::fprintf(stderr, "round %d: no request reached the cloud\n", i + 1);
      continue;
    }
    if (!host.read_until(is_event("typed"), 5s)) {
      std::fprintf(stderr, "round %d: nothing was typed\n", i + 1);
      continue;
    }
    const auto typed = Clock::now();
    release_to_request.push_back(ms_between(released, request->head_at));
    reply_to_typed.push_back(std::max(0.0, ms_between(request->complete_at, typed)));
    std::this_thread::sleep_for(200ms);
  }
  host.send_line(R"({"cmd":"tray","item":"quit"})");
  host.wait_exit(5s);
}

void first_sample(int rounds, std::vector<double>& press_to_sample) {
  if (!std::getenv("PULSE_SERVER")) {
    std::fprintf(stderr, "no PULSE_SERVER: the microphone figure is skipped\n");
    return;
  }
  auto engine = audio_engine::audio_engine_new(platform::make_pulse_audio_service());
  for (int i = 0; i < rounds; ++i) {
    const auto pressed = Clock::now();
    try {
      engine->start_dictation_capture(std::nullopt);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "capture did not start: %s\n", e.what());
      return;
    }
    while (ms_between(pressed, Clock::now()) < 3000) {
      const bool got = engine->capture_state().with(
          [](const audio_engine::CaptureState& c) { return !c.dictation_samples.empty(); });
      if (got) {
        press_to_sample.push_back(ms_between(pressed, Clock::now()));
        break;
      }
      std::this_thread::sleep_for(200us);
    }
    engine->cancel_dictation_capture();
    std::this_thread::sleep_for(150ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::vector<double> a, b, c;
  dictation_road(rounds, a, b);
  first_sample(rounds, c);
  std::printf("rounds: %d (road %zu, microphone %zu)\n", rounds, a.size(), c.size());
  std::printf("release_to_request_ms_p95: %.1f\n", p95(a));
  std::printf("reply_to_typed_ms_p95: %.1f\n", p95(b));
  std::printf("press_to_first_sample_ms_p95: %.1f\n", p95(c));
  return a.empty() ? 1 : 0;
}
