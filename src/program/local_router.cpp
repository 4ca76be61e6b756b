/*
 * Puts the page and API handlers on one router, arranges them by the route table and serves the
 * result. start_local_server() runs the whole sequence: raise the descriptor limit, build the
 * router, start serving, then publish the port in the shared state. The same state object is given
 * to each group of handlers.
 */
#include "program/local_router.h"

#include "base/fd_limit.h"
#include "local_api/auth_routes.h"
#include "local_api/banner_routes.h"
#include "local_api/dictation_routes.h"
#include "local_api/glossary_routes.h"
#include "local_api/import_routes.h"
#include "local_api/meeting_routes.h"
#include "local_api/notes_routes.h"
#include "local_api/spool_routes.h"
#include "local_api/transcript_routes.h"
#include "local_api/transcript_routes_actions.h"
#include "local_api/transcript_routes_files.h"
#include "local_api/workspace_routes.h"
#include "ui/pages.h"
#include "ui/router_table.h"

namespace tovren::program {

ui::Router build_local_router(const app_core::AppStatePtr& state) {
  ui::Router router;
  ui::register_page_routes(router, state);
  local_api::register_auth_routes(router, state);
  local_api::register_workspace_routes(router, state);
  local_api::register_glossary_routes(router, state);
  local_api::register_banner_routes(router, state);
  local_api::register_dictation_routes(router, state);
  local_api::register_spool_routes(router, state);
  local_api::register_meeting_routes(router, state);
  local_api::register_notes_routes(router, state);
  local_api::register_import_routes(router, state);
  local_api::register_transcript_routes(router, state);
  local_api::register_transcript_action_routes(router, state);
  local_api::register_transcript_file_routes(router, state);
  const auto endpoints = ui::local_route_endpoints();
  // A route's rank is the index of the first table entry with the same method and pattern. With
  // three entries, a match on the second gives 1, while a route the table does not list gives 3,
  // one past the last index.
  router.reorder([&](const ui::Router::Route& r) {
    for (std::size_t i = 0; i < endpoints.size(); ++i)
      if (endpoints[i].method == r.method && endpoints[i].path == r.pattern) return i;
    return endpoints.size();
  });
  return router;
}


std::uint16_t start_local_server(const app_core::AppStatePtr& state) {
  // Before the listener exists: the pending cap is a share of the descriptors the process may open.
  raise_open_file_limit();
  auto router = std::make_shared<const ui::Router>(build_local_router(state));
  const std::uint16_t port = ui::serve_router(*state->runtime, std::move(router), state->ui_token);
  // Stored only once serve_router() has returned the port, so the slot stays untouched if serving
  // throws.
  state->server_port.set(port);
  return port;
}

}  // namespace tovren::program
