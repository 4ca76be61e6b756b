#pragma once
// The meeting monitor: the background task that samples the detection signals every 1.25 s, remembers the
// foreground application, steps the call detector and asks about or records a confirmed call, and, while
// a meeting records, stops it once its call has gone quiet and refreshes the recording clock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_core/app_state.h"
#include "base/async.h"
#include "meeting_flow/detection_input.h"
#include "platform/detection.h"

namespace tovren::meeting_flow {

inline constexpr std::chrono::nanoseconds kMonitorInterval = std::chrono::seconds(1) + std::chrono::milliseconds(250);
// System audio above this level counts as activity of the recorded call.
inline constexpr float kQuietSystemLevel = 0.012f;
inline constexpr std::uint32_t kVoiceNoteQuietTicks = 10;
inline constexpr std::uint32_t kCallQuietTicks = 48;

// What the task keeps between ticks.
struct MonitorTaskState {
  std::uint64_t tick = 0;
};

// Runs one tick. Never throws (a failing step is logged and the tick goes on).
Task<void> meeting_monitor_tick(app_core::AppStatePtr state, MonitorTaskState& task_state);

// The task itself: ticks at once, then every `interval`, for as long as the state lives.
Task<void> run_meeting_monitor(std::weak_ptr<app_core::AppState> state, std::chrono::nanoseconds interval);

// Spawns the task on the state's runtime; returns at once.
void spawn_meeting_monitor(const app_core::AppStatePtr& state, std::chrono::nanoseconds interval = kMonitorInterval);

// Pure pieces of a tick.
// The name of the first screen-sharing helper process of the meeting client, as the system spells it.
std::optional<std::string> find_screen_share_process(const std::vector<platform::ProcessEntry>& processes);
// The number of quiet ticks after which a recording ends.
std::uint32_t quiet_tick_limit(bool voice_note, bool anything_playing, bool activity_seen);

}  // namespace tovren::meeting_flow
