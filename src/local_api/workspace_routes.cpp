#include "local_api/workspace_routes.h"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "api_client/sign_in.h"
#include "api_client/workspace.h"
#include "app_core/config_save.h"
#include "app_core/snapshot.h"
#include "app_core/window_command.h"
#include "audio_engine/audio_engine.h"
#include "base/async.h"
#include "base/error.h"
#include "base/text.h"
#include "dictation_flow/gesture.h"
#include "local_api/auth_routes.h"
#include "local_api/conventions.h"
#include "platform/services.h"
#include "ui/router_table.h"

namespace tovren::local_api {

namespace {

using app_core::AppStatePtr;
using app_core::DesktopConfig;

// A host name as DNS spells one: dot-separated labels of letters, digits and inner hyphens, 1 to 63
// characters each (a final dot allowed). Anything else in the host is a typo, not a server.
bool host_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    const std::size_t end = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char ch : label) {
      const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// The base address every cloud call starts from must be an http or https address with a host, and
// nothing a path could not follow (a query or fragment would swallow the paths appended to it).
bool usable_base_url(const std::string& base) {
  if (!platform::is_web_uri(base)) return false;
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed || parsed->has_query() || parsed->has_fragment()) return false;
  if (parsed->has_port() && (parsed->port().empty() || parsed->port_number() == 0)) return false;
  if (parsed->host_type() == boost::urls::host_type::name && !host_name(parsed->encoded_host())) return false;
  // An empty path segment is what a mistyped scheme leaves ("htps//cloud.example" read as the host "htps"
  // with the path "//cloud.example"): no server is meant by it.
  if (parsed->encoded_path().find("//") != boost::urls::pct_string_view::npos) return false;
  return true;
}

constexpr std::string_view kBadServerUrl = "Server URL must be an http or https address, such as https://cloud.tovren.app";

app_core::CallDetectionMode detection_mode_of(std::string_view s) {
  if (s == "ask_popup") return app_core::CallDetectionMode::AskPopup;
  if (s == "off") return app_core::CallDetectionMode::Off;
  return app_core::CallDetectionMode::AutoRecord;
}

app_core::HotkeyKind hotkey_of(std::string_view s) {
  if (s == "chord_space") return app_core::HotkeyKind::ChordSpace;
  if (s == "mouse_side_button") return app_core::HotkeyKind::MouseSideButton;
  return app_core::HotkeyKind::FnOrRightAlt;
}

app_core::DictationTapMode tap_mode_of(std::string_view s) {
  if (s == "hold_and_double_tap") return app_core::DictationTapMode::HoldAndDoubleTap;
  if (s == "hold_only") return app_core::DictationTapMode::HoldOnly;
  return app_core::DictationTapMode::HoldOrSingleTapLatch;
}

// Only for the account the workspace was fetched for (`fetched_with`); false when that has changed since.
bool replace_workspace(app_core::AppState& state, const DesktopConfig& fetched_with,
                       app_core::WorkspaceBootstrap workspace) {
  return app_core::apply_for_account(state, fetched_with,
                                     [&](app_core::RuntimeState& rs) { app_core::store_loaded_workspace(rs, std::move(workspace)); });
}

// The meter test's capture failed: the flag stays on only while another holder still captures.
void settle_capture_flag(app_core::AppState& state) {
  const bool meter_running =
      state.runtime_state.with([](const app_core::RuntimeState& rs) { return rs.meter_test_until.has_value(); });
  const auto& engine = state.audio_engine;
  const bool others = engine && (engine->dictation_capturing.load() || engine->meeting_recording.load());
  state.capture_active = meter_running || others;
}

boost::asio::awaitable<HttpResponse> run_meter_test(AppStatePtr state) {
  const std::optional<std::string> device =
      state->config.with([](const DesktopConfig& c) { return c.preferred_mic_device; });
  state->capture_active = true;
  std::string failure;
  bool started = false;
  std::shared_ptr<audio_engine::AudioEngine> engine = state->audio_engine;
  if (!engine) {
    failure = "Audio engine is not running";
  } else {
    try {
      // Opening the devices waits for the audio worker: never on a runtime worker thread. The job is a
      // named local: g++ 12 mishandles non-trivial temporaries inside a co_await expression.
      auto job = [engine, device] { engine->start_meter_test(device); };
      co_await run_blocking(state->runtime->blocking_pool(), std::move(job));
      started = true;
    } catch (const std::exception& e) {
      failure = outer_message(e);
    }
  }
  if (!started) {
    settle_capture_flag(*state);
    co_return json_error(400, std::move(failure));
  }
  const auto until = std::chrono::steady_clock::now() + kMeterTestDuration;
  state->runtime_state.with([&](app_core::RuntimeState& rs) { rs.meter_test_until = until; });
  app_core::publish_state(*state);
  co_return json_ok();
}

}  // namespace

