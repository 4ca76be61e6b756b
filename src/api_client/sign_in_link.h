#pragma once
// Sign-in links ("tovren://...", from the command line or handed over by a second start) and the browser
// sign-in nonces they may answer. Any web page can send the browser to such a link, so a link signs in at
// once only as the answer to a browser sign-in started here. Any other link is held in memory and put to
// the user, with the e-mail of the account it would sign in to; nothing is stored, uploaded or recorded
// for it until the user says Sign in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"

namespace tovren::api_client {

// A link without a usable token changes nothing. A link that answers the browser sign-in started here
// (it still waits, and when the link names a nonce it is that sign-in's) uses that sign-in up and signs
// in. Any other link is checked with the cloud (a workspace fetch with its token that keeps nothing) and
// then held as the question the main page asks; the main window comes forward. A link the cloud refuses,
// or that cannot be checked, is dropped with a status message. Each link replaces the question held for
// an earlier one, and a question (or a check still under way) ends with the account generation the link
// came in: a sign-in, sign-out or server switch meanwhile drops it without a word.
void handle_sign_in_link(const app_core::AppStatePtr& state, std::string_view link);

// Why a held link's Sign in is refused while an API key is stored (the key signs in, not the link).
inline constexpr std::string_view kApiKeyWinsOverLink =
    "Your saved API key is what signs in to Tovren, so this sign-in link was not used. To sign in with the link, "
    "remove the key first (Settings > Sign out), then open the link again.";

// The user's answers to the held link `id`. Nothing when done, else why not (the link is no longer held,
// or the server changed since it was checked, which drops it; or an API key is stored, which leaves the
// question held and everything as it was). Signing in goes as any sign-in does and
// waits for the configuration to be saved.
boost::asio::awaitable<std::optional<std::string>> sign_in_with_held_link(app_core::AppStatePtr state,
                                                                          std::uint64_t id);
std::optional<std::string> ignore_held_link(app_core::AppState& state, std::uint64_t id);

}  // namespace tovren::api_client
