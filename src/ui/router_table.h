#pragma once
// The local API's complete route table, kept as data, and the router built from it. Each route's handler
// is registered by the subsystem that builds it, through add_local_route; the program's assembly calls every
// registration (program::build_local_router).
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/app_state.h"
#include "ui/http.h"

namespace tovren::ui {

enum class TokenRule {
  Query,          // the page handler compares the `token` query parameter itself
  Header,         // check_local_token with the header alone
  HeaderOrQuery,  // check_local_token with the `token` query parameter too
  Nonce,          // no local token: the sign-in nonce guards the route
};

struct RouteSpec {
  std::string_view method;
  std::string_view path;
  bool local_alias;  // also answers on the path with "/local-api/" replaced by "/local/"
  TokenRule token;
  std::string_view handler;
};

struct Endpoint {
  std::string method;
  std::string path;
  bool operator==(const Endpoint&) const = default;
};
// The table with its aliases spelled out, each alias right before its "/local-api/" path.
std::vector<Endpoint> local_route_endpoints();

using LocalHandler = std::function<boost::asio::awaitable<HttpResponse>(app_core::AppStatePtr, LocalRequest&)>;

// Registers the handler named in the table on its path (and its alias), with the query record and body
// limit the table implies. Throws Error for a name the table does not have. `watch_client`: see
// RouteOptions.
void add_local_route(Router& router, const app_core::AppStatePtr& state, std::string_view handler_name,
                     BodyKind body, LocalHandler handler, bool watch_client = false);


}  // namespace tovren::ui
