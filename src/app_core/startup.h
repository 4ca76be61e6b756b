#pragma once
#include "app_core/app_state.h"

namespace tovren::app_core {

// Starts the background work of a running program, once: the level pump on the runtime and the hotkey
// polling thread. The meeting monitor and the live-session supervisor join here when meetings are built.
// Tasks run for the life of the process; nothing waits for them.
void spawn_startup_tasks(const AppStatePtr& state);

}  // namespace tovren::app_core