boost::asio::awaitable<void> open_uri_off_workers(AppStatePtr state, std::string uri) {
  if (!state->platform || !state->platform->desktop) co_return;
  platform::DesktopServices* desktop = state->platform->desktop.get();
  const std::string* u = &uri;
  auto open = [desktop, u] { desktop->open_uri(*u); };
  if (state->runtime) {
    co_await run_blocking(state->runtime->blocking_pool(), std::move(open));
  } else {
    open();
  }
}

ConfigPatchResult apply_config_patch(const DesktopConfig& current, const Json& body) {
  ConfigPatchResult r;
  r.config = current;
  if (!body.is_object()) {
    r.error = "Expected JSON object";
    return r;
  }
  DesktopConfig& c = r.config;
  if (auto mode = body_text(body, "callDetectionMode")) {
    c.call_detection_mode = detection_mode_of(*mode);
    c.call_detection_enabled = c.call_detection_mode != app_core::CallDetectionMode::Off;
    c.auto_record_detected_calls = c.call_detection_mode == app_core::CallDetectionMode::AutoRecord;
  }
  if (auto on = body_flag(body, "callDetectionEnabled")) c.call_detection_enabled = *on;
  if (auto ms = body_count(body, "detectionConfirmMs"))
    c.detection_confirm_ms = std::clamp(*ms, kMinDetectionConfirmMs, kMaxDetectionConfirmMs);
  if (const Json* apps = body_list(body, "excludedApps")) {
    c.excluded_apps.clear();
    for (const Json& item : *apps) {
      if (!item.is_string()) continue;
      std::string_view name = text::trim(item.get_ref<const std::string&>());
      if (!name.empty()) c.excluded_apps.emplace_back(name);
    }
  }
  if (auto it = body.find("preferredMicDevice"); it != body.end()) {
    // Any present value counts: a usable name picks the device, anything else means the system default.
    if (it->is_string() && !text::is_blank(it->get_ref<const std::string&>())) {
      c.preferred_mic_device = std::string(text::trim(it->get_ref<const std::string&>()));
    } else {
      c.preferred_mic_device.reset();
    }
  }
  if (auto v = body_text(body, "hotkey")) c.hotkey = hotkey_of(*v);
  if (auto v = body_text(body, "dictationTapMode")) {
    c.dictation_tap_mode = tap_mode_of(*v);
    r.tap_mode = c.dictation_tap_mode;
  }
  if (auto v = body_text(body, "dictationLanguage")) c.dictation_language = std::string(text::trim(*v));
  if (auto v = body_text(body, "dictationStyle")) c.dictation_style = std::string(text::trim(*v));
  if (auto v = body_text(body, "meetingMode"))
    c.meeting_mode = text::ascii_lower(text::trim(*v)) == "ultimate" ? "ultimate" : "flagship";
  if (auto v = body_flag(body, "stereoDualBusMeetings")) c.stereo_dual_bus_meetings = *v;
  if (auto v = body_flag(body, "showFloatingRecordingBar")) {
    c.show_floating_recording_bar = *v;
    r.reopen_banners = *v;
  }
  if (auto v = body_flag(body, "autoInjectText")) c.auto_inject_text = *v;
  if (auto v = body_flag(body, "saveDictationsToVault")) c.save_dictations_to_vault = *v;
  if (auto v = body_flag(body, "pauseMediaDuringDictation")) c.pause_media_during_dictation = *v;
  if (auto v = body_flag(body, "minimizeToTrayOnClose")) {
    c.minimize_to_tray_on_close = *v;
    r.minimize_to_tray = *v;
  }
  if (auto v = body_text(body, "serverUrl"); v && !text::is_blank(*v)) {
    std::string url(text::trim(*v));
    // A scheme is case-blind ("HTTP://..." is an http address); it is stored in lower case, the form every
    // later comparison uses.
    if (const auto sep = url.find("://"); sep != std::string::npos)
      url = text::ascii_lower(std::string_view(url).substr(0, sep)) + url.substr(sep);
    DesktopConfig tried = c;
    tried.server_url = url;
    // Refused before it is stored: an address no cloud call could reach would only show up later as
    // failures of every signed-in action.
    if (usable_base_url(app_core::config_api_base_url(tried))) {
      c.server_url = std::move(url);
    } else {
      r.refused_member = std::make_pair(std::string("serverUrl"), std::string(kBadServerUrl));
    }
  }
  return r;
}

