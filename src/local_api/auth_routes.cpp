#include "local_api/auth_routes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "api_client/sign_in.h"
#include "api_client/workspace.h"
#include "app_core/config_save.h"
#include "app_core/snapshot.h"
#include "app_core/window_command.h"
#include "base/error.h"
#include "base/error_text.h"
#include "base/ids.h"
#include "base/text.h"
#include "local_api/conventions.h"
#include "local_api/workspace_routes.h"
#include "meeting_flow/account_switch.h"
#include "ui/router_table.h"
#include "ui/webui_assets.h"

namespace tovren::local_api {

namespace {

using app_core::AppStatePtr;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAccountChangedDuringKeyCheck =
    "You signed in, signed out or changed servers while the API key was being checked, so it was not saved.";

std::string_view web_asset(std::string_view name) {
  for (const auto& a : ui::web_assets())
    if (a.name == name) return a.body;
  return {};
}

HttpResponse page_reply(SignInPage page) {
  HttpResponse r = HttpResponse::text(200, "text/html; charset=utf-8", std::string(sign_in_page_html(page)));
  // The address that led here carries the session token: keep the page out of caches and referrers.
  r.headers.set("Cache-Control", "no-store");
  r.headers.set("Referrer-Policy", "no-referrer");
  return r;
}

std::string trimmed_text(const Json& body, std::string_view key) {
  auto v = body_text(body, key);
  return v ? std::string(text::trim(*v)) : std::string();
}

// The pairing code as the cloud keeps it: trimmed, ASCII letters in upper case, anything else as typed.
std::string pairing_code(std::string_view code) {
  std::string out(text::trim(code));
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// An anonymous JSON POST to the cloud, sent for the server and account generation read together
// (`sent_for`): the client drops it, sent or in flight, once they are over. Nothing when no usable reply
// came: no connection, a time-out, or a success whose body was lost on the way (the caller cannot know what
// the server did); `network_failure` then holds the route's network text, with the transport's cause when
// it names one (as every cloud call).
struct SentFor {
  std::string base_url;
  std::uint64_t generation = 0;
};

boost::asio::awaitable<std::optional<api_client::HttpReply>> post_anonymous(AppStatePtr state, std::string path,
                                                                          Json body, std::string_view network_text,
                                                                          std::string* network_failure,
                                                                          SentFor* sent_for) {
  state->config.with([&](const app_core::DesktopConfig& c) {
    sent_for->base_url = app_core::config_api_base_url(c);
    sent_for->generation = c.account_generation;
  });
  api_client::CloudRequest req = api_client::json_request("POST", sent_for->base_url + path, body);
  req.account_generation = sent_for->generation;
  std::optional<api_client::HttpReply> reply;
  *network_failure = std::string(network_text);
  try {
    reply = co_await api_client::send_in_context(*state->http_clients, std::move(req), *network_failure);
  } catch (const Error& e) {
    *network_failure = outer_message(e);
    reply.reset();
  }
  if (reply && reply->success() && reply->body_error) reply.reset();
  co_return reply;
}

// A sign-in whose server or account generation is over by the time its reply is taken: what the page says.
std::string sign_in_overtaken_text(app_core::AppState& state, const SentFor& sent_for) {
  const std::string base_now =
      state.config.with([](const app_core::DesktopConfig& c) { return app_core::config_api_base_url(c); });
  if (base_now != sent_for.base_url) return std::string(kServerChangedWhileSigningIn);
  return std::string(kAccountChangedWhileSigningIn);
}

// The credential sign-ins that answer with a session: every failure is a 400 with the text the user sees.
// The session goes in only for the server and account generation the request was sent for.
boost::asio::awaitable<HttpResponse> sign_in_with(AppStatePtr state, std::string path, Json body,
                                                  std::string_view network_text) {
  std::string network_failure;
  SentFor sent_for;
  std::optional<api_client::HttpReply> reply = co_await post_anonymous(state, std::move(path), std::move(body),
                                                                       network_text, &network_failure, &sent_for);
  if (state->account_generation->load() != sent_for.generation)
    co_return json_error(400, sign_in_overtaken_text(*state, sent_for));
  if (!reply) co_return json_error(400, std::move(network_failure));
  std::optional<api_client::SignInSession> session;
  std::string failure;
  try {
    session = api_client::parse_auth_reply(*reply);
  } catch (const std::exception& e) {
    failure = outer_message(e);
  }
  if (!session) co_return json_error(400, std::move(failure));
  session->answers_generation = sent_for.generation;
  if (!co_await api_client::complete_sign_in_and_save(state, std::move(*session)))
    co_return json_error(400, sign_in_overtaken_text(*state, sent_for));
  co_return json_ok();
}

boost::asio::awaitable<HttpResponse> start_browser_sign_in(AppStatePtr state, bool google) {
  const SignInStart start = new_sign_in_nonce(*state);
  const std::string url = start.base_url + (google ? api_client::endpoints::google_start(start.port, start.nonce)
                                                   : api_client::endpoints::desktop_handoff(start.port, start.nonce));
  // The page tells the user the browser was opened; a desktop that cannot open it changes nothing here.
  co_await open_uri_off_workers(state, url);
  co_return json_ok(Json{{"url", url}});
}

}  // namespace

SignInStart new_sign_in_nonce(app_core::AppState& state) {
  SignInStart out;
  out.port = state.server_port.copy();
  out.nonce = ids::new_sign_in_nonce();
  // The server and the account generation together: a server switch after this ends the sign-in made for
  // the server the browser is sent to.
  std::uint64_t generation = 0;
  state.config.with([&](const app_core::DesktopConfig& c) {
    out.base_url = app_core::config_api_base_url(c);
    generation = c.account_generation;
  });
  const auto now = Clock::now();
  state.runtime_state.with([&](app_core::RuntimeState& rs) { rs.sign_in_waits.start_browser(out.nonce, now, generation); });
  return out;
}

std::string_view sign_in_page_html(SignInPage page) {
  switch (page) {
    case SignInPage::Expired: return web_asset("signin_expired");
    case SignInPage::NotCompleted: return web_asset("signin_not_completed");
    case SignInPage::Connected: return web_asset("signin_connected");
  }
  return {};
}

std::string api_key_prefix_error() {
  return "Personal or Organization API keys start with '" + std::string(kApiKeyPrefix) + "'.";
}

boost::asio::awaitable<HttpResponse> handle_auth_browser_start(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  co_return co_await start_browser_sign_in(state, false);
}

boost::asio::awaitable<HttpResponse> handle_auth_google_start(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  co_return co_await start_browser_sign_in(state, true);
}

boost::asio::awaitable<HttpResponse> handle_auth_callback(AppStatePtr state, LocalRequest& request) {
  // No local token here: the browser comes from the cloud's page, and the one-time nonce guards the route.
  const AuthCallbackQuery query = AuthCallbackQuery::from(request);
  const auto now = Clock::now();
  std::uint64_t generation = 0;
  const bool found = query.nonce && state->runtime_state.with([&](app_core::RuntimeState& rs) {
    generation = state->account_generation->load();
    return rs.sign_in_waits.answer_browser(*query.nonce, now, generation);
  });
  if (!found) co_return page_reply(SignInPage::Expired);

  if (query.error && !query.error->empty()) {
    app_core::set_shared_status_text(*state, "Browser sign-in cancelled: " + *query.error, true);
    app_core::publish_state(*state);
    app_core::post_window_command(app_core::ShowMainWindow{});
    co_return page_reply(SignInPage::NotCompleted);
  }
  if (!query.token || text::is_blank(*query.token)) co_return HttpResponse::empty(400);

  api_client::SignInSession session;
  session.session_token = *query.token;
  if (query.org_id && !text::is_blank(*query.org_id)) session.active_org_id = *query.org_id;
  session.answers_generation = generation;
  // Another sign-in, a sign-out or a server switch between the look-up and here: this sign-in is over.
  if (!co_await api_client::complete_sign_in_and_save(state, std::move(session))) co_return page_reply(SignInPage::Expired);
  app_core::post_window_command(app_core::ShowMainWindow{});
  co_return page_reply(SignInPage::Connected);
}

boost::asio::awaitable<HttpResponse> handle_auth_email_start(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  const Json& body = request_json(request);
  Json sent{{"email", trimmed_text(body, "email")}};
  std::string path(api_client::endpoints::kEmailStart);
  std::string network_failure;
  SentFor sent_for;
  std::optional<api_client::HttpReply> reply =
      co_await post_anonymous(state, std::move(path), std::move(sent), "Network error requesting email verification code",
                              &network_failure, &sent_for);
  if (state->account_generation->load() != sent_for.generation)
    co_return json_error(400, sign_in_overtaken_text(*state, sent_for));
  if (!reply) co_return json_error(400, std::move(network_failure));
  std::optional<Json> value;
  std::string failure;
  try {
    value = api_client::read_cloud_json(*reply);
  } catch (const std::exception& e) {
    failure = outer_message(e);
  }
  if (!value) co_return json_error(400, std::move(failure));
  // The cloud's reply goes to the page as it came (an empty success is already {"ok": true}).
  co_return HttpResponse::json(200, *value);
}

boost::asio::awaitable<HttpResponse> handle_auth_email_verify(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  const Json& body = request_json(request);
  Json sent{{"code", trimmed_text(body, "code")}, {"email", trimmed_text(body, "email")}, {"name", nullptr}};
  std::string path(api_client::endpoints::kEmailVerify);
  co_return co_await sign_in_with(state, std::move(path), std::move(sent), "Network error verifying email code");
}

boost::asio::awaitable<HttpResponse> handle_auth_password(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  const Json& body = request_json(request);
  // The password goes out exactly as typed; only the JSON value true asks for a new account.
  const std::string password = body_text(body, "password").value_or(std::string());
  const bool register_account = body_flag(body, "register").value_or(false);
  Json sent{{"email", trimmed_text(body, "email")}, {"password", password}};
  if (register_account) sent["name"] = nullptr;
  std::string path(register_account ? api_client::endpoints::kRegister : api_client::endpoints::kLogin);
  co_return co_await sign_in_with(state, std::move(path), std::move(sent), "Network error signing in");
}

boost::asio::awaitable<HttpResponse> handle_auth_pair(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  const Json& body = request_json(request);
  Json sent{{"code", pairing_code(body_text(body, "code").value_or(std::string()))},
            {"deviceName", std::string(kPairingDeviceName)}};
  std::string path(api_client::endpoints::kMobileClaim);
  co_return co_await sign_in_with(state, std::move(path), std::move(sent), "Network error claiming pairing code");
}

boost::asio::awaitable<HttpResponse> handle_auth_apikey(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  const std::string key = trimmed_text(request_json(request), "apiKey");
  if (!text::starts_with(key, kApiKeyPrefix)) co_return json_error(400, api_key_prefix_error());

  // Tried with the cloud before it is kept, with the key as the only credential and no organisation (it
  // may be another account's): a key the cloud refuses is no sign-in.
  app_core::DesktopConfig asked = state->config.copy();
  asked.session_token.reset();
  app_core::config_forget_unread_credentials(asked);
  asked.api_key = key;
  asked.active_org_id.reset();
  const api_client::CredentialCheck check = co_await api_client::check_credential(state->http_clients, asked);
  if (check.refused) co_return json_error(400, "The API key was not accepted: " + *check.refused);

  api_client::AccountHandover handover;
  std::uint64_t generation = 0;
  {
    auto cfg = state->config.lock();
    // Checked for the account and server of that moment: a sign-in, sign-out or server switch since then
    // is newer than this key.
    if (cfg->account_generation != asked.account_generation)
      co_return json_error_static(409, kAccountChangedDuringKeyCheck);
    // The key may be another account's: what belongs to the one it replaces goes first.
    handover = api_client::hand_over_account(*state, *cfg, check.email);
    generation = cfg->account_generation;
    // The key is the credential of every later call at once: it is preferred to a stored session.
    cfg->api_key = key;
    app_core::config_forget_unread_credentials(*cfg);
  }
  if (state->http_clients) state->http_clients->abandon_stale_transfers();
  api_client::finish_account_handover(*state, handover);
  if (check.unchecked) {
    // Kept, since the cloud did not say no; the user knows it is not known to work yet.
    std::string said = summarize_error_body("Saved your API key, but it could not be checked with Tovren Cloud: " +
                                            *check.unchecked);
    state->runtime_state.with([&](app_core::RuntimeState& rs) {
      if (state->account_generation->load() == generation)
        rs.status_banner = app_core::StatusBannerMsg{said, true, false, "api-key-check"};
    });
  }
  co_await app_core::save_config_quietly(state);
  api_client::spawn_bootstrap_refresh(state);
  app_core::publish_state(*state);
  co_return json_ok();
}

std::optional<std::string> forget_account(app_core::AppState& state, app_core::DesktopConfig& config) {
  std::optional<std::string> leaving = app_core::account_mark(config);
  app_core::new_account_generation(state, config);
  config.session_token.reset();
  config.api_key.reset();
  config.user_email.reset();
  config.user_name.reset();
  config.active_org_id.reset();
  app_core::config_forget_unread_credentials(config);
  return leaving;
}

boost::asio::awaitable<void> finish_sign_out(AppStatePtr state, std::optional<std::string> why,
                                             std::optional<std::string> leaving,
                                             std::optional<std::uint64_t> signed_out_in, bool asks_to_sign_in) {
  const std::uint64_t generation = signed_out_in.value_or(state->account_generation->load());
  app_core::detach_meeting_from_old_account(*state, leaving);
  state->runtime_state.with([](app_core::RuntimeState& rs) {
    rs.workspace = app_core::WorkspaceBootstrap{};
    rs.workspace.user = Json();
  });
  // The reply waits for this: once the user sees "signed out", nothing more goes to the old account.
  co_await meeting_flow::end_cloud_work_of_old_account(state);
  // Whatever the banner said of the account that left (connected, a stored sign-in waiting for its key)
  // is no longer true. Written in one hold with the check that no sign-in came since: the sign-in's own
  // word stands then.
  std::string said = text::replace_em_dash(why ? *why : std::string(kSignedOutText));
  state->runtime_state.with([&](app_core::RuntimeState& rs) {
    if (state->account_generation->load() == generation)
      rs.status_banner = app_core::StatusBannerMsg{std::move(said), asks_to_sign_in, asks_to_sign_in};
  });
  app_core::publish_state(*state);
}

namespace {

boost::asio::awaitable<void> sign_out_refused(AppStatePtr state, std::string why, std::optional<std::string> leaving,
                                              std::uint64_t generation) {
  co_await app_core::save_config_quietly(state);
  co_await finish_sign_out(state, std::move(why), std::move(leaving), generation, true);
}

}  // namespace

bool end_refused_sign_in(const AppStatePtr& state, std::uint64_t generation, std::string_view credential) {
  std::optional<std::string> leaving;
  std::uint64_t signed_out_in = 0;
  bool api_key = false;
  {
    auto cfg = state->config.lock();
    // Only the stored credential, for the account it was sent for: a request made for a sign-in since
    // gone (or for a key or link being checked) says nothing about the one stored now.
    if (cfg->account_generation != generation) return false;
    const std::optional<std::string_view> stored = app_core::config_auth_token(*cfg);
    if (!stored || *stored != credential) return false;
    api_key = cfg->api_key && text::trim(*cfg->api_key) == credential;
    leaving = forget_account(*state, *cfg);
    signed_out_in = cfg->account_generation;
  }
  spdlog::warn("The cloud refused the stored {}: signed out", api_key ? "API key" : "sign-in");
  if (state->http_clients) state->http_clients->abandon_stale_transfers();
  std::string why(api_key ? kApiKeyRefusedText : kSignInExpiredText);
  if (state->runtime) {
    boost::asio::co_spawn(state->runtime->executor(), sign_out_refused(state, std::move(why), std::move(leaving), signed_out_in),
                          boost::asio::detached);
  }
  return true;
}

boost::asio::awaitable<HttpResponse> handle_auth_logout(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  std::optional<std::string> leaving;
  std::uint64_t generation = 0;
  {
    auto cfg = state->config.lock();
    leaving = forget_account(*state, *cfg);
    generation = cfg->account_generation;
  }
  co_await app_core::save_config_quietly(state);
  co_await finish_sign_out(state, std::nullopt, std::move(leaving), generation);
  co_return json_ok();
}

namespace {

constexpr std::string_view kNoLinkId = "Missing the id of the sign-in link being answered.";

std::optional<std::uint64_t> held_link_id(const LocalRequest& request) {
  return body_count(request_json(request), "id");
}

}  // namespace

boost::asio::awaitable<HttpResponse> handle_auth_link_sign_in(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  const std::optional<std::uint64_t> id = held_link_id(request);
  if (!id) co_return json_error_static(400, kNoLinkId);
  std::optional<std::string> refused = co_await api_client::sign_in_with_held_link(state, *id);
  if (refused) co_return json_error(409, std::move(*refused));
  co_return json_ok();
}

boost::asio::awaitable<HttpResponse> handle_auth_link_ignore(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  const std::optional<std::uint64_t> id = held_link_id(request);
  if (!id) co_return json_error_static(400, kNoLinkId);
  std::optional<std::string> refused = api_client::ignore_held_link(*state, *id);
  if (refused) co_return json_error(409, std::move(*refused));
  co_return json_ok();
}

void register_auth_routes(ui::Router& router, const AppStatePtr& state) {
  using ui::BodyKind;
  ui::add_local_route(router, state, "handle_auth_callback", BodyKind::Ignored, &handle_auth_callback);
  ui::add_local_route(router, state, "handle_auth_browser_start", BodyKind::Ignored, &handle_auth_browser_start);
  ui::add_local_route(router, state, "handle_auth_google_start", BodyKind::Ignored, &handle_auth_google_start);
  ui::add_local_route(router, state, "handle_auth_email_start", BodyKind::Json, &handle_auth_email_start);
  ui::add_local_route(router, state, "handle_auth_email_verify", BodyKind::Json, &handle_auth_email_verify);
  ui::add_local_route(router, state, "handle_auth_password", BodyKind::Json, &handle_auth_password);
  ui::add_local_route(router, state, "handle_auth_pair", BodyKind::Json, &handle_auth_pair);
  ui::add_local_route(router, state, "handle_auth_apikey", BodyKind::Json, &handle_auth_apikey);
  ui::add_local_route(router, state, "handle_auth_logout", BodyKind::Ignored, &handle_auth_logout);
  ui::add_local_route(router, state, "handle_auth_link_sign_in", BodyKind::Json, &handle_auth_link_sign_in);
  ui::add_local_route(router, state, "handle_auth_link_ignore", BodyKind::Json, &handle_auth_link_ignore);
}

}  // namespace tovren::local_api
