#include "app_core/startup.h"

#include "dictation_flow/dictation.h"
#include "meeting_flow/meeting_monitor.h"

namespace tovren::app_core {

void spawn_startup_tasks(const AppStatePtr& state) {
  meeting_flow::spawn_meeting_monitor(state);
  // The live-session supervisor joins here once live meetings exist.
  dictation_flow::spawn_level_pump(state);
  dictation_flow::start_hotkey_poller(state);
}

}  // namespace tovren::app_core
