#pragma once
// The pill's hide timers. Every new pill message bumps the runtime state's pill generation; a pending
// hide acts only when the generation is still the one it was scheduled with, and never hides a pill that
// is capturing, so an older message's timer cannot take down a newer one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "app_core/runtime_state.h"
#include "base/guarded.h"

namespace tovren::dictation_flow {

inline constexpr std::string_view kFailedTitle = "Dictation failed";

// Runs `fn` once after `delay` (the runtime's timers in the program, a virtual clock in tests).
using RunAfter = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;

// Under the lock: unless a capture owns the pill, it shows the failed dictation, "Dictation failed" over
// the reason. True when it did (the caller then publishes and arms the hide, as for a result).
bool show_failure_on_pill(app_core::RuntimeState& rs, std::string_view reason);

// Under the lock: when the generation is unchanged and the pill is not capturing, hides it. True when
// the pill changed (the caller then publishes the state).
bool hide_pill_if_current(app_core::RuntimeState& rs, std::uint64_t generation);

// Bumps the generation under the lock and arms a hide for it; `on_hidden` runs (without the lock) when
// the timer hid the pill.
void schedule_pill_hide_with(Guarded<app_core::RuntimeState>& runtime_state, std::chrono::milliseconds delay,
                             const RunAfter& run_after, std::function<void()> on_hidden);

}  // namespace tovren::dictation_flow
