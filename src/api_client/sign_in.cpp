/*
 * Turns sign-in links, auth replies and workspace replies into typed values, and runs the
 * coroutines that ask the cloud about them. Sending is kept apart from reading: a credential check
 * runs the workspace fetch and turns its exceptions into result fields, and the e-mail-code probe
 * shares its flag reader with that fetch. The recovery of a stored sign-in is a detached loop
 * beside all this. It shares the configuration, the account generation and the status banner with
 * the rest of the program, and acts on them only while the generation is the one it knows.
 */
#include "api_client/sign_in.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <spdlog/spdlog.h>

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "api_client/workspace.h"
#include "app_core/snapshot.h"
#include "base/async.h"
#include "base/error_text.h"
#include "base/text.h"
#include "platform/credentials.h"

namespace tovren::api_client {

namespace {

// Decodes the whole text to bytes first and checks UTF-8 only then, since one character may span
// several escapes: "%C3%A9" gives two bytes that form one letter. A '%' without two hex digits
// after it is kept as it stands, so "100%" comes through unchanged.
std::string form_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string raw;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      raw.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter A; the loop's own ++i then steps past the
      // last digit.
      raw.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      raw.push_back(s[i]);
    }
  }
  if (text::is_valid_utf8(raw)) return raw;
  std::string out;
  // Bytes that are not valid UTF-8 are rebuilt one scalar at a time; the loop ends because
  // next_scalar moves i forward.
  std::size_t i = 0;
  while (i < raw.size()) text::append_utf8(out, text::next_scalar(raw, i));
  return out;
}

// The two wordings match what recover_stored_sign_in does next: while the keys are not settled it
// goes on asking, so waiting is enough; once they are settled it stops, and only a new sign-in
// helps.
std::string unread_sign_in_message(const platform::CredentialKeyStatus& keys) {
  // Kept short: the banner shows one line.
  if (!keys.settled)
    return "Your stored sign-in could not be read yet: " + keys.problem + ". It opens once the keyring is unlocked.";
  const std::string why = keys.problem.empty() ? "no key on this computer opens it" : keys.problem;
  return "Your stored sign-in could not be read: " + why + ". Sign in again to replace it.";
}

