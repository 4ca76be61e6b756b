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
  // Polls keep a steady 30 ms cadence: sleeping 30 ms after each tick would add the tick's own cost (and
  // the timer's overshoot) to every interval, so a release would wait longer than one interval to be seen.
  // After a handler that blocked longer than an interval, the cadence restarts from now, so two polls are
  // still never closer than one interval.
  auto next_poll = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    next_poll += kHotkeyPollInterval;
    const auto now_steady = std::chrono::steady_clock::now();
    if (next_poll < now_steady) next_poll = now_steady + kHotkeyPollInterval;
    std::this_thread::sleep_until(next_poll);
    app_core::HotkeyKind kind{};
    app_core::DictationTapMode mode{};
    state->config.with([&](const app_core::DesktopConfig& c) {
      kind = c.hotkey;
      mode = c.dictation_tap_mode;
    });
    platform::KeySnapshot snapshot;
    try {
      snapshot = keys->poll();
    } catch (const std::exception& e) {
      spdlog::debug("Key state could not be read: {}", e.what());
    }
    const std::uint32_t word = poll_hotkey(kind, snapshot);
    const std::uint64_t now = now_unix_ms();
    const bool ours = guard && guard->keys_may_be_ours(now);
    const DictationAction action = state->gesture.with([&](GestureState& g) {
      g.tap_mode = mode;
      return hotkey_tick(memory, g, word, now, ours);
    });
    if (action != DictationAction::None) handle_dictation_command(state, action, false);
  }
}

}  // namespace

void start_hotkey_poller(const app_core::AppStatePtr& state) {
  if (!state->dictation || state->dictation->hotkey_thread.joinable()) return;
  state->dictation->hotkey_thread = std::jthread(run_hotkey_poller, state);
}

}  // namespace tovren::dictation_flow
