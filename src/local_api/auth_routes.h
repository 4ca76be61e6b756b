#pragma once
// Sign-in from the pages: the browser sign-in (a one-time nonce handed to the cloud's sign-in page and
// the loopback callback that brings the session back), the credential sign-ins that ask the cloud
// directly (e-mail code, password, pairing code), the API key, and sign-out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api_client/sign_in_link.h"
#include "app_core/app_state.h"
#include "ui/http.h"

namespace tovren::ui {
class Router;
}

namespace tovren::local_api {

// API keys begin with this (compared exactly, case counts).
inline constexpr std::string_view kApiKeyPrefix = "tvr_";
inline constexpr std::string_view kPairingDeviceName = "Tovren Desktop (linux)";

struct SignInStart {
  std::string nonce;
  std::uint16_t port = 0;
  std::string base_url;
};

// Makes and remembers a new nonce, which ends any browser sign-in that waited before it (see
// app_core::SignInWaits); returns it with the server port and the cloud base address it was made for.
SignInStart new_sign_in_nonce(app_core::AppState& state);

// Forgets the signed-in account in `config`: both credentials (with any stored one still waiting for its
// key), the user's e-mail and name, and the active organisation, and raises the account generation, so
// nothing under way for that account sends or applies anything more. The caller holds the configuration
// lock (`config` is what it guards, or what it is about to store there) and saves. Returns the account
// that left (app_core::account_mark), for finish_sign_out.
std::optional<std::string> forget_account(app_core::AppState& state, app_core::DesktopConfig& config);
// What follows a sign-out once the configuration holds no credential: the cached workspace empties, the
// old account's cloud work ends (see end_cloud_work_of_old_account), the status banner says `why` (by
// default that the user signed out), and the state is published. The recording meeting of the account
// that left (`leaving`, as forget_account returned it) is detached from the cloud and records on locally.
// `signed_out_in` is the account generation the sign-out raised (the configuration's once forget_account
// returned); the banner is written only while no sign-in came after it. Without it, the generation at
// the call is taken. `asks_to_sign_in`: `why` is shown as an error that asks the user to sign in, and
// goes once someone has.
boost::asio::awaitable<void> finish_sign_out(app_core::AppStatePtr state, std::optional<std::string> why,
                                             std::optional<std::string> leaving = std::nullopt,
                                             std::optional<std::uint64_t> signed_out_in = std::nullopt,
                                             bool asks_to_sign_in = false);

// The cloud answered 401 to a request sent with `credential` for account generation `generation`. When
// that is the credential stored now, for the account now signed in, the sign-in has ended: it is signed
// out as the user would sign out (the credential removed and saved, the old account's work ended, the
// recording meeting detached to record on locally) and the status says why (kSignInExpiredText, or
// kApiKeyRefusedText for an API key). Anything else changes nothing (false). Does not block: the rest
// runs on the runtime.
bool end_refused_sign_in(const app_core::AppStatePtr& state, std::uint64_t generation, std::string_view credential);
inline constexpr std::string_view kSignInExpiredText = "Your sign-in has expired. Sign in again.";
inline constexpr std::string_view kApiKeyRefusedText =
    "The API key was refused by Tovren Cloud. Sign in again, or save a new API key.";
// What a credential sign-in answers when its reply comes after the server was changed, or after another
// sign-in or a sign-out: the reply is not taken.
inline constexpr std::string_view kServerChangedWhileSigningIn =
    "The server changed while signing in, so this sign-in was not used. Sign in again.";
inline constexpr std::string_view kAccountChangedWhileSigningIn =
    "You signed in, signed out or changed servers while this sign-in was under way, so it was not used.";

// What the status banner says after a sign-out the user asked for.
inline constexpr std::string_view kSignedOutText = "Signed out of Tovren";

enum class SignInPage { Expired, NotCompleted, Connected };
// The status page shown in the browser after the callback (a complete HTML document).
std::string_view sign_in_page_html(SignInPage page);

// "Personal or Organization API keys start with 'tvr_'."
std::string api_key_prefix_error();

using ui::LocalRequest;
using ui::HttpResponse;

boost::asio::awaitable<HttpResponse> handle_auth_browser_start(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_auth_google_start(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_auth_callback(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_auth_email_start(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_auth_email_verify(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_auth_password(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_auth_pair(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_auth_apikey(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_auth_logout(app_core::AppStatePtr state, LocalRequest& request);
// The main page's answers to a held sign-in link: body {"id": the snapshot's pendingSignInLink id}.
boost::asio::awaitable<HttpResponse> handle_auth_link_sign_in(app_core::AppStatePtr state, LocalRequest& request);
boost::asio::awaitable<HttpResponse> handle_auth_link_ignore(app_core::AppStatePtr state, LocalRequest& request);

void register_auth_routes(ui::Router& router, const app_core::AppStatePtr& state);

}  // namespace tovren::local_api
