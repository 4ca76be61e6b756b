#pragma once
// The organisation selector and the settings view: switching and refreshing the cloud workspace, the
// settings patch, the permission actions and the short audio meter test.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"
#include "app_core/config.h"
#include "base/json.h"
#include "ui/http.h"

namespace tovren::ui {
class Router;
}

namespace tovren::local_api {

inline constexpr std::uint64_t kMinDetectionConfirmMs = 500;
inline constexpr std::uint64_t kMaxDetectionConfirmMs = 30000;
inline constexpr std::chrono::seconds kMeterTestDuration{6};

// What a settings patch does: the whole new configuration, or the reason it was refused (then nothing of
// it applies), and the side effects its keys ask for.
struct ConfigPatchResult {
  std::optional<std::string> error;
  app_core::DesktopConfig config;
  bool reopen_banners = false;  // showFloatingRecordingBar given as true
  std::optional<app_core::DictationTapMode> tap_mode;
  std::optional<bool> minimize_to_tray;
  // A member refused while the rest of the patch applies: its name and why.
  std::optional<std::pair<std::string, std::string>> refused_member;
};

// Applies the patch's keys to a copy of `current`. Keys that are absent or of a JSON type the key does not
// take change nothing. A body that is not an object refuses the whole patch; a server address that no
// cloud call could use is refused alone (the other members still apply).
ConfigPatchResult apply_config_patch(const app_core::DesktopConfig& current, const Json& body);

// Asks the desktop to open a web address, on the blocking pool: the desktop may take its time answering.
boost::asio::awaitable<void> open_uri_off_workers(app_core::AppStatePtr state, std::string uri);

using ui::LocalRequest;
using ui::HttpResponse;

boost::asio::awaitable<HttpResponse> handle_workspace_switch(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_workspace_refresh(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_config_patch(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_permissions_action(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_reset_accessibility(app_core::AppStatePtr state, LocalRequest& request);

void register_workspace_routes(ui::Router& router, const app_core::AppStatePtr& state);

}  // namespace tovren::local_api
