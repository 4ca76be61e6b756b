/*
 * Hands the shared application state to the meeting and dictation background jobs in turn, keeping
 * no handle by which a caller could stop them.
 */
#include "app_core/startup.h"

#include "dictation_flow/dictation.h"
#include "meeting_flow/live_sync.h"
#include "meeting_flow/meeting_monitor.h"

namespace tovren::app_core {

void spawn_startup_tasks(const AppStatePtr& state) {
  meeting_flow::spawn_meeting_monitor(state);
  meeting_flow::spawn_live_meeting_sync(state);
  dictation_flow::spawn_level_pump(state);
  dictation_flow::start_hotkey_poller(state);
}

}  // namespace tovren::app_core
