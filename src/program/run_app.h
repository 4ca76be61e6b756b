#pragma once
// The desktop shell's start-up: builds the shared state, binds the local server, starts the background work,
// creates the windows, web views and tray, and runs the window event loop on the calling (main) thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.h"
#include "platform/platform.h"

namespace tovren::program {

// Returns only when start-up fails, by throwing the error (main prints it and exits 1).
[[noreturn]] void run_app(const std::filesystem::path& data_dir, std::shared_ptr<Runtime> runtime,
                          std::optional<std::string> sign_in_link, std::shared_ptr<platform::Platform> platform);

}  // namespace tovren::program
