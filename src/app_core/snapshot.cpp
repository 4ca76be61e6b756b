#include "app_core/snapshot.h"

#include <limits>

#include "audio_engine/audio_engine.h"
#include "base/async.h"
#include "base/event_bus.h"
#include "ui/shell_services.h"
#include "ui/window_command.h"

namespace tovren::app_core {

namespace {

std::string_view hotkey_label(HotkeyKind k) {
  switch (k) {
    case HotkeyKind::FnOrRightAlt:
      return "Right Alt / F24";
    case HotkeyKind::ChordSpace:
      return "Ctrl + Shift + Space";
    case HotkeyKind::MouseSideButton:
      return "Mouse Side Button (Mouse4)";
  }
  return "Right Alt / F24";
}

std::uint64_t whole_seconds_since(MonoTime then, MonoTime now) {
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

std::string two_digits(std::uint64_t v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

Json json_list(const std::vector<Json>& v) {
  Json a = Json::array();
  for (const Json& item : v) a.push_back(item);
  return a;
}

}  // namespace

std::uint64_t meeting_elapsed_seconds(const RuntimeState& rs, MonoTime now) {
  if (!rs.meeting_started_at) return 0;
  const std::uint64_t elapsed = whole_seconds_since(*rs.meeting_started_at, now);
  const std::uint64_t current_pause = rs.pause_started_at ? whole_seconds_since(*rs.pause_started_at, now) : 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t paused =
      current_pause > kMax - rs.paused_total_secs ? kMax : current_pause + rs.paused_total_secs;
  return paused > elapsed ? 0 : elapsed - paused;
}

std::string recording_clock_text(std::uint64_t secs) {
  return " \u25CF " + two_digits(secs / 60) + ":" + two_digits(secs % 60);
}

BannerViewState build_banner_view(const RuntimeState& rs, bool show_bar, MonoTime now) {
  BannerViewState v;
  if (rs.active_meeting) {
    if (show_bar && !rs.recording_banner_dismissed) {
      const SpoolSessionMeta& meta = rs.active_meeting->meta;
      v.mode = "recording";
      v.title = meta.title;
      v.provider_name = meta.provider_name;
      v.app_name = rs.active_meeting->app_name;
      v.paused = rs.pause_started_at.has_value();
      v.compact = rs.banner_compact;
      v.elapsed_seconds = meeting_elapsed_seconds(rs, now);
      v.transcript_id = meta.remote_transcript_id;
    }
    return v;
  }
  if (rs.upload_progress.active && show_bar && !rs.upload_banner_dismissed) {
    v.mode = "uploading";
    v.title = "Finalizing meeting";
    v.subtitle = rs.upload_progress.label + " (" + std::to_string(rs.upload_progress.percent) + "%)";
    return v;
  }
  if (rs.detected_call) {
    v.mode = "ask";
    v.title = rs.detected_call->suggested_title;
    v.subtitle = "Record both sides with speaker separation?";
    v.provider_name = rs.detected_call->provider_name;
    v.app_name = rs.detected_call->app_name;
    return v;
  }
  if (show_bar && rs.done_notice) {
    v.mode = "done";
    v.title = rs.done_notice->title;
    v.subtitle = rs.done_notice->subtitle;
    v.transcript_id = rs.done_notice->transcript_id;
  }
  return v;
}

Json build_state_snapshot(AppState& state) {
  const DesktopConfig config = state.config.copy();
  const bool authenticated = config_has_auth(config);

  PermissionsStatus permissions = ui::permission_status();
  Json input_devices = Json::array();
  Json active_mic = nullptr;
  bool has_loopback = false;
  if (state.audio_engine) {
    audio_engine::AudioEngine& engine = *state.audio_engine;
    if (engine.system_audio_unavailable) permissions.system_audio = "needs_permission";
    for (std::string& name : engine.input_devices()) input_devices.push_back(std::move(name));
    std::string mic = engine.audio_levels_snapshot().active_mic_name;
    if (!mic.empty()) active_mic = std::move(mic);
    has_loopback = engine.loopback_active;
  }

  const MonoTime now = std::chrono::steady_clock::now();
  Json snap = Json::object();
  state.runtime_state.with([&](const RuntimeState& rs) {
    Json active_meeting = nullptr;
    if (rs.active_meeting) {
      const SpoolSessionMeta& meta = rs.active_meeting->meta;
      ActiveMeetingView view;
      view.session_id = meta.session_id;
      view.remote_transcript_id = meta.remote_transcript_id;
      view.title = meta.title;
      view.provider_name = meta.provider_name;
      view.app_name = rs.active_meeting->app_name;
      view.paused = rs.pause_started_at.has_value();
      view.elapsed_seconds = meeting_elapsed_seconds(rs, now);
      view.has_loopback = has_loopback;
      view.live_notes = meta.live_notes;
      active_meeting = to_json(view);
    }
    Json history = Json::array();
    for (const DictationHistoryEntry& e : rs.dictation_history) history.push_back(history_entry_to_json(e));
    Json pending = Json::array();
    for (const SpoolSessionMeta& m : rs.pending_spool) pending.push_back(spool_meta_to_json(m));

    snap["activeLiveTranscript"] = rs.live_transcript ? *rs.live_transcript : Json(nullptr);
    snap["activeMeeting"] = std::move(active_meeting);
    snap["activeMicName"] = active_mic;
    snap["authenticated"] = authenticated;
    snap["bannerView"] = to_json(build_banner_view(rs, config.show_floating_recording_bar, now));
    snap["config"] = config_snapshot_json(config);
    snap["detectedCall"] = rs.detected_call ? to_json(*rs.detected_call) : Json(nullptr);
    snap["dictationHistory"] = std::move(history);
    snap["emailMagicCodeAvailable"] = rs.email_magic_code_available;
    snap["glossary"] = json_list(rs.workspace.glossary);
    snap["hotkeyLabel"] = std::string(hotkey_label(config.hotkey));
    snap["inputDevices"] = input_devices;
    snap["orgs"] = json_list(rs.workspace.orgs);
    snap["pendingSpool"] = std::move(pending);
    snap["permissions"] = to_json(permissions);
    snap["pillState"] = to_json(rs.pill);
    snap["statusBanner"] = rs.status_banner ? to_json(*rs.status_banner) : Json(nullptr);
    snap["transcripts"] = json_list(rs.workspace.transcripts);
    snap["uploadProgress"] = to_json(rs.upload_progress);
    snap["user"] = rs.workspace.user;
  });
  return snap;
}

void publish_state(AppState& state) {
  try {
    const Json snapshot = build_state_snapshot(state);
    const bool show_bar = state.config.with([](const DesktopConfig& c) { return c.show_floating_recording_bar; });
    const MonoTime now = std::chrono::steady_clock::now();
    BannerViewState banner;
    std::optional<std::string> clock;
    bool pill_visible = false;
    state.runtime_state.with([&](const RuntimeState& rs) {
      banner = build_banner_view(rs, show_bar, now);
      if (rs.active_meeting) clock = recording_clock_text(meeting_elapsed_seconds(rs, now));
      pill_visible = rs.pill.visible;
    });

    if (banner.mode == "hidden") {
      ui::post_window_command(ui::PlaceBanner{false, 296, 54});
    } else if (banner.mode == "recording") {
      ui::post_window_command(ui::PlaceBanner{true, 296, 54});
    } else if (banner.mode == "uploading" || banner.mode == "done") {
      ui::post_window_command(ui::PlaceBanner{true, 320, 92});
    } else {
      ui::post_window_command(ui::PlaceBanner{true, 344, 112});
    }
    ui::post_window_command(ui::PlacePill{pill_visible, 356, 60});
    ui::post_window_command(ui::RecordingClock{std::move(clock)});
    if (state.ui_events) state.ui_events->send(UiEvent{"state", dump_compact(snapshot)});
  } catch (const std::exception&) {
    // Publishing is best effort: the next change publishes again, and pages read the state on connect.
  }
}

void abort_upload_and_hide_banner(AppState& state) {
  std::shared_ptr<AbortHandle> task = state.runtime_state.with([](RuntimeState& rs) {
    rs.upload_progress = UploadProgressView{};
    rs.current_upload_id.reset();
    rs.upload_banner_dismissed = true;
    return std::exchange(rs.upload_task, nullptr);
  });
  // The upload stops at its next suspension point; its session stays pending.
  if (task) task->abort();
  ui::post_window_command(ui::PlaceBanner{false, 296, 54});
  publish_state(state);
}

}  // namespace tovren::app_core
