#pragma once
// The meetings of the signed-in user as the main window reads and changes them: the list with its search
// and starred filter, one transcript (from memory while that meeting records), the web application in the
// browser, an edit (applied at once to the recording meeting) and a delete.
#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"
#include "ui/http.h"

namespace tovren::ui {
class Router;
}

namespace tovren::local_api {

using ui::LocalRequest;
using ui::HttpResponse;

boost::asio::awaitable<HttpResponse> handle_list_transcripts(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_get_transcript(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_open_web(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_patch_transcript(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_delete_transcript(app_core::AppStatePtr state, LocalRequest& request);

void register_transcript_routes(ui::Router& router, const app_core::AppStatePtr& state);

}  // namespace tovren::local_api
