#pragma once
// The buttons of the recording banner, the dictation pill and the main window's notice bar: hide the
// banner (optionally for good), dismiss the finished-meeting notice or the status message, the compact
// banner, and bringing the main window forward on a page.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"
#include "base/json.h"
#include "ui/http.h"

namespace tovren::ui {
class Router;
}

namespace tovren::local_api {

using ui::LocalRequest;
using ui::HttpResponse;

// Size of the hidden banner window, the same one publish_state places when nothing shows.
inline constexpr double kHiddenBannerWidth = 296;
inline constexpr double kHiddenBannerHeight = 54;

// Sends the "navigate" event the main page follows; nobody listening is fine.
void send_navigate(app_core::AppState& state, const Json& payload);

boost::asio::awaitable<HttpResponse> handle_banner_hide(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_banner_open_live(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_banner_compact(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_meeting_dismiss_done(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_dismiss_banner_message(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_open_transcript(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_pill_open_signin(app_core::AppStatePtr state, LocalRequest& request);

void register_banner_routes(ui::Router& router, const app_core::AppStatePtr& state);

}  // namespace tovren::local_api