boost::asio::awaitable<HttpResponse> handle_workspace_switch(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  std::optional<std::string> org;
  if (auto v = body_text(request_json(request), "orgId"); v && !text::is_blank(*v)) org = std::string(text::trim(*v));
  DesktopConfig copy;
  std::optional<std::string> previous;
  {
    auto cfg = state->config.lock();
    previous = cfg->active_org_id;
    cfg->active_org_id = org;
    copy = *cfg;
  }
  co_await app_core::save_config_quietly(state);
  if (!app_core::config_has_auth(copy)) {
    app_core::publish_state(*state);
    co_return json_ok();
  }
  // The meetings held are the previous workspace's: from now on they are not shown under this one's name,
  // whatever is published while its own load is on its way.
  if (previous != org) {
    app_core::apply_for_account(*state, copy, [](app_core::RuntimeState& rs) {
      rs.workspace.transcripts.clear();
      rs.workspace.glossary.clear();
      rs.workspace.voiceprints.clear();
    });
  }
  // The reload goes out with the new organisation's header.
  std::optional<app_core::WorkspaceBootstrap> fetched;
  std::string failure;
  try {
    fetched = co_await api_client::cloud_fetch_bootstrap(*state->http_clients, copy);
  } catch (const std::exception& e) {
    failure = outer_message(e);
  }
  // A later switch owns the list now: this organisation's reply (or failure) is no longer what is shown.
  const bool still_chosen = state->config.with([&](const DesktopConfig& c) { return c.active_org_id == org; });
  if (fetched && still_chosen) {
    co_await api_client::learn_account_from_reply(state, copy, fetched->user);
    replace_workspace(*state, copy, std::move(*fetched));
  } else if (!fetched && still_chosen) {
    // Nothing of another workspace is shown meanwhile. The organisations stay, so the user can switch
    // back; the load is said to have failed and tried again.
    const bool recorded = app_core::apply_for_account(*state, copy, [&](app_core::RuntimeState& rs) {
      rs.workspace.transcripts.clear();
      rs.workspace.glossary.clear();
      rs.workspace.voiceprints.clear();
      rs.workspace_load_failure = app_core::WorkspaceLoadFailure{failure, copy.account_generation};
    });
    if (recorded) api_client::spawn_workspace_reload(state, copy);
  }
  app_core::publish_state(*state);
  co_return json_ok();
}

boost::asio::awaitable<HttpResponse> handle_workspace_refresh(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  DesktopConfig copy = state->config.copy();
  if (!app_core::config_has_auth(copy)) co_return json_ok();
  std::optional<app_core::WorkspaceBootstrap> fetched;
  std::string failure;
  try {
    fetched = co_await api_client::cloud_fetch_bootstrap(*state->http_clients, copy);
  } catch (const std::exception& e) {
    failure = outer_message(e);
  }
  if (!fetched) co_return json_error(502, std::move(failure));
  co_await api_client::learn_account_from_reply(state, copy, fetched->user);
  // Signed out (or in as someone else) while it loaded: the reply is nobody's now.
  if (!replace_workspace(*state, copy, std::move(*fetched))) co_return json_error_static(502, api_client::kSignInFirst);
  app_core::publish_state(*state);
  co_return json_ok();
}