// The stored sign-in waits for its key as the account of the generation the program started with
// (`stored`): once the user signs in another way, signs out or changes servers, it is over, and nothing
// of it is opened or said again.
boost::asio::awaitable<void> recover_stored_sign_in(app_core::AppStatePtr state, app_core::DesktopConfig stored,
                                                    std::chrono::milliseconds retry) {
  platform::CredentialProtector* protector = state->platform->credentials.get();
  // Set with the first failure message. It keeps later rounds quiet and decides whether a success
  // is announced at all.
  bool told = false;
  // The banner is written in the same lock hold as the check that the account is still the stored one:
  // a sign-out raises the generation before it says its own word, so this lands before that or not at all.
  auto say = [&state, &stored](std::string message, bool is_error) {
    return app_core::apply_for_account(*state, stored, [&](app_core::RuntimeState& rs) {
      rs.status_banner = app_core::StatusBannerMsg{std::move(message), is_error};
    });
  };
  for (;;) {
    auto refresh = [protector] { return protector->refresh_keys(); };
    const platform::CredentialKeyStatus keys = co_await run_blocking(state->runtime->blocking_pool(), refresh);
    // Both stay false when the generation has moved on, so the loop then ends at the `!waiting`
    // check without a word.
    bool opened = false;
    bool waiting = false;
    {
      // Held from the generation check through the opening, so the account cannot change between
      // the two, and released before the banner and the publishing below.
      auto cfg = state->config.lock();
      if (cfg->account_generation == stored.account_generation) {
        opened = app_core::config_open_unread_credentials(*cfg, *protector);
        // Read after the attempt: `opened` and `waiting` can both be true, and the loop then goes
        // on for what is still unread.
        waiting = app_core::config_has_unread_credentials(*cfg);
        // Opening it is a sign-in like any other: in the same hold, what waited while signed out (a
        // browser sign-in, a link's question) is over, and so is cloud work started without this account.
        if (opened) {
          app_core::new_account_generation(*state, *cfg);
          // Follows the generation just raised. With the old number, say() and the next round
          // would take this very opening for someone else's sign-in and give up.
          stored.account_generation = cfg->account_generation;
        }
      }
    }
    if (opened) {
      spdlog::info("The stored sign-in opened with a credential key found after start");
      if (state->http_clients) state->http_clients->abandon_stale_transfers();
      // Only takes back an earlier failure banner; a sign-in that opens in the first round passes
      // without one.
      if (told) say("Connected to Tovren", false);
      app_core::publish_state(*state);
      spawn_bootstrap_refresh(state);
    }
    if (!waiting) co_return;
    if (!told) {
      told = true;
      if (say(summarize_error_body(unread_sign_in_message(keys)), true)) app_core::publish_state(*state);
    }
    // Every source answered and none opens it: asking again cannot help.
    if (keys.settled) co_return;
    // A timer error lands in `ec` instead of being thrown, so it only brings the next round
    // forward.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, retry);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

}  // namespace

void spawn_stored_sign_in_recovery(const app_core::AppStatePtr& state, std::chrono::milliseconds retry) {
  if (!state->platform || !state->platform->credentials) return;
  // The check for unread credentials and the generation the loop compares against come from this
  // one copy, so both describe the same moment.
  app_core::DesktopConfig stored = state->config.copy();
  if (!app_core::config_has_unread_credentials(stored)) return;
  boost::asio::co_spawn(state->runtime->executor(), recover_stored_sign_in(state, std::move(stored), retry),
                        boost::asio::detached);
}

// Splits the query at '&' and '=' while it is still encoded and decodes each piece afterwards, so
// an escaped separator cannot split a value: "token=a%26b&orgId=+o1+" gives the token "a&b" and
// the organisation "o1".
std::optional<SignInLink> parse_sign_in_link(std::string_view link) {
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed) return std::nullopt;
  std::string_view query = parsed->encoded_query();
  std::optional<std::string> token;
  std::optional<std::string> org;
  std::optional<std::string> nonce;
  std::size_t i = 0;
  // After a trailing '&', i equals the query's size: that round sees one empty pair, skips it and
  // leaves at the break below.
  while (parsed->has_query() && i <= query.size()) {
    std::size_t amp = query.find('&', i);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(i, amp - i);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string name = form_decode(pair.substr(0, eq));
      // A name without '=' counts as given with an empty value, so a later bare "token" replaces
      // an earlier one and the link yields nothing.
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      if (name == "token" || name == "sessionToken") {
        token = std::move(value);
      } else if (name == "orgId" || name == "activeOrgId") {
        std::string_view t = text::trim(value);
        if (!t.empty()) org = std::string(t);
      } else if (name == "nonce") {
        nonce = std::move(value);
      }
    }
    if (amp == query.size()) break;
    i = amp + 1;
  }
  if (!token || token->empty()) return std::nullopt;
  if (text::is_blank(*token)) {
    spdlog::warn("Ignoring a sign-in link whose session token is blank");
    return std::nullopt;
  }
  SignInLink out;
  out.session.session_token = std::move(*token);
  out.session.active_org_id = std::move(org);
  out.nonce = std::move(nonce);
  return out;
}

// The order of the checks decides the message: status first, then the two-factor flag, then the
// token, so a two-factor account gets its own sentence although no token came. A success whose
// body did not arrive or is not JSON ends as a missing token.
SignInSession parse_auth_reply(const HttpReply& reply) {
  std::string body = reply.body_error ? std::string() : reply_text(reply);
  if (!reply.success()) throw CloudError(cloud_error_text(reply.status, body), reply.status);
  Json v = std::move(parse_json_reply(body)).value_or(Json());
  if (v.is_object()) {
    auto mfa = v.find("mfaRequired");
    if (mfa != v.end() && mfa->is_boolean() && mfa->get<bool>())
      throw Error(
          "Two-factor authentication is enabled on this account. Click 'Continue with Browser / Google' above to "
          "authorize Tovren Desktop.");
  }
  const Json* token = nullptr;
  if (v.is_object()) {
    // "sessionToken" wins by being present, even as null; "token" is then not tried and the call
    // fails.
    if (v.contains("sessionToken")) token = &v["sessionToken"];
    else if (v.contains("token")) token = &v["token"];
  }
  // A blank token would be stored as a sign-in that can never authorise a call.
  if (!token || !token->is_string() || text::is_blank(token->get_ref<const std::string&>()))
    throw Error("Server response did not include a session token");
  SignInSession s;
  s.session_token = token->get<std::string>();
  auto str_at = [&](const char* ptr) -> std::optional<std::string> {
    Json::json_pointer p(ptr);
    // Asked before at(), which throws when the path does not exist, as when the reply has no
    // "user".
    if (v.contains(p) && v.at(p).is_string()) return v.at(p).get<std::string>();
    return std::nullopt;
  };
  s.user_email = str_at("/user/email");
  s.user_name = str_at("/user/name");
  s.active_org_id = str_at("/activeOrgId");
  return s;
}

