// The meeting monitor task. Locks are taken one at a time (runtime state, configuration, call detector);
// publishing and the meeting start and finish run with none held. The signal sample and the process list
// are read on the blocking pool, so a slow sound or display server never stalls a runtime worker.
#include "meeting_flow/meeting_monitor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include "app_core/snapshot.h"
#include "app_core/window_command.h"
#include "audio_engine/audio_engine.h"
#include "base/text.h"
#include "base/time.h"
#include "dictation_flow/inject.h"
#include "meeting_flow/call_detector.h"
#include "meeting_flow/meeting_lifecycle.h"

namespace tovren::meeting_flow {

namespace asio = boost::asio;

namespace {

struct DetectionSettings {
  app_core::CallDetectionMode mode = app_core::CallDetectionMode::Off;
  std::uint64_t confirm_ms = 0;
  std::vector<std::string> excluded;
};

DetectionSettings read_settings(app_core::AppState& state) {
  return state.config.with([](const app_core::DesktopConfig& c) {
    DetectionSettings s;
    s.mode = c.call_detection_enabled ? c.call_detection_mode : app_core::CallDetectionMode::Off;
    s.confirm_ms = c.detection_confirm_ms;
    s.excluded = c.excluded_apps;
    return s;
  });
}

// Ends an audio-meter test whose time is up.
void end_expired_meter_test(app_core::AppState& state) {
  const auto now = std::chrono::steady_clock::now();
  const bool expired = state.runtime_state.with([now](app_core::RuntimeState& rs) {
    if (!rs.meter_test_until || *rs.meter_test_until > now) return false;
    rs.meter_test_until.reset();
    return true;
  });
  if (!expired || !state.audio_engine) return;
  // The meter test holds the capture under its own name; letting go of it never closes devices that a
  // dictation or a recording still uses, so it is released whatever else runs.
  state.audio_engine->stop_meter_test();
  if (!state.audio_engine->dictation_capturing.load() && !state.audio_engine->meeting_recording.load())
    state.capture_active = false;
}

void remember_foreground(app_core::AppState& state, const DetectionInput& input) {
  if (!input.foreground_label) return;
  const std::string& label = *input.foreground_label;
  const app_core::FocusedAppCategory category = dictation_flow::focused_app_category(label);
  const bool own = text::ascii_lower(label).find("tovren") != std::string::npos;
  state.runtime_state.with([&](app_core::RuntimeState& rs) {
    rs.last_foreground_category = category;
    if (!own) rs.last_foreground_app = label;
  });
}

// Takes the asked-about call out of the shown state; publishes when there was one.
void clear_detected_call(app_core::AppState& state) {
  const bool had = state.runtime_state.with([](app_core::RuntimeState& rs) {
    const bool was = rs.detected_call.has_value();
    rs.detected_call.reset();
    return was;
  });
  if (had) app_core::publish_state(state);
}

void ask_about_call(app_core::AppState& state, const DetectedCall& call) {
  const bool changed = state.runtime_state.with([&](app_core::RuntimeState& rs) {
    const bool differs = !rs.detected_call || !(*rs.detected_call == call);
    rs.detected_call = call;
    return differs;
  });
  if (changed) app_core::publish_state(state);
}

// A tick that does not step the detector still ends the snoozes whose calls have ended.
void refresh_snoozes(app_core::AppState& state, const DetectionInput& input, std::uint64_t now) {
  if (!state.call_detector) return;
  state.call_detector->with([&](CallDetector& d) { call_detector_refresh(d, input, now); });
}

// The confirmed call to start recording, when the mode records on its own.
std::optional<DetectedCall> step_detector(const app_core::AppStatePtr& state, const DetectionInput& input,
                                          const DetectionSettings& s) {
  const std::uint64_t now = now_unix_ms();
  if (s.mode == app_core::CallDetectionMode::Off) {
    refresh_snoozes(*state, input, now);
    clear_detected_call(*state);
    return std::nullopt;
  }
  const std::optional<DetectedCall> call = state->call_detector->with(
      [&](CallDetector& d) { return call_detector_tick(d, input, s.excluded, s.confirm_ms, now); });
  if (!call) {
    clear_detected_call(*state);
  } else if (s.mode == app_core::CallDetectionMode::AutoRecord) {
    return call;
  } else {
    ask_about_call(*state, *call);
  }
  return std::nullopt;
}

// Whether the recorded call has gone quiet for long enough to finish the meeting; refreshes the clock.
bool watch_recording(const app_core::AppStatePtr& state, const DetectionInput& input) {
  bool finish = false;
  struct Seen {
    std::string key;
    bool voice_note = false;
    bool activity_seen = false;
  };
  const std::optional<Seen> seen = state->runtime_state.with([](app_core::RuntimeState& rs) -> std::optional<Seen> {
    if (!rs.active_meeting || rs.active_meeting->signature_key.empty()) return std::nullopt;
    return Seen{rs.active_meeting->signature_key, rs.active_meeting->voice_note, rs.active_meeting->activity_seen};
  });
  if (seen) {
    if (state->audio_engine->meeting_paused.load()) {
      state->runtime_state.with([](app_core::RuntimeState& rs) {
        if (rs.active_meeting) rs.active_meeting->quiet_ticks = 0;
      });
    } else {
      const float sys = state->audio_engine->audio_levels_snapshot().sys;
      bool playing = false;
      for (const auto& p : input.audio_processes) {
        if (p.playing && !is_ignored_process(p.path, p.exe_name)) {
          playing = true;
          break;
        }
      }
      if ((playing || sys > kQuietSystemLevel) && !seen->activity_seen) {
        state->runtime_state.with([](app_core::RuntimeState& rs) {
          if (!rs.active_meeting) return;
          rs.active_meeting->voice_note = false;
          rs.active_meeting->activity_seen = true;
        });
      }
      const bool present = call_still_present(input, seen->key);
      const std::uint32_t limit = quiet_tick_limit(seen->voice_note, playing, seen->activity_seen);
      finish = state->runtime_state.with([&](app_core::RuntimeState& rs) {
        if (!rs.active_meeting) return false;
        std::uint32_t& quiet = rs.active_meeting->quiet_ticks;
        if (sys <= kQuietSystemLevel && !present) {
          if (quiet < UINT32_MAX) ++quiet;
          return quiet >= limit;
        }
        quiet = 0;
        return false;
      });
    }
  }
  const auto now = std::chrono::steady_clock::now();
  const std::optional<std::uint64_t> secs =
      state->runtime_state.with([now](app_core::RuntimeState& rs) -> std::optional<std::uint64_t> {
        if (!rs.active_meeting) return std::nullopt;
        return app_core::meeting_elapsed_seconds(rs, now);
      });
  if (secs) app_core::post_window_command(app_core::RecordingClock{app_core::recording_clock_text(*secs)});
  return finish;
}

// Starting opens the devices and finishing stops them; both wait on the audio worker, so they run on the
// blocking pool.
Task<void> start_detected_meeting(app_core::AppStatePtr state, DetectedCall call) {
  try {
    // Named, not a temporary of the awaited expression (g++ 12 mishandles those).
    auto job = [state, call]() {
      start_meeting(state, call.suggested_title, call.provider_name, call.app_name, call.signature_key,
                    call.is_voice_note_candidate);
    };
    co_await run_blocking(state->runtime->blocking_pool(), std::move(job));
  } catch (const std::exception& e) {
    // Tried again next tick: the detector keeps returning the confirmed call while it lasts.
    spdlog::debug("Detected call not recorded yet: {}", e.what());
  }
}

Task<void> finish_quiet_meeting(app_core::AppStatePtr state) {
  auto job = [state]() { finish_meeting(state, StopBy::CallEnded); };
  co_await run_blocking(state->runtime->blocking_pool(), std::move(job));
}

}  // namespace

std::optional<std::string> find_screen_share_process(const std::vector<platform::ProcessEntry>& processes) {
  for (const auto& p : processes) {
    const std::string n = text::ascii_lower(p.name);
    if (n == "cpthost" || n == "cpthost.exe") return p.name;
  }
  return std::nullopt;
}

std::uint32_t quiet_tick_limit(bool voice_note, bool anything_playing, bool activity_seen) {
  return (voice_note && !anything_playing && !activity_seen) ? kVoiceNoteQuietTicks : kCallQuietTicks;
}

namespace {

// Runs on the blocking pool: every call here may wait on the sound or display server.
DetectionInput take_sample(platform::DetectionSignals& signals, bool screen_share_due) {
  DetectionInput input = collect_detection_input(signals);
  const bool capturing = std::any_of(input.audio_processes.begin(), input.audio_processes.end(),
                                     [](const AudioProcess& p) { return p.capturing; });
  if (screen_share_due && !capturing) {
    if (auto name = find_screen_share_process(signals.process_list())) input.process_names.push_back(std::move(*name));
  }
  return input;
}

}  // namespace

Task<void> meeting_monitor_tick(app_core::AppStatePtr state, MonitorTaskState& ts) {
  try {
    ++ts.tick;
    end_expired_meter_test(*state);
    const DetectionSettings settings = read_settings(*state);

    std::shared_ptr<platform::DetectionSignals> signals = state->platform ? state->platform->detection : nullptr;
    const bool screen_share_due = ts.tick % 5 == 0;
    DetectionInput input;
    if (signals) {
      auto job = [signals, screen_share_due]() { return take_sample(*signals, screen_share_due); };
      input = co_await run_blocking(state->runtime->blocking_pool(), std::move(job));
    }

    remember_foreground(*state, input);

    std::optional<DetectedCall> to_start;
    bool to_finish = false;
    if (!(state->audio_engine && state->audio_engine->meeting_recording.load()))
      to_start = step_detector(state, input, settings);
    else {
      refresh_snoozes(*state, input, now_unix_ms());
      to_finish = watch_recording(state, input);
    }
    if (call_snoozes_unsaved(*state)) {
      auto save = [state]() { save_call_snoozes(*state); };
      co_await run_blocking(state->runtime->blocking_pool(), std::move(save));
    }
    if (to_start) co_await start_detected_meeting(state, *to_start);
    if (to_finish) co_await finish_quiet_meeting(state);
  } catch (const std::exception& e) {
    spdlog::warn("Meeting monitor tick failed: {}", e.what());
  }
}

Task<void> run_meeting_monitor(std::weak_ptr<app_core::AppState> weak, std::chrono::nanoseconds interval) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  MonitorTaskState ts;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      app_core::AppStatePtr state = weak.lock();
      if (!state) co_return;
      co_await meeting_monitor_tick(state, ts);
    }
    // A fixed period: a slow tick shortens the following wait instead of drifting; ticks that were missed
    // entirely are not made up.
    next += interval;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void spawn_meeting_monitor(const app_core::AppStatePtr& state, std::chrono::nanoseconds interval) {
  asio::co_spawn(state->runtime->executor(), run_meeting_monitor(state, interval), asio::detached);
}

}  // namespace tovren::meeting_flow
