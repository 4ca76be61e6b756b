#pragma once
// The pages' way to drive dictation without the hotkey: the pill's Done and cancel buttons, the test pad's
// start, and copying or re-inserting a history entry.
#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"
#include "ui/http.h"

namespace tovren::ui {
class Router;
}

namespace tovren::local_api {

boost::asio::awaitable<ui::HttpResponse> handle_dictation_action(app_core::AppStatePtr state, ui::LocalRequest& request);

void register_dictation_routes(ui::Router& router, const app_core::AppStatePtr& state);

}  // namespace tovren::local_api
