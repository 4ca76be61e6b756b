#pragma once
// The loopback HTTP server: binds "127.0.0.1:0" on the runtime and serves a router until the process ends.
#include <cstdint>
#include <memory>
#include <string>

#include "base/runtime.h"
#include "ui/http.h"

namespace tovren::ui {

// Binds a listener on "127.0.0.1:0" and spawns the serving task for `router` on the runtime. Blocks the
// calling thread (never a runtime worker) until bound; returns the port or throws the bind error as is.
// A connection whose request carries `page_token` (the run's UI token, in the header or the `token` query
// parameter) is the page's: it keeps its place when the connection cap makes room for others.
std::uint16_t serve_router(Runtime& runtime, std::shared_ptr<const Router> router, std::string page_token);

}  // namespace tovren::ui
