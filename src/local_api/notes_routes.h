#pragma once
// Notes typed in the main window while a meeting records: kept at once with the recording (so they
// survive a crash and travel with its upload) and, when the cloud already knows the meeting, saved there.
#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"
#include "ui/http.h"

namespace tovren::ui {
class Router;
}

namespace tovren::local_api {

boost::asio::awaitable<ui::HttpResponse> handle_live_notes(app_core::AppStatePtr state, ui::LocalRequest& request);

void register_notes_routes(ui::Router& router, const app_core::AppStatePtr& state);

}  // namespace tovren::local_api
