#include "api_client/workspace.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "api_client/http_client.h"
#include "app_core/config_save.h"
#include "app_core/snapshot.h"
#include "app_core/window_command.h"
#include "audio_engine/audio_engine.h"
#include "audio_engine/spool.h"
#include "base/async.h"
#include "base/text.h"

namespace tovren::api_client {

namespace {

// The sign-in's save waits for the disk and the keyring, so it runs on the blocking pool. A credential that
// could not be stored still holds in memory; the user is told it lasts for this run only, unless the
// account changed meanwhile.
boost::asio::awaitable<void> store_sign_in(app_core::AppStatePtr state, std::string session_token) {
  const std::optional<std::string> failure = co_await app_core::save_config_with_credential(state);
  if (!failure) co_return;
  const bool same = state->config.with(
      [&](const app_core::DesktopConfig& c) { return c.session_token == session_token; });
  if (!same) co_return;
  app_core::set_shared_status_text(*state, sign_in_not_stored_text(*failure), true);
  app_core::publish_state(*state);
}

}  // namespace

std::string sign_in_not_stored_text(std::string_view why) {
  return "Connected to Tovren for this run only: your sign-in could not be stored (" + std::string(why) +
         "). You will need to sign in again after Tovren Desktop restarts.";
}

AccountHandover hand_over_account(app_core::AppState& state, app_core::DesktopConfig& locked,
                                  const std::optional<std::string>& new_email) {
  AccountHandover out;
  const bool signed_in = app_core::config_has_auth(locked) || app_core::config_has_unread_credentials(locked);
  out.leaving = app_core::account_mark(locked);
  // Whoever signs in, what is still under way for an earlier sign-in is not theirs.
  app_core::new_account_generation(state, locked);
  if (!signed_in) return out;
  // The same person signing in again is known only by the e-mail the sign-in names.
  const bool same_person = new_email && out.leaving &&
                           text::ascii_lower(text::trim(*new_email)) == app_core::owner_mark_account(*out.leaving);
  if (same_person) return out;
  out.replaced = true;
  locked.user_email.reset();
  locked.user_name.reset();
  locked.active_org_id.reset();
  return out;
}

void finish_account_handover(app_core::AppState& state, const AccountHandover& handover) {
  app_core::detach_meeting_from_old_account(state, handover.leaving);
  if (!handover.replaced) return;
  state.runtime_state.with([](app_core::RuntimeState& rs) {
    rs.workspace = app_core::WorkspaceBootstrap{};
    rs.workspace.user = Json();
  });
}

namespace {

// The session in memory at once, so that what runs next acts for the new account; returns the token the
// save has to store, or none when the sign-in answers a wait that is over.
std::optional<std::string> take_sign_in(const app_core::AppStatePtr& state, SignInSession session) {
  std::string stored_token = session.session_token;
  AccountHandover handover;
  std::uint64_t generation = 0;
  {
    auto cfg = state->config.lock();
    // Under this lock the stored generation is the current one: an answer goes in only if nothing came
    // between the wait it answers and now.
    if (session.answers_generation && *session.answers_generation != cfg->account_generation) return std::nullopt;
    handover = hand_over_account(*state, *cfg, session.user_email);
    generation = cfg->account_generation;
    app_core::config_forget_unread_credentials(*cfg);
    cfg->session_token = std::move(session.session_token);
    if (session.user_email) cfg->user_email = std::move(session.user_email);
    if (session.user_name) cfg->user_name = std::move(session.user_name);
    if (session.active_org_id) cfg->active_org_id = std::move(session.active_org_id);
  }
  if (state->http_clients) state->http_clients->abandon_stale_transfers();
  finish_account_handover(*state, handover);
  {
    auto rs = state->runtime_state.lock();
    // Said only while this sign-in is still the current one: a sign-out that came meanwhile says its own.
    if (state->account_generation->load() == generation) {
      if (rs->pill.visible && rs->pill.kind == "needs_auth") rs->pill.visible = false;
      rs->status_banner = app_core::StatusBannerMsg{"Connected to Tovren", false};
    }
  }
  app_core::publish_state(*state);
  return stored_token;
}

}  // namespace

bool complete_sign_in(const app_core::AppStatePtr& state, SignInSession session) {
  std::optional<std::string> token = take_sign_in(state, std::move(session));
  if (!token) return false;
  // After the banner: a failure to store must not be overwritten by "Connected to Tovren".
  if (state->runtime) {
    boost::asio::co_spawn(state->runtime->executor(), store_sign_in(state, std::move(*token)), boost::asio::detached);
  } else {
    app_core::save_config_ignoring_failure(*state);
  }
  spawn_bootstrap_refresh(state);
  return true;
}

boost::asio::awaitable<bool> complete_sign_in_and_save(app_core::AppStatePtr state, SignInSession session) {
  std::optional<std::string> token = take_sign_in(state, std::move(session));
  if (!token) co_return false;
  spawn_bootstrap_refresh(state);
  co_await store_sign_in(state, std::move(*token));
  co_return true;
}

boost::asio::awaitable<void> probe_auth_endpoint(app_core::AppStatePtr state, std::string base_url) {
  std::optional<bool> available = co_await probe_email_code(*state->http_clients, std::move(base_url));
  if (!available) co_return;
  bool changed;
  {
    auto rs = state->runtime_state.lock();
    changed = rs->email_magic_code_available != *available;
    rs->email_magic_code_available = *available;
  }
  if (changed) app_core::publish_state(*state);
}

namespace {

// One load of the workspace for `config`'s account: applied when it succeeds, its reason kept for the pages
// when it fails. True when it loaded (whether or not the account was still the one signed in).
boost::asio::awaitable<bool> load_workspace_once(app_core::AppStatePtr state, app_core::DesktopConfig config) {
  // `config` is the account the workspace is fetched for: a reply that arrives after the user signed out,
  // or in as anyone, belongs to nobody here any more and is dropped.
  std::optional<app_core::WorkspaceBootstrap> fetched;
  std::string failure;
  try {
    fetched = co_await cloud_fetch_bootstrap(*state->http_clients, config);
  } catch (const std::exception& e) {
    failure = outer_message(e);
    spdlog::warn("Workspace bootstrap warning error={}", failure);
  }
  if (!fetched) {
    const bool recorded = app_core::apply_for_account(*state, config, [&](app_core::RuntimeState& rs) {
      rs.workspace_load_failure = app_core::WorkspaceLoadFailure{failure, config.account_generation};
    });
    if (recorded) app_core::publish_state(*state);
    co_return false;
  }
  const bool current = app_core::same_account(*state, config);
  if (current) co_await learn_account_from_reply(state, config, fetched->user);
  const bool applied = current && app_core::apply_for_account(*state, config, [&](app_core::RuntimeState& rs) {
    rs.email_magic_code_available = fetched->email_magic_code_available;
    app_core::store_loaded_workspace(rs, std::move(*fetched));
    // The workspace loaded with the stored credential: a key that "could not be checked" has been.
    app_core::clear_status_about(rs, "api-key-check");
    // A live meeting the server does not list yet stays visible.
    if (rs.active_meeting && rs.live_transcript && rs.live_transcript->is_object())
      app_core::upsert_json_by_id(rs.workspace.transcripts, *rs.live_transcript);
  });
  if (applied) app_core::publish_state(*state);
  co_return true;
}

// Offline retry: what uploaded recordings still owe their cloud meetings (notes, edits the cloud refused)
// goes again, and a recording that is still waiting in the spool goes up again.
boost::asio::awaitable<void> retry_offline_recordings(app_core::AppStatePtr state, app_core::DesktopConfig config) {
  if (state->send_owed_to_cloud) state->send_owed_to_cloud(state);
  const bool recording = state->audio_engine && state->audio_engine->meeting_recording.load();
  if (recording) co_return;
  {
    auto rs = state->runtime_state.lock();
    if (rs->current_upload_id) co_return;
  }
  // The scan repairs headers and rewrites metadata, each with a sync: on the blocking pool, so the
  // threads that serve requests keep answering meanwhile.
  auto scan = [dir = state->spool_dir] { return audio_engine::recover_spool_sessions_or_none(dir); };
  std::vector<audio_engine::SpoolSessionMeta> pending;
  if (state->runtime) {
    pending = co_await run_blocking(state->runtime->blocking_pool(), std::move(scan));
  } else {
    pending = scan();
  }
  {
    auto rs = state->runtime_state.lock();
    rs->pending_spool = pending;
  }
  // Only a recording of this account (or one made signed out) goes up unasked; the e-mail the reply just
  // brought tells which account this is.
  const app_core::DesktopConfig now = state->config.copy();
  for (const audio_engine::SpoolSessionMeta& meta : pending) {
    if (!app_core::same_account(*state, config) || !app_core::recording_fits_account(meta, now)) continue;
    if (state->start_spool_upload) state->start_spool_upload(state, meta);
    break;
  }
}

// A workspace that did not load (a cloud that failed, a network not up yet after a wake) is loaded again
// after a pause that grows to a minute, until it loads, the account changes, or another load (a workspace
// route) succeeded meanwhile. The state is held only weakly while waiting, so a program that ends is not
// kept alive by it.
boost::asio::awaitable<void> reload_until_loaded(std::weak_ptr<app_core::AppState> weak, std::uint64_t generation) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (std::size_t attempt = 0;; ++attempt) {
    boost::asio::steady_timer timer(executor, workspace_reload_pause(attempt));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    app_core::AppStatePtr state = weak.lock();
    if (!state) co_return;
    app_core::DesktopConfig config = state->config.copy();
    if (config.account_generation != generation || !app_core::same_account(*state, config)) co_return;
    const bool still_failed = state->runtime_state.with([&](const app_core::RuntimeState& rs) {
      return rs.workspace_load_failure && rs.workspace_load_failure->generation == generation;
    });
    if (!still_failed) co_return;
    if (co_await load_workspace_once(state, config)) {
      if (app_core::same_account(*state, config)) co_await retry_offline_recordings(state, config);
      co_return;
    }
  }
}

}  // namespace

