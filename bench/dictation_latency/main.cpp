// Dictation latency: key release to the request at the cloud, cloud reply to typed text (fake platform,
// fake cloud answering at once), and key press to the first microphone sample (real sound server with
// its sine source, skipped when there is none). Prints one "name_p95: value" line per figure, last.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "api_client/http_client.h"
#include "app_core/app_state.h"
#include "audio_engine/audio_engine.h"
#include "base/runtime.h"
#include "dictation_flow/dictation.h"
#include "platform/fake/fake_platform.h"
#include "platform/linux/audio_pulse.h"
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

// The commit figure splits the first one: polling and the command handler, before the cloud request.
void dictation_road(int rounds, std::vector<double>& release_to_commit, std::vector<double>& release_to_request,
                    std::vector<double>& reply_to_typed) {
  test::TempDir dir;
  test::FakeCloud cloud;
  auto runtime = Runtime::create(2);
  auto fake = platform::make_fake_platform();
  fake->audio->set_source("fake-mic", platform::FakeSource::tone(440.0, 0.5f));
  std::atomic<std::int64_t> typed_at{0};
  fake->input->set_listener([&](const platform::FakeInputEffect& e) {
    if (e.kind == platform::FakeInputEffect::Kind::Typed)
      typed_at = Clock::now().time_since_epoch().count();
  });
  auto state = app_core::app_state_new(dir.path(), runtime, fake->platform);
  state->config.with([&](app_core::DesktopConfig& c) {
    c.server_url = cloud.base_url();
    c.session_token = std::string(test::FakeCloud::kDefaultToken);
  });
  if (!state->http_clients) state->http_clients = api_client::build_http_clients();
  dictation_flow::start_hotkey_poller(state);

  for (int i = 0; i < rounds; ++i) {
    cloud.clear_requests();
    typed_at = 0;
    fake->input->set_key(platform::Key::RightAlt, true);
    std::this_thread::sleep_for(400ms);
    const auto released = Clock::now();
    fake->input->set_key(platform::Key::RightAlt, false);
    Clock::time_point arrived{};
    // Light probes with short sleeps: copying the whole state each time would contend with the very
    // commit it is timing, and coarse sleeps would add their own overshoot to every figure.
    auto transcribing = [&] {
      return state->runtime_state.with([](const app_core::RuntimeState& rs) { return rs.pill.kind == "transcribing"; });
    };
    while (!transcribing() && ms_between(released, Clock::now()) < 5000) std::this_thread::sleep_for(50us);
    const double to_commit = ms_between(released, Clock::now());
    while (ms_between(released, Clock::now()) < 5000) {
      if (!cloud.requests_to("POST", "/api/dictation").empty()) {
        arrived = Clock::now();
        break;
      }
      std::this_thread::sleep_for(50us);
    }
    if (arrived == Clock::time_point{}) continue;
    while (typed_at.load() == 0 && ms_between(arrived, Clock::now()) < 5000) std::this_thread::sleep_for(200us);
    if (typed_at.load() == 0) continue;
    const Clock::time_point typed{Clock::duration(typed_at.load())};
    release_to_commit.push_back(to_commit);
    release_to_request.push_back(ms_between(released, arrived));
    reply_to_typed.push_back(std::max(0.0, ms_between(arrived, typed)));
    std::this_thread::sleep_for(200ms);
  }
  state->dictation->hotkey_thread.request_stop();
  state->dictation->hotkey_thread.join();
  runtime->shutdown();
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
  std::vector<double> commit, a, b, c;
  dictation_road(rounds, commit, a, b);
  first_sample(rounds, c);
  std::printf("rounds: %d (road %zu, microphone %zu)\n", rounds, a.size(), c.size());
  std::printf("release_to_commit_ms_p95: %.1f\n", p95(commit));
  std::printf("release_to_request_ms_p95: %.1f\n", p95(a));
  std::printf("reply_to_typed_ms_p95: %.1f\n", p95(b));
  std::printf("press_to_first_sample_ms_p95: %.1f\n", p95(c));
  return a.empty() ? 1 : 0;
}
