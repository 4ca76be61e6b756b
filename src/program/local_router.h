#pragma once
// The program's local server: every page and API route registered on one router, in the order of the
// route table, and served on the loopback address.
#include <cstdint>

#include "app_core/app_state.h"
#include "ui/http.h"
#include "ui/local_server.h"

namespace tovren::program {

// The router with every handler, in table order.
ui::Router build_local_router(const app_core::AppStatePtr& state);

// Builds the router with the shared state, binds, stores the port in the state's port slot and returns it.
std::uint16_t start_local_server(const app_core::AppStatePtr& state);

}  // namespace tovren::program
