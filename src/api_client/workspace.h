#pragma once
// The sign-in's effects on the shared state: storing the session, loading the workspace into the runtime
// caches, and choosing between the bootstrap and the anonymous probe.
#include <chrono>
#include <optional>
#include <string>
#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api_client/sign_in.h"
#include "app_core/app_state.h"

namespace tovren::api_client {

// What a sign-in does to the account it replaces. Call with the configuration lock held, `locked` being the
// stored configuration, before the new credential goes in: raises the account generation, and when
// someone was signed in who is not known to be the newcomer (`new_email`, when the sign-in names one),
// forgets that user's e-mail, name and active organisation, so that nothing of theirs goes out with the
// newcomer's calls. Settings stay.
struct AccountHandover {
  std::optional<std::string> leaving;  // the account that was signed in (app_core::account_mark)
  bool replaced = false;               // another account (or one not known to be the same) came in
};
AccountHandover hand_over_account(app_core::AppState& state, app_core::DesktopConfig& locked,
                                  const std::optional<std::string>& new_email);
// The rest, once the configuration lock is released and before the newcomer's first call: the recording
// meeting of the old account is detached, and a replaced account's cached workspace empties.
void finish_account_handover(app_core::AppState& state, const AccountHandover& handover);

// Takes the session in memory at once (apiKey untouched), hides a sign-in pill prompt, says "Connected to
// Tovren", publishes, and refreshes the workspace. The configuration is saved on the blocking pool; when the
// credential cannot be stored there, the status banner says the sign-in holds for this run only. False,
// and nothing changed, for the answer to a wait whose account generation is over
// (SignInSession::answers_generation).
bool complete_sign_in(const app_core::AppStatePtr& state, SignInSession session);
// The same for a route, which answers once the configuration is saved (still on the blocking pool).
boost::asio::awaitable<bool> complete_sign_in_and_save(app_core::AppStatePtr state, SignInSession session);

// The status text of a sign-in whose credential could not be stored, and why.
std::string sign_in_not_stored_text(std::string_view why);

boost::asio::awaitable<void> probe_auth_endpoint(app_core::AppStatePtr state, std::string base_url);

// Loads the workspace with `config`, applies it, then retries a pending offline recording. A load that
// fails is said in the state (its reason) and tried again, the n-th time after workspace_reload_pause(n)
// (n from 0), until one loads, another load succeeds, or the account changes.
boost::asio::awaitable<void> bootstrap_workspace(app_core::AppStatePtr state, app_core::DesktopConfig config);
std::chrono::milliseconds workspace_reload_pause(std::size_t attempt);

// A load for `config`'s account failed and its reason is in the state: the workspace is loaded again as
// after a failed bootstrap, until one loads, another load succeeds, or the account changes.
void spawn_workspace_reload(const app_core::AppStatePtr& state, const app_core::DesktopConfig& config);

// A reply named the signed-in user (`user`): while `config`'s account is still the one signed in, its
// e-mail and name are stored, and the recordings marked with this sign-in's fingerprint become that
// account's. Every reply that carries the user comes here.
boost::asio::awaitable<void> learn_account_from_reply(app_core::AppStatePtr state, app_core::DesktopConfig config,
                                                     Json user);

// Signed in: spawns bootstrap_workspace with a copy of the configuration; else the probe.
void spawn_bootstrap_refresh(const app_core::AppStatePtr& state);

}  // namespace tovren::api_client
