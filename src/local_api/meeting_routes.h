#pragma once
// Meeting recording controls of the banner and the main window: start, stop, cancel and pause, the answers
// to the banner's question about a detected call, and cancelling a running upload.
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"
#include "ui/http.h"

namespace tovren::ui {
class Router;
}

namespace tovren::local_api {

using ui::LocalRequest;
using ui::HttpResponse;

inline constexpr std::string_view kDesktopMeetingProvider = "Desktop Meeting";

// Adds `name` to the excluded applications unless an entry equal to it ignoring ASCII case is already
// there; true when the list changed.
bool add_excluded_app(std::vector<std::string>& excluded, std::string_view name);

boost::asio::awaitable<HttpResponse> handle_meeting_start(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_meeting_stop(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_meeting_cancel(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_meeting_pause(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_meeting_accept_detected(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_meeting_always_auto(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_meeting_snooze(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_meeting_ignore_app(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_meeting_cancel_upload(app_core::AppStatePtr state, LocalRequest& request);

// The body shared by accept-detected and always-auto: starts recording the pending detected call.
boost::asio::awaitable<HttpResponse> accept_detected_meeting(app_core::AppStatePtr state, const ui::HttpHeaders& headers);

void register_meeting_routes(ui::Router& router, const app_core::AppStatePtr& state);

}  // namespace tovren::local_api
