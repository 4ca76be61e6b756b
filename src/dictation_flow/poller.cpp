// The hotkey polling thread.
#include <chrono>
#include <thread>

#include <spdlog/spdlog.h>

#include "base/time.h"
#include "dictation_flow/dictation.h"
#include "dictation_flow/hotkey.h"

namespace tovren::dictation_flow {

namespace {

void run_hotkey_poller(std::stop_token stop, app_core::AppStatePtr state) {
  platform::KeyPoller* keys = state->platform ? state->platform->input.keys.get() : nullptr;
  if (!keys) return;
  std::shared_ptr<SyntheticKeyGuard> guard = state->dictation ? state->dictation->key_guard : nullptr;
  HotkeyPollMemory memory;
  // While a watched key is down the key state is polled every 30 ms (and at once when the poller reports
  // an input event). While nothing is down, a poller that is told of input events waits for one instead:
  // every edge starts with an event, so the idle program polls about once a second rather than 33 times,
  // and a press or release is seen when it happens rather than at the next interval. The cadence is
  // steady: the next timed poll is one interval after the last one began, not after its handler returned,
  // and after a handler that blocked longer than an interval it restarts from now.
  std::uint32_t last_word = 0;
  auto next_poll = std::chrono::steady_clock::now() + kHotkeyPollInterval;
  while (!stop.stop_requested()) {
    const bool wait_long = last_word == 0 && keys->announces_input();
    keys->wait_for_input(wait_long ? std::chrono::steady_clock::now() + kHotkeyQuietRecheck : next_poll, stop);
    if (stop.stop_requested()) break;
    const auto polled_at = std::chrono::steady_clock::now();
    app_core::HotkeyKind kind{};
    app_core::DictationTapMode mode{};
    state->config.with([&](const app_core::DesktopConfig& c) {
      kind = c.hotkey;
      mode = c.dictation_tap_mode;
    });
    platform::KeySnapshot snapshot;
    try {
      keys->hold_back_chord(kind == app_core::HotkeyKind::ChordSpace);
      snapshot = keys->poll();
    } catch (const std::exception& e) {
      spdlog::debug("Key state could not be read: {}", e.what());
    }
    const std::uint32_t word = poll_hotkey(kind, snapshot);
    const std::uint64_t now = now_unix_ms();
    const bool ours = guard && guard->keys_may_be_ours(now);
    run_dictation_step(
        state,
        [&](GestureState& g) {
          g.tap_mode = mode;
          return hotkey_tick(memory, g, word, now, ours);
        },
        false);
    last_word = word;
    next_poll = polled_at + kHotkeyPollInterval;
    if (const auto after = std::chrono::steady_clock::now(); next_poll < after) next_poll = after + kHotkeyPollInterval;
  }
}

}  // namespace

void start_hotkey_poller(const app_core::AppStatePtr& state) {
  if (!state->dictation || state->dictation->hotkey_thread.joinable()) return;
  state->dictation->hotkey_thread = std::jthread(run_hotkey_poller, state);
}

}  // namespace tovren::dictation_flow
