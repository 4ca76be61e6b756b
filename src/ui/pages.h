#pragma once
// The routes that feed the three pages: the page documents, the state snapshot and the event stream.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/app_state.h"
#include "base/event_bus.h"
#include "ui/http.h"
#include "ui/router_table.h"

namespace tovren::ui {

inline constexpr std::string_view kUiTokenPlaceholder = "__TOVREN_UI_TOKEN__";
inline constexpr std::chrono::milliseconds kEventKeepAlive{15000};

// Every placeholder replaced by the token, left to right, without re-scanning what was inserted.
std::string inject_ui_token(std::string_view page, std::string_view token);
std::string app_page_html(std::string_view token);
std::string banner_page_html(std::string_view token);
std::string pill_page_html(std::string_view token);

boost::asio::awaitable<HttpResponse> handle_app_page(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_banner_page(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_pill_page(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_get_state(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_events_stream(app_core::AppStatePtr state, LocalRequest& request);
// The event stream with another keep-alive interval (tests and benchmarks).
LocalHandler make_events_stream_handler(std::chrono::milliseconds keep_alive);

// "event: {name}\ndata: {json}\n\n".
std::string sse_frame(const UiEvent& event);

// Registers the five routes above (the state route needs the snapshot builder).
void register_page_routes(Router& router, const app_core::AppStatePtr& state);

}  // namespace tovren::ui