// A null, the text "false" or a reply that is not an object all count as available.
bool email_code_available(const Json& reply) {
  if (!reply.is_object()) return true;
  auto it = reply.find("emailMagicCodeAvailable");
  return !(it != reply.end() && it->is_boolean() && !it->get<bool>());
}

// Never fails over a missing or mistyped member; that field just keeps its empty default, which is
// why the defaults are set before the first return.
app_core::WorkspaceBootstrap workspace_from_reply(Json reply) {
  app_core::WorkspaceBootstrap w;
  w.email_magic_code_available = true;
  w.user = Json();
  if (!reply.is_object()) return w;
  // The lists are moved out of the reply, never copied: a workspace can hold hundreds of meetings.
  auto list = [&](const char* key) {
    std::vector<Json> out;
    auto it = reply.find(key);
    if (it != reply.end() && it->is_array()) out = std::move(it->get_ref<Json::array_t&>());
    return out;
  };
  // "orgs" wins by being present: if it is not an array the list is empty and "organizations" is
  // not consulted.
  w.orgs = reply.contains("orgs") ? list("orgs") : list("organizations");
  w.transcripts = list("transcripts");
  w.glossary = list("glossary");
  w.voiceprints = list("voiceprints");
  if (auto it = reply.find("activeOrgId"); it != reply.end() && it->is_string()) w.active_org_id = it->get<std::string>();
  w.email_magic_code_available = email_code_available(reply);
  if (auto it = reply.find("user"); it != reply.end()) w.user = std::move(*it);
  return w;
}

boost::asio::awaitable<app_core::WorkspaceBootstrap> cloud_fetch_bootstrap(HttpClients client,
                                                                           app_core::DesktopConfig config) {
  CloudRequest req;
  // Has to come before the call below, which moves `config` away.
  req.url = cloud_url(config, endpoints::kBootstrap);
  Json v = co_await cloud_json_call(std::move(client), std::move(config), std::move(req), "Failed reaching Tovren Cloud");
  co_return workspace_from_reply(std::move(v));
}

// On success both `refused` and `unchecked` stay unset, and `email` may still be missing, so
// callers must not take a missing e-mail for a failure.
boost::asio::awaitable<CredentialCheck> check_credential(std::shared_ptr<HttpClients> client,
                                                         app_core::DesktopConfig asked) {
  CredentialCheck out;
  if (!client) {
    out.unchecked = "The cloud cannot be reached";
    co_return out;
  }
  try {
    const app_core::WorkspaceBootstrap workspace = co_await cloud_fetch_bootstrap(*client, std::move(asked));
    const Json& user = workspace.user;
    if (user.is_object())
      if (auto it = user.find("email"); it != user.end() && it->is_string()) out.email = it->get<std::string>();
  } catch (const CloudError& e) {
    // A client error is the cloud's answer about the credential; a server failure, a time-out or too many
    // requests say nothing about it.
    const int status = e.status();
    // So 401, 403 or 404 fills `refused`, while 408, 429 or 503 fills `unchecked`.
    const bool refused = status >= 400 && status < 500 && status != 408 && status != 429;
    (refused ? out.refused : out.unchecked) = outer_message(e);
  } catch (const std::exception& e) {
    out.unchecked = outer_message(e);
  }
  co_return out;
}

boost::asio::awaitable<std::optional<bool>> probe_email_code(HttpClients client, std::string base_url) {
  // A view into `base_url`, which the coroutine owns by value. Trailing slashes are dropped so
  // that the path appended next does not follow a doubled one.
  std::string_view base = text::trim(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  CloudRequest req;
  req.url = std::string(base) + std::string(endpoints::kAuthMe);
  std::optional<HttpReply> reply;
  try {
    reply = co_await send_in_context(std::move(client), std::move(req), "Failed reaching Tovren auth endpoint");
  } catch (const Error&) {
    co_return std::nullopt;
  }
  if (!reply->success()) co_return true;
  // An unread body or one that is not JSON becomes null, which counts as available; an empty
  // result is left for a send that threw.
  Json v = reply->body_error ? Json() : std::move(parse_json_reply(reply_text(*reply))).value_or(Json());
  co_return email_code_available(v);
}

}  // namespace tovren::api_client
