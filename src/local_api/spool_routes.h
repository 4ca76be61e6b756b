#pragma once
// The offline recordings strip: retry the upload of a recording that has not reached the cloud, discard
// it, and play its audio in the pages.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"
#include "ui/http.h"

namespace tovren::ui {
class Router;
}

namespace tovren::local_api {

// False for an id that could leave the spool folder: one holding "/", "\" or "..".
bool spool_id_acceptable(std::string_view id);

boost::asio::awaitable<ui::HttpResponse> handle_spool_retry(app_core::AppStatePtr state, ui::LocalRequest& request);
boost::asio::awaitable<ui::HttpResponse> handle_spool_delete(app_core::AppStatePtr state, ui::LocalRequest& request);
boost::asio::awaitable<ui::HttpResponse> handle_spool_audio(app_core::AppStatePtr state, ui::LocalRequest& request);

void register_spool_routes(ui::Router& router, const app_core::AppStatePtr& state);

}  // namespace tovren::local_api
