#include "app_core/startup.h"

#include "dictation_flow/dictation.h"

namespace tovren::app_core {

void spawn_startup_tasks(const AppStatePtr& state) {
  // Meeting monitor and live-session supervisor come first here once meetings exist.
  dictation_flow::spawn_level_pump(state);
  dictation_flow::start_hotkey_poller(state);
}

}  // namespace tovren::app_core
