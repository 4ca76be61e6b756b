#pragma once
// Builds the shared state with every subsystem's members. The state's own floor builds what it knows; the
// members of the floors above it (the gesture state, the dictation services, the cloud clients, the call
// detector, the upload the workspace bootstrap may start) are added here, where everything may be reached.
#include <filesystem>
#include <memory>

#include "app_core/app_state.h"
#include "base/runtime.h"
#include "platform/platform.h"

namespace tovren::program {

// Throws on a data folder or spool folder that cannot be created (the system error, no context).
app_core::AppStatePtr app_state_new(const std::filesystem::path& data_dir, std::shared_ptr<Runtime> runtime,
                                    std::shared_ptr<platform::Platform> platform);

}  // namespace tovren::program