std::chrono::milliseconds workspace_reload_pause(std::size_t attempt) {
  // 3 s, doubling to a minute, then every minute: soon after a short outage, never a flood in a long one.
  constexpr std::chrono::milliseconds kLongest{60000};
  std::chrono::milliseconds pause{3000};
  for (std::size_t i = 0; i < attempt && pause < kLongest; ++i) pause *= 2;
  return std::min(pause, kLongest);
}

void spawn_workspace_reload(const app_core::AppStatePtr& state, const app_core::DesktopConfig& config) {
  if (!state->runtime) return;
  boost::asio::co_spawn(state->runtime->executor(), reload_until_loaded(state, config.account_generation),
                        boost::asio::detached);
}

boost::asio::awaitable<void> bootstrap_workspace(app_core::AppStatePtr state, app_core::DesktopConfig config) {
  const bool loaded = co_await load_workspace_once(state, config);
  if (!app_core::same_account(*state, config)) {
    spdlog::info("Workspace bootstrap dropped: the account changed while it was loading");
    co_return;
  }
  // After a failure as after a success: a recording waiting offline may still go up (the upload has its
  // own reasons to fail or not).
  co_await retry_offline_recordings(state, config);
  if (!loaded && state->runtime) {
    boost::asio::co_spawn(state->runtime->executor(), reload_until_loaded(state, config.account_generation),
                          boost::asio::detached);
  }
}

