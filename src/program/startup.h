#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_core/app_state.h"
#include "platform/platform.h"

namespace tovren::program {

// Starts the background work of a running program, once: the level pump on the runtime and the hotkey
// polling thread. The meeting monitor and the live-session supervisor join here when meetings are built.
// It also starts taking the command lines of later starts (see `claim_running_program`).
// Tasks run for the life of the process; nothing waits for them.
void spawn_startup_tasks(const app_core::AppStatePtr& state);

// From now on the command line of each later start reaches `handle_second_start` on the main thread.
void take_second_starts(const app_core::AppStatePtr& state);

// The first argument after the program path that begins with "tovren://" (byte for byte).
std::optional<std::string> sign_in_link_from_args(const std::vector<std::string>& args);

// The name the running program holds on the session bus. It is derived from the data folder's absolute
// path, so programs on different data folders (tests run many at once) never meet, and two spellings of
// one folder ("a/b", "/x/a/b/") give one name.
std::string single_instance_app_id(const std::filesystem::path& data_dir);

// Makes this start the one running program on its data folder, before anything reads the folder. False
// when another running program took this start's command line: the caller then ends with `exit_code`
// and starts nothing.
bool claim_running_program(platform::Platform& platform, const std::filesystem::path& data_dir,
                           const std::vector<std::string>& args, int& exit_code);

// A later start's command line, in the running program (main thread): its sign-in link is completed as a
// link at start-up is; without one the main window comes forward.
void handle_second_start(const app_core::AppStatePtr& state, const std::vector<std::string>& args);

}  // namespace tovren::program
