#pragma once
// The signed-in user's glossary: adding a term in the cloud (then reloading the workspace so it shows with
// the id the cloud gave it) and removing one.
#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"
#include "ui/http.h"

namespace tovren::ui {
class Router;
}

namespace tovren::local_api {

using ui::LocalRequest;
using ui::HttpResponse;

boost::asio::awaitable<HttpResponse> handle_glossary_add(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_glossary_delete(app_core::AppStatePtr state, LocalRequest& request);

void register_glossary_routes(ui::Router& router, const app_core::AppStatePtr& state);

}  // namespace tovren::local_api