boost::asio::awaitable<void> learn_account_from_reply(app_core::AppStatePtr state, app_core::DesktopConfig config,
                                                     Json user) {
  std::optional<app_core::AccountLearned> learned = app_core::learn_signed_in_user(*state, config, user);
  if (!learned) co_return;
  co_await app_core::save_config_quietly(state);
  // Files are rewritten for the recordings that were this sign-in's: on the blocking pool.
  app_core::AppState* s = state.get();
  const app_core::AccountLearned* l = &*learned;
  auto take_over = [s, l] { app_core::take_over_sign_in_recordings(*s, *l); };
  if (state->runtime) {
    co_await run_blocking(state->runtime->blocking_pool(), std::move(take_over));
  } else {
    take_over();
  }
}

void spawn_bootstrap_refresh(const app_core::AppStatePtr& state) {
  app_core::DesktopConfig config = state->config.copy();
  auto executor = state->runtime->executor();
  if (app_core::config_has_auth(config)) {
    boost::asio::co_spawn(executor, bootstrap_workspace(state, std::move(config)), boost::asio::detached);
  } else {
    boost::asio::co_spawn(executor, probe_auth_endpoint(state, app_core::config_api_base_url(config)),
                          boost::asio::detached);
  }
}

}  // namespace tovren::api_client
