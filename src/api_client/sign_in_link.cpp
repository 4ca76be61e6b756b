#include "api_client/sign_in_link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "api_client/sign_in.h"
#include "api_client/workspace.h"
#include "app_core/snapshot.h"
#include "app_core/window_command.h"
#include "base/error.h"
#include "base/text.h"

namespace tovren::api_client {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLinkGone = "This sign-in link is no longer waiting for an answer.";

void drop_expired(std::map<std::string, app_core::MonoTime>& nonces, app_core::MonoTime now,
                  std::chrono::seconds lifetime) {
  for (auto it = nonces.begin(); it != nonces.end();) {
    if (now - it->second >= lifetime) {
      it = nonces.erase(it);
    } else {
      ++it;
    }
  }
}

// Whether the link answers a browser sign-in started here; the sign-in it answers is used up. A link that
// names its nonce answers only that sign-in; one that names none answers the newest pending one.
bool take_answered_sign_in(app_core::RuntimeState& rs, const std::optional<std::string>& nonce, app_core::MonoTime now) {
  if (nonce) return take_sign_in_nonce(rs.sign_in_nonces, *nonce, now);
  drop_expired(rs.sign_in_nonces, now, kSignInNonceLifetime);
  auto newest = rs.sign_in_nonces.end();
  for (auto it = rs.sign_in_nonces.begin(); it != rs.sign_in_nonces.end(); ++it)
    if (newest == rs.sign_in_nonces.end() || it->second > newest->second) newest = it;
  if (newest == rs.sign_in_nonces.end()) return false;
  rs.sign_in_nonces.erase(newest);
  return true;
}

// Asks the cloud whose token the link carries. The copy of the configuration holds the link's token as
// its only credential and no organisation (the one named by the link might not be the user's yet); the
// reply goes nowhere but into the question. The question is held only when no later link came meanwhile.
boost::asio::awaitable<void> check_sign_in_link(app_core::AppStatePtr state, std::uint64_t id, SignInSession session) {
  app_core::DesktopConfig asked = state->config.copy();
  asked.api_key.reset();
  app_core::config_forget_unread_credentials(asked);
  asked.session_token = session.session_token;
  asked.active_org_id.reset();
  const std::string base = app_core::config_api_base_url(asked);

  std::optional<std::string> email;
  std::optional<std::string> failure;
  try {
    if (!state->http_clients) throw Error("The cloud cannot be reached");
    const app_core::WorkspaceBootstrap workspace = co_await cloud_fetch_bootstrap(*state->http_clients, asked);
    const Json& user = workspace.user;
    if (user.is_object())
      if (auto it = user.find("email"); it != user.end() && it->is_string()) email = it->get<std::string>();
  } catch (const std::exception& e) {
    failure = outer_message(e);
  }

  const bool latest = state->runtime_state.with([&](app_core::RuntimeState& rs) {
    if (rs.sign_in_links_seen != id) return false;
    if (!failure)
      rs.pending_sign_in_link = app_core::PendingSignInLink{id, std::move(session.session_token),
                                                             std::move(session.active_org_id), email, base};
    return true;
  });
  if (!latest) co_return;
  if (failure) {
    spdlog::warn("A sign-in link could not be checked with the cloud and was dropped error={}", *failure);
    app_core::set_shared_status_text(*state, "A sign-in link could not be checked, so it was not used: " + *failure,
                                     true);
  } else {
    spdlog::info("A sign-in link that no sign-in here asked for waits for the user's answer");
  }
  app_core::publish_state(*state);
  app_core::post_window_command(app_core::ShowMainWindow{});
}

}  // namespace

bool take_sign_in_nonce(std::map<std::string, app_core::MonoTime>& nonces, std::optional<std::string_view> nonce,
                        app_core::MonoTime now, std::chrono::seconds lifetime) {
  drop_expired(nonces, now, lifetime);
  if (!nonce) return false;
  auto match = nonces.end();
  for (auto it = nonces.begin(); it != nonces.end(); ++it) {
    const bool equal = text::constant_time_equals(it->first, *nonce);
    if (equal) match = it;
  }
  if (match == nonces.end()) return false;
  nonces.erase(match);
  return true;
}

void handle_sign_in_link(const app_core::AppStatePtr& state, std::string_view link) {
  std::optional<SignInLink> parsed = parse_sign_in_link(link);
  if (!parsed) return;
  const auto now = Clock::now();
  // One lock hold. Every link is the newest: a question held for an earlier one goes at once (an answer
  // to it could otherwise land while this one is checked), and a check still under way for one is
  // dropped when it comes back. Then the link uses up the sign-in it answers, or is checked.
  std::uint64_t id = 0;
  bool had_question = false;
  const bool answers = state->runtime_state.with([&](app_core::RuntimeState& rs) {
    id = ++rs.sign_in_links_seen;
    had_question = rs.pending_sign_in_link.has_value();
    rs.pending_sign_in_link.reset();
    return take_answered_sign_in(rs, parsed->nonce, now);
  });
  if (answers) {
    spdlog::info("A sign-in link answered the browser sign-in started here");
    complete_sign_in(state, std::move(parsed->session));
    return;
  }
  if (had_question) app_core::publish_state(*state);
  boost::asio::co_spawn(state->runtime->executor(), check_sign_in_link(state, id, std::move(parsed->session)),
                        boost::asio::detached);
}

boost::asio::awaitable<std::optional<std::string>> sign_in_with_held_link(app_core::AppStatePtr state,
                                                                          std::uint64_t id) {
  std::optional<app_core::PendingSignInLink> held = state->runtime_state.with([&](app_core::RuntimeState& rs) {
    std::optional<app_core::PendingSignInLink> out;
    if (rs.pending_sign_in_link && rs.pending_sign_in_link->id == id) out = std::exchange(rs.pending_sign_in_link, {});
    return out;
  });
  if (!held) co_return std::string(kLinkGone);
  // The token was checked with one server; it goes to no other.
  const std::string base =
      state->config.with([](const app_core::DesktopConfig& c) { return app_core::config_api_base_url(c); });
  if (base != held->base_url) {
    app_core::publish_state(*state);
    co_return std::string("The server changed since this sign-in link arrived, so it was not used.");
  }
  SignInSession session;
  session.session_token = std::move(held->token);
  session.user_email = std::move(held->email);
  session.active_org_id = std::move(held->org_id);
  co_await complete_sign_in_and_save(state, std::move(session));
  co_return std::nullopt;
}

std::optional<std::string> ignore_held_link(app_core::AppState& state, std::uint64_t id) {
  const bool dropped = state.runtime_state.with([&](app_core::RuntimeState& rs) {
    if (!rs.pending_sign_in_link || rs.pending_sign_in_link->id != id) return false;
    rs.pending_sign_in_link.reset();
    return true;
  });
  if (!dropped) return std::string(kLinkGone);
  app_core::publish_state(state);
  return std::nullopt;
}

}  // namespace tovren::api_client
