// The level pump: "levels" about twelve times a second while a capture or the meter test runs, nothing
// while idle; every round also ends a tap wait that found no second tap.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include "app_core/snapshot.h"
#include "audio_engine/audio_engine.h"
#include "base/json.h"
#include "base/time.h"
#include "dictation_flow/dictation.h"

namespace tovren::dictation_flow {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kActiveRound{80};
constexpr std::chrono::milliseconds kIdleRound{350};

bool pump_active(app_core::AppState& state) {
  if (state.audio_engine &&
      (state.audio_engine->dictation_capturing.load() || state.audio_engine->meeting_recording.load()))
    return true;
  return state.runtime_state.with([](const app_core::RuntimeState& rs) { return rs.meter_test_until.has_value(); });
}

// Keeps only a weak handle between rounds, so the task never keeps the state (and the runtime that runs
// the task) alive by itself.
asio::awaitable<void> run_level_pump(std::weak_ptr<app_core::AppState> weak, asio::any_io_executor executor) {
  asio::steady_timer timer(executor);
  for (;;) {
    app_core::AppStatePtr state = weak.lock();
    if (!state) co_return;
    // Tap-wait expiry. While another dictation step runs (a start may be waiting for the microphone) the
    // pump does not wait for it on a runtime worker: the next round looks again.
    const bool waiting_tap = state->gesture->with([](const GestureState& g) { return std::holds_alternative<GestureTapWait>(g.phase); });
    if (waiting_tap)
      try_run_dictation_step(
          state, [](GestureState& g) { return gesture_tap_wait_expiry(g, now_unix_ms()); }, false);

    std::chrono::milliseconds round = kIdleRound;
    if (pump_active(*state)) {
      round = kActiveRound;
      try {
        const audio_engine::AudioLevels levels = state->audio_engine ? state->audio_engine->audio_levels_snapshot()
                                                                     : audio_engine::AudioLevels{};
        const auto now = std::chrono::steady_clock::now();
        const std::optional<std::uint64_t> elapsed =
            state->runtime_state.with([now](const app_core::RuntimeState& rs) -> std::optional<std::uint64_t> {
              if (!rs.active_meeting) return std::nullopt;
              return app_core::meeting_elapsed_seconds(rs, now);
            });
        if (state->ui_events) state->ui_events->send(UiEvent{"levels", levels_event_payload(levels, elapsed)});
      } catch (const std::exception& e) {
        spdlog::debug("Levels not sent: {}", e.what());
      }
    }
    state.reset();
    timer.expires_after(round);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

std::string levels_event_payload(const audio_engine::AudioLevels& levels, std::optional<std::uint64_t> elapsed) {
  Json o = Json::object();
  o["mic"] = static_cast<double>(levels.mic);
  o["sys"] = static_cast<double>(levels.sys);
  Json bars = Json::array();
  for (float b : levels.bars) bars.push_back(static_cast<double>(b));
  o["bars"] = std::move(bars);
  o["elapsedSeconds"] = elapsed ? Json(*elapsed) : Json(nullptr);
  return dump_compact(o);
}

void spawn_level_pump(const app_core::AppStatePtr& state) {
  const asio::any_io_executor executor = state->runtime->executor();
  asio::co_spawn(executor, run_level_pump(state, executor), asio::detached);
}

}  // namespace tovren::dictation_flow
