#pragma once
// The sign-in's effects on the shared state: storing the session, loading the workspace into the runtime
// caches, and choosing between the bootstrap and the anonymous probe.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api_client/sign_in.h"
#include "app_core/app_state.h"

namespace tovren::api_client {

// A sign-in link from the command line; a link without a usable token changes nothing.
void handle_sign_in_link(const app_core::AppStatePtr& state, std::string_view link);

// Stores the session (apiKey untouched), hides a sign-in pill prompt, says "Connected to Tovren",
// publishes, and refreshes the workspace.
void complete_sign_in(const app_core::AppStatePtr& state, SignInSession session);

boost::asio::awaitable<void> probe_auth_endpoint(app_core::AppStatePtr state, std::string base_url);

// Loads the workspace with `config`, applies it, then retries a pending offline recording.
boost::asio::awaitable<void> bootstrap_workspace(app_core::AppStatePtr state, app_core::DesktopConfig config);

// Signed in: spawns bootstrap_workspace with a copy of the configuration; else the probe.
void spawn_bootstrap_refresh(const app_core::AppStatePtr& state);

}  // namespace tovren::api_client
