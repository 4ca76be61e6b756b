#include "api_client/sign_in_link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "api_client/sign_in.h"
#include "api_client/workspace.h"
#include "app_core/snapshot.h"
#include "app_core/window_command.h"
#include "base/error.h"
#include "base/error_text.h"
#include "base/text.h"

namespace tovren::api_client {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLinkGone = "This sign-in link is no longer waiting for an answer.";

std::uint64_t generation_now(const app_core::AppState& state) { return state.account_generation->load(); }

// Asks the cloud whose token the link carries. The copy of the configuration holds the link's token as
// its only credential and no organisation (the one named by the link might not be the user's yet); the
// reply goes nowhere but into the question. The question is held only while the link is the newest and
// the account is still the one it came to (`arrived_in`).
boost::asio::awaitable<void> check_sign_in_link(app_core::AppStatePtr state, std::uint64_t id,
                                                std::uint64_t arrived_in, SignInSession session) {
  app_core::DesktopConfig asked = state->config.copy();
  asked.api_key.reset();
  app_core::config_forget_unread_credentials(asked);
  asked.session_token = session.session_token;
  asked.active_org_id.reset();
  const std::string base = app_core::config_api_base_url(asked);
  // Asked under the generation the link came in: a sign-in, sign-out or server switch since then ends the
  // check's request as it ends every request of the old account.
  asked.account_generation = arrived_in;

  CredentialCheck check = co_await check_credential(state->http_clients, std::move(asked));
  std::optional<std::string> failure = check.refused ? check.refused : check.unchecked;
  std::optional<std::string> message;
  if (failure) message = summarize_error_body("A sign-in link could not be checked, so it was not used: " + *failure);

  const bool current = state->runtime_state.with([&](app_core::RuntimeState& rs) {
    const std::uint64_t now = generation_now(*state);
    if (message) {
      if (!rs.sign_in_waits.link_current(id, arrived_in, now)) return false;
      rs.status_banner = app_core::StatusBannerMsg{*message, true};
      return true;
    }
    return rs.sign_in_waits.hold_question(
        app_core::PendingSignInLink{id, std::move(session.session_token), std::move(session.active_org_id),
                                    std::move(check.email), base},
        arrived_in, now);
  });
  if (!current) {
    spdlog::info("A sign-in link was dropped: a newer link, a sign-in, a sign-out or a server switch came first");
    co_return;
  }
  if (failure) {
    spdlog::warn("A sign-in link could not be checked with the cloud and was dropped error={}", *failure);
  } else {
    spdlog::info("A sign-in link that no sign-in here asked for waits for the user's answer");
  }
  app_core::publish_state(*state);
  app_core::post_window_command(app_core::ShowMainWindow{});
}

}  // namespace

void handle_sign_in_link(const app_core::AppStatePtr& state, std::string_view link) {
  std::optional<SignInLink> parsed = parse_sign_in_link(link);
  if (!parsed) return;
  const auto now = Clock::now();
  // One lock hold. Every link is the newest: a question held for an earlier one goes at once (an answer
  // to it could otherwise land while this one is checked), and a check still under way for one is
  // dropped when it comes back. Then the link uses up the browser sign-in it answers, or is checked.
  std::uint64_t id = 0;
  std::uint64_t arrived_in = 0;
  bool had_question = false;
  const bool answers = state->runtime_state.with([&](app_core::RuntimeState& rs) {
    arrived_in = generation_now(*state);
    id = rs.sign_in_waits.link_arrived(&had_question);
    if (parsed->nonce) return rs.sign_in_waits.answer_browser(*parsed->nonce, now, arrived_in);
    return rs.sign_in_waits.answer_browser_without_nonce(now, arrived_in);
  });
  if (answers) {
    SignInSession session = parsed->session;
    session.answers_generation = arrived_in;
    if (complete_sign_in(state, std::move(session))) {
      spdlog::info("A sign-in link answered the browser sign-in started here");
      return;
    }
    // Another sign-in, a sign-out or a server switch came between: the link answers nothing now.
  }
  if (had_question) app_core::publish_state(*state);
  boost::asio::co_spawn(state->runtime->executor(),
                        check_sign_in_link(state, id, arrived_in, std::move(parsed->session)), boost::asio::detached);
}

boost::asio::awaitable<std::optional<std::string>> sign_in_with_held_link(app_core::AppStatePtr state,
                                                                          std::uint64_t id) {
  // A stored API key is the credential of every call, whatever session is stored beside it: the link
  // would change whose recordings these are and sign in nothing. The question stays for the user.
  const bool key_stored = state->config.with([](const app_core::DesktopConfig& c) {
    return (c.api_key && !text::is_blank(*c.api_key)) || c.unread_api_key.has_value();
  });
  if (key_stored) co_return std::string(kApiKeyWinsOverLink);
  std::uint64_t held_in = 0;
  std::optional<app_core::PendingSignInLink> held = state->runtime_state.with([&](app_core::RuntimeState& rs) {
    held_in = generation_now(*state);
    return rs.sign_in_waits.take_question(id, held_in);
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
  session.answers_generation = held_in;
  if (!co_await complete_sign_in_and_save(state, std::move(session))) {
    app_core::publish_state(*state);
    co_return std::string(kLinkGone);
  }
  co_return std::nullopt;
}

std::optional<std::string> ignore_held_link(app_core::AppState& state, std::uint64_t id) {
  const bool dropped = state.runtime_state.with(
      [&](app_core::RuntimeState& rs) { return rs.sign_in_waits.take_question(id, generation_now(state)).has_value(); });
  if (!dropped) return std::string(kLinkGone);
  app_core::publish_state(state);
  return std::nullopt;
}

}  // namespace tovren::api_client
