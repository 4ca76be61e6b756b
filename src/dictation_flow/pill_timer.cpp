/*
 * Puts failures on the pill and takes messages down again after a delay. Arming a hide takes a
 * freshly bumped generation; when it fires, checking that number and hiding happen in one locked
 * step.
 */
#include "dictation_flow/pill_timer.h"

#include <memory>
#include <string>

namespace tovren::dictation_flow {

bool show_failure_on_pill(app_core::RuntimeState& rs, std::string_view reason) {
  if (rs.pill.capturing) return false;
  std::string label(kFailedTitle);
  // The separator is a UTF-8 middle dot; an empty reason leaves the bare title.
  if (!reason.empty()) label += " \xC2\xB7 " + std::string(reason);
  rs.pill.visible = true;
  rs.pill.latched = false;
  rs.pill.kind = "error";
  rs.pill.label = std::move(label);
  rs.pill.show_enable_paste = false;
  rs.pill.can_retry = false;
  return true;
}

bool hide_pill_if_current(app_core::RuntimeState& rs, std::uint64_t generation) {
  if (rs.pill_generation != generation || rs.pill.capturing || !rs.pill.visible) return false;
  rs.pill.visible = false;
  return true;
}

void schedule_pill_hide_with(Guarded<app_core::RuntimeState>& runtime_state, std::chrono::milliseconds delay,
                             const RunAfter& run_after, std::function<void()> on_hidden) {
  const std::uint64_t generation = runtime_state.with([](app_core::RuntimeState& rs) { return ++rs.pill_generation; });
  // The task holds runtime_state by reference, so run_after must not call it once the state is
  // gone.
  run_after(delay, [&runtime_state, generation, on_hidden = std::move(on_hidden)] {
    const bool changed =
        runtime_state.with([generation](app_core::RuntimeState& rs) { return hide_pill_if_current(rs, generation); });
    if (changed && on_hidden) on_hidden();
  });
}

}  // namespace tovren::dictation_flow