boost::asio::awaitable<HttpResponse> handle_config_patch(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  ConfigPatchResult result;
  std::optional<std::string> switched_to;
  std::optional<std::string> leaving;
  {
    auto cfg = state->config.lock();
    // Applied to the configuration current now and saved whole before the lock goes, so concurrent
    // patches of different keys both survive.
    result = apply_config_patch(*cfg, request_json(request));
    if (!result.error) {
      // A credential belongs to the server that issued it: another origin signs out in the same step, so
      // no call ever takes the old credential to the new server. The same origin written differently (a
      // trailing slash, blanks) keeps the sign-in.
      const bool signed_in = app_core::config_has_auth(*cfg) || app_core::config_has_unread_credentials(*cfg);
      if (app_core::config_server_origin(*cfg) != app_core::config_server_origin(result.config)) {
        if (signed_in) {
          // The account that leaves is the one on the old server.
          leaving = app_core::account_mark(*cfg);
          (void)forget_account(*state, result.config);
          switched_to = app_core::config_api_base_url(result.config);
        } else {
          // Signed out, the server changes all the same: what was asked of the old one stays there.
          app_core::new_account_generation(*state, result.config);
        }
      }
      *cfg = result.config;
    }
  }
  if (result.error) co_return json_error(400, std::move(*result.error));
  co_await app_core::save_config_quietly(state);
  if (switched_to) {
    co_await finish_sign_out(
        state, "Signed out because the server changed to " + *switched_to + ". Sign in to use that server.",
        std::move(leaving), result.config.account_generation);
  }
  if (result.reopen_banners) {
    state->runtime_state.with([](app_core::RuntimeState& rs) {
      rs.recording_banner_dismissed = false;
      rs.upload_banner_dismissed = false;
    });
  }
  if (result.tap_mode) state->gesture->with([&](dictation_flow::GestureState& g) { g.tap_mode = *result.tap_mode; });
  if (result.minimize_to_tray) app_core::post_window_command(app_core::SetMinimizeToTray{*result.minimize_to_tray});
  app_core::publish_state(*state);
  if (result.refused_member) {
    // The rest of the patch is in place; the reply names the one member that was not taken.
    const auto& [member, why] = *result.refused_member;
    co_return HttpResponse::json(400, Json{{"error", why}, {"refused", member}});
  }
  co_return json_ok();
}

boost::asio::awaitable<HttpResponse> handle_permissions_action(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  const std::string action = body_text(request_json(request), "action").value_or(std::string());
  if (action == "test_audio_meters") co_return co_await run_meter_test(state);
  platform::DesktopServices* desktop = state->platform ? state->platform->desktop.get() : nullptr;
  if (desktop && state->runtime) {
    // Starting a settings program is a desktop call that may wait: it runs on the blocking pool.
    const std::string* a = &action;
    auto open = [desktop, a] {
      if (*a == "request_mic" || *a == "open_mic_settings") {
        platform::open_microphone_settings(*desktop);
      } else if (*a == "prompt_accessibility" || *a == "open_accessibility_settings") {
        platform::open_settings_page(*desktop, "accessibility");
      } else if (*a == "reset_accessibility") {
        platform::open_accessibility_settings(*desktop);
      } else if (*a == "open_system_audio_settings") {
        platform::open_settings_page(*desktop, "system_audio");
      }
    };
    co_await run_blocking(state->runtime->blocking_pool(), std::move(open));
  }
  app_core::publish_state(*state);
  co_return json_ok();
}

boost::asio::awaitable<HttpResponse> handle_reset_accessibility(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  // Nothing to reset on this desktop: the sound settings page is where the user can look.
  if (state->platform && state->platform->desktop && state->runtime) {
    platform::DesktopServices* desktop = state->platform->desktop.get();
    auto open = [desktop] { platform::open_accessibility_settings(*desktop); };
    co_await run_blocking(state->runtime->blocking_pool(), std::move(open));
  }
  app_core::publish_state(*state);
  co_return json_ok();
}

void register_workspace_routes(ui::Router& router, const AppStatePtr& state) {
  using ui::BodyKind;
  ui::add_local_route(router, state, "handle_config_patch", BodyKind::Json, &handle_config_patch);
  ui::add_local_route(router, state, "handle_workspace_switch", BodyKind::Json, &handle_workspace_switch);
  ui::add_local_route(router, state, "handle_workspace_refresh", BodyKind::Ignored, &handle_workspace_refresh);
  ui::add_local_route(router, state, "handle_permissions_action", BodyKind::Json, &handle_permissions_action);
  ui::add_local_route(router, state, "handle_reset_accessibility", BodyKind::Ignored, &handle_reset_accessibility);
}

}  // namespace tovren::local_api
