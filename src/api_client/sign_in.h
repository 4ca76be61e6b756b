#pragma once
// Sign-in: links, sign-in replies, the anonymous probe, and the workspace bootstrap call.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api_client/http_client.h"
#include "app_core/app_state.h"
#include "app_core/config.h"
#include "app_core/runtime_state.h"
#include "base/json.h"

namespace tovren::api_client {

struct SignInSession {
  std::string session_token;  // stored as given, never trimmed
  std::optional<std::string> user_email;
  std::optional<std::string> user_name;
  std::optional<std::string> active_org_id;
  // Set when the sign-in is the answer to something that waited (a browser sign-in, a held sign-in
  // link): it goes in only while the account generation is still the one it waited in, and changes
  // nothing once another sign-in, a sign-out or a server switch has come first.
  std::optional<std::uint64_t> answers_generation;
};

// A "tovren://" link: "token"/"sessionToken" (last wins, untrimmed), "orgId"/"activeOrgId" (trimmed; a
// blank one keeps an earlier value) and "nonce" (last wins, as given; an empty one still counts as given)
// from its form-encoded query. Nothing for a link that does not parse, has no token, or whose token is
// blank (a blank credential could never authorise a call).
struct SignInLink {
  SignInSession session;
  // The browser sign-in started here that the link says it answers.
  std::optional<std::string> nonce;
};
std::optional<SignInLink> parse_sign_in_link(std::string_view link);

// The reply of a credential sign-in call. Failure status: CloudError from the body. "mfaRequired": true
// fails with the two-factor sentence; a missing, non-string or blank token fails with "Server response did
// not include a session token".
SignInSession parse_auth_reply(const HttpReply& reply);

// The e-mail-code flag of a reply: false only when "emailMagicCodeAvailable" is the boolean false.
bool email_code_available(const Json& reply);

app_core::WorkspaceBootstrap workspace_from_reply(Json reply);

// GET /api/mobile/bootstrap, authorised. Context "Failed reaching Tovren Cloud".
boost::asio::awaitable<app_core::WorkspaceBootstrap> cloud_fetch_bootstrap(HttpClients client,
                                                                           app_core::DesktopConfig config);

// Whose a credential is, asked of the cloud with that credential alone and no organisation (a workspace
// fetch whose reply is kept nowhere): `asked` is the configuration to send it with. Exactly one of
// `refused` (the cloud said no: a client error status, with the cloud's reason) and `unchecked` (no
// answer about the credential: no reply, a server failure, the account changing meanwhile) is set when
// the check did not succeed.
struct CredentialCheck {
  std::optional<std::string> email;  // of the account, when the reply names it
  std::optional<std::string> refused;
  std::optional<std::string> unchecked;
};
boost::asio::awaitable<CredentialCheck> check_credential(std::shared_ptr<HttpClients> client,
                                                         app_core::DesktopConfig asked);

// GET /api/auth/me anonymously; the flag, or nothing when no reply arrived (a failure status gives true).
boost::asio::awaitable<std::optional<bool>> probe_email_code(HttpClients client, std::string base_url);

// A stored sign-in that did not open at start (its key was not found yet) is opened as soon as its key
// turns up: the key sources are asked on the blocking pool, never on the event loop or under the
// configuration lock, again every `retry` while a keyring has not answered. The user is told once, in the
// status banner, that the stored sign-in could not be read and why. Nothing runs when nothing waits.
void spawn_stored_sign_in_recovery(const app_core::AppStatePtr& state,
                                   std::chrono::milliseconds retry = std::chrono::seconds(3));

}  // namespace tovren::api_client
