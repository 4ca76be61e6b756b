#pragma once
// The loopback HTTP server: binds "127.0.0.1:0" on the runtime and serves a router until the process ends.
#include <cstdint>
#include <memory>

#include "base/runtime.h"
#include "ui/http.h"

namespace tovren::ui {

// Binds a listener on "127.0.0.1:0" and spawns the serving task for `router` on the runtime. Blocks the
// calling thread (never a runtime worker) until bound; returns the port or throws the bind error as is.
std::uint16_t serve_router(Runtime& runtime, std::shared_ptr<const Router> router);

}  // namespace tovren::ui
