/*
 * Answers the state route with a JSON snapshot and binds the page, event and state handlers to the
 * route table by name. The table, not this code, sets each one's method and path.
 */
#include "app_core/snapshot.h"
#include "ui/local_request.h"
#include "ui/pages.h"

namespace tovren::ui {

boost::asio::awaitable<HttpResponse> handle_get_state(app_core::AppStatePtr state, LocalRequest& request) {
  // With nullopt for the query token, the request header is the sole source, which matches this
  // route's Header rule in the table.
  if (!check_local_token(*state, request.headers, std::nullopt)) co_return HttpResponse::empty(403);
  // Built per request; nothing is cached.
  co_return HttpResponse::text(200, "application/json", app_core::state_snapshot_text(*state));
}

void register_page_routes(Router& router, const app_core::AppStatePtr& state) {
  add_local_route(router, state, "handle_app_page", BodyKind::Ignored, &handle_app_page);
  add_local_route(router, state, "handle_banner_page", BodyKind::Ignored, &handle_banner_page);
  add_local_route(router, state, "handle_pill_page", BodyKind::Ignored, &handle_pill_page);
  add_local_route(router, state, "handle_events_stream", BodyKind::Ignored, &handle_events_stream);
  add_local_route(router, state, "handle_get_state", BodyKind::Ignored, &handle_get_state);
}

}  // namespace tovren::ui
