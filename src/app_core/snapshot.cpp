/*
 * Turns the shared state into the JSON the pages read, and into the commands that place the banner
 * and pill windows. The configuration is copied and the audio engine asked first; the runtime
 * state is then read under its lock, and the text is joined after the lock is released. The banner
 * rules and the meeting clock work on a runtime state the caller has already locked, so the
 * snapshot and the windows follow the same rules. Publishing builds the snapshot first, then reads
 * the state again for the windows, and sends the event last.
 */
#include "app_core/snapshot.h"

#include <limits>

#include "app_core/window_command.h"
#include "audio_engine/audio_engine.h"
#include "base/async.h"
#include "base/event_bus.h"
#include "platform/services.h"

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
  // Reached only by a value outside the cases above, which gets the first label.
  return "Right Alt / F24";
}

// Cuts to whole seconds, so 1.9 s gives 1. The test for an earlier `now` comes first because a
// negative count would become a huge number when cast to unsigned.
std::uint64_t whole_seconds_since(MonoTime then, MonoTime now) {
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

// Pads but never cuts: 7 gives "07", 125 stays "125".
std::string two_digits(std::uint64_t v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

}  // namespace

// Time since the start less the finished pauses and the one still running. Started 100 s ago with
// 20 s of earlier pauses and a pause begun 10 s ago, it gives 100 - (10 + 20) = 70. While a pause
// runs both sides grow together, so the clock stands still, give or take the second lost to
// rounding.
std::uint64_t meeting_elapsed_seconds(const RuntimeState& rs, MonoTime now) {
  if (!rs.meeting_started_at) return 0;
  const std::uint64_t elapsed = whole_seconds_since(*rs.meeting_started_at, now);
  const std::uint64_t current_pause = rs.pause_started_at ? whole_seconds_since(*rs.pause_started_at, now) : 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The sum stops at the largest value instead of wrapping to a small pause; the result below is
  // then 0.
  const std::uint64_t paused =
      current_pause > kMax - rs.paused_total_secs ? kMax : current_pause + rs.paused_total_secs;
  // Unsigned subtraction would wrap if the pauses came out longer than the meeting, so that case
  // counts as 0.
  return paused > elapsed ? 0 : elapsed - paused;
}

// Minutes are not folded into hours: 3725 seconds read "62:05".
std::string recording_clock_text(std::uint64_t secs) {
  return " \u25CF " + two_digits(secs / 60) + ":" + two_digits(secs % 60);
}

// The first rule that applies wins: a recording, then a running upload or import, then the
// question about a detected call, then the done notice. With none of them the view keeps its
// default mode. The caller holds the runtime-state lock.
BannerViewState build_banner_view(const RuntimeState& rs, bool show_bar, MonoTime now) {
  BannerViewState v;
  if (rs.active_meeting) {
    if (show_bar && !rs.recording_banner_dismissed) {
      const audio_engine::SpoolSessionMeta& meta = rs.active_meeting->meta;
      v.mode = "recording";
      v.title = meta.title;
      v.provider_name = meta.provider_name;
      v.app_name = rs.active_meeting->app_name;
      v.paused = rs.pause_started_at.has_value();
      v.compact = rs.banner_compact;
      v.elapsed_seconds = meeting_elapsed_seconds(rs, now);
      v.transcript_id = meta.remote_transcript_id;
    }
    // Returns even when the bar is switched off or dismissed, so nothing else takes the banner's
    // place while a meeting records.
    return v;
  }
  const UploadProgressView& progress = shown_upload_progress(rs);
  if (progress.active && show_bar && !rs.upload_banner_dismissed) {
    v.mode = "uploading";
    v.title = "Finalizing meeting";
    v.subtitle = progress.label + " (" + std::to_string(progress.percent) + "%)";
    return v;
  }
  // The only banner that does not depend on `show_bar`: the question appears even with the
  // floating bar switched off. A dismissed upload falls through to here as well.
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

std::string state_snapshot_text(AppState& state) {
  const DesktopConfig config = state.config.copy();
  const bool authenticated = config_has_auth(config);

  PermissionsStatus permissions = permission_status();
  std::vector<std::string> input_devices;
  std::optional<std::string> active_mic;
  bool has_loopback = false;
  if (state.audio_engine) {
    audio_engine::AudioEngine& engine = *state.audio_engine;
    // What the engine found overrides the status asked from the system above.
    if (engine.system_audio_unavailable) permissions.system_audio = "needs_permission";
    input_devices = engine.input_devices();
    std::string mic = engine.active_mic_name();
    if (!mic.empty()) active_mic = std::move(mic);
    has_loopback = engine.loopback_active;
  }

  // Under the runtime-state lock only what is read from it is taken: the small views are copied and the
  // lists are written straight into text (no copy of the documents they hold). Two requests building
  // snapshots at once then wait for each other only briefly. The text is then put together member by
  // member, in the byte order of the names (the order of the parsed form), with no intermediate document.
  const MonoTime now = std::chrono::steady_clock::now();
  std::optional<ActiveMeetingView> meeting;
  BannerViewState banner;
  std::optional<DetectedCall> detected;
  std::optional<StatusBannerMsg> status;
  PillViewState pill;
  UploadProgressView upload;
  bool magic_code = false;
  std::optional<std::string> load_failure;
  std::string kept;
  std::string live, history, glossary, orgs, pending, transcripts, user;
  Json link_question;  // null, or what the page shows of a held sign-in link (never its token)
  // Appends to `text`, which must start empty. No items give "[]", two give "[a,b]".
  auto write_list = [](std::string& text, const auto& items, const auto& to_value) {
    text += '[';
    bool first = true;
    for (const auto& item : items) {
      if (!first) text += ',';
      first = false;
      append_compact(text, to_value(item));
    }
    text += ']';
  };
  // The return type is spelled out to hand back a reference; a deduced one would copy each
  // document while the lock is held.
  auto same = [](const Json& v) -> const Json& { return v; };
  state.runtime_state.with([&](const RuntimeState& rs) {
    if (rs.live_transcript) {
      append_compact(live, *rs.live_transcript);
    } else {
      // This text is pasted in as the member's value, so it must be valid JSON even when there is
      // nothing to show.
      live = "null";
    }
    if (rs.active_meeting) {
      const audio_engine::SpoolSessionMeta& meta = rs.active_meeting->meta;
      ActiveMeetingView& view = meeting.emplace();
      view.session_id = meta.session_id;
      view.remote_transcript_id = meta.remote_transcript_id;
      view.title = meta.title;
      view.provider_name = meta.provider_name;
      view.app_name = rs.active_meeting->app_name;
      view.paused = rs.pause_started_at.has_value();
      view.elapsed_seconds = meeting_elapsed_seconds(rs, now);
      view.has_loopback = has_loopback;
      view.live_notes = meta.live_notes;
      view.live_session = std::string(live_session_state(*rs.active_meeting, authenticated));
    }
    banner = build_banner_view(rs, config.show_floating_recording_bar, now);
    detected = rs.detected_call;
    status = rs.status_banner;
    // Dropped from this copy only; the stored banner stays and can show again after a sign-out.
    if (status && status->while_signed_out && authenticated) status.reset();
    pill = rs.pill;
    upload = shown_upload_progress(rs);
    magic_code = rs.email_magic_code_available;
    // Only the signed-in account's failure: one of an account that has gone says nothing about this one.
    if (authenticated && rs.workspace_load_failure &&
        rs.workspace_load_failure->generation == state.account_generation->load())
      load_failure = rs.workspace_load_failure->error;
    write_list(history, rs.dictation_history, history_entry_to_json);
    write_list(kept, rs.kept_dictations, kept_dictation_to_json);
    write_list(glossary, rs.workspace.glossary, same);
    write_list(orgs, rs.workspace.orgs, same);
    // Another account's recording says so, and how to go on, without naming that account or its meeting.
    auto pending_entry = [&config](const audio_engine::SpoolSessionMeta& m) {
      Json entry = audio_engine::spool_meta_to_json(m);
      // Checked only when signed in; signed out, each entry goes out as recorded. The changes
      // touch the JSON made here, not the pending record.
      if (config_has_auth(config) && !recording_fits_account(m, config)) {
        entry["lastError"] = std::string(kOtherAccountRecordingText);
        entry["remoteTranscriptId"] = nullptr;
      }
      return entry;
    };
    write_list(pending, rs.pending_spool, pending_entry);
    write_list(transcripts, rs.workspace.transcripts, same);
    append_compact(user, rs.workspace.user);
    // The pointer leads into the locked state, so what is needed is copied before the lock ends.
    if (const PendingSignInLink* l = rs.sign_in_waits.question(state.account_generation->load()))
      link_question = Json{{"email", l->email ? Json(*l->email) : Json()}, {"id", l->id}};
  });

  std::string out;
  out.reserve(2048);
  out += '{';
  // Starts a member, with a comma unless only the opening brace is there. Exactly one value must
  // be appended after each call, and the name is written unescaped, so it must need no escaping.
  auto member = [&out](std::string_view name) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
  };
  auto view_or_null = [&out](const auto& view) {
    if (view) {
      append_compact(out, to_json(*view));
    } else {
      out += "null";
    }
  };
  // A new member goes in at its sorted place: "pendingSignInLink" stands before "pendingSpool"
  // because "i" sorts before "p".
  member("activeLiveTranscript");
  out += live;
  member("activeMeeting");
  view_or_null(meeting);
  member("activeMicName");
  if (active_mic) {
    append_json_string(out, *active_mic);
  } else {
    out += "null";
  }
  member("authenticated");
  out += authenticated ? "true" : "false";
  member("bannerView");
  append_compact(out, to_json(banner));
  member("config");
  append_config_snapshot(out, config);
  member("detectedCall");
  view_or_null(detected);
  member("dictationHistory");
  out += history;
  member("dictationRetries");
  out += kept;
  member("emailMagicCodeAvailable");
  out += magic_code ? "true" : "false";
  member("glossary");
  out += glossary;
  member("hotkeyLabel");
  append_json_string(out, std::string(hotkey_label(config.hotkey)));
  member("inputDevices");
  out += '[';
  for (std::size_t i = 0; i < input_devices.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, input_devices[i]);
  }
  out += ']';
  member("orgs");
  out += orgs;
  member("pendingSignInLink");
  append_compact(out, link_question);
  member("pendingSpool");
  out += pending;
  member("permissions");
  append_compact(out, to_json(permissions));
  member("pillState");
  append_compact(out, to_json(pill));
  member("statusBanner");
  view_or_null(status);
  member("transcripts");
  out += transcripts;
  member("uploadProgress");
  append_compact(out, to_json(upload));
  member("user");
  out += user;
  member("workspaceLoadError");
  if (load_failure) {
    append_json_string(out, *load_failure);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

// The snapshot holds cloud values a few levels below its own members (a list, a live document's segments),
// so it may nest a little deeper than any one reply was allowed to.
constexpr std::size_t kSnapshotDepthLimit = kDefaultJsonDepthLimit + 16;

// Parsed from the text, so both forms always carry the same members.
Json build_state_snapshot(AppState& state) {
  return parse_json_strict(state_snapshot_text(state), kSnapshotDepthLimit);
}

// Takes the runtime-state lock itself, so call it after releasing that lock. If the snapshot
// cannot be built, no window command is posted either.
void publish_state(AppState& state) {
  try {
    std::string snapshot = state_snapshot_text(state);
    const bool show_bar = state.config.with([](const DesktopConfig& c) { return c.show_floating_recording_bar; });
    const MonoTime now = std::chrono::steady_clock::now();
    BannerViewState banner;
    std::optional<std::string> clock;
    bool pill_visible = false;
    state.runtime_state.with([&](const RuntimeState& rs) {
      banner = build_banner_view(rs, show_bar, now);
      // Set for any active meeting, even when its banner is dismissed; without a meeting the empty
      // value is posted.
      if (rs.active_meeting) clock = recording_clock_text(meeting_elapsed_seconds(rs, now));
      pill_visible = rs.pill.visible;
    });

    if (banner.mode == "hidden") {
      post_window_command(PlaceBanner{false, 296, 54});
    } else if (banner.mode == "recording") {
      post_window_command(PlaceBanner{true, 296, 54});
    } else if (banner.mode == "uploading" || banner.mode == "done") {
      post_window_command(PlaceBanner{true, 320, 92});
    } else {
      // The mode left here is "ask", which gets the largest window.
      post_window_command(PlaceBanner{true, 344, 112});
    }
    post_window_command(PlacePill{pill_visible, 356, 60});
    post_window_command(RecordingClock{std::move(clock)});
    if (state.ui_events) state.ui_events->send(UiEvent{"state", std::move(snapshot)});
  } catch (const std::exception&) {
    // Publishing is best effort: the next change publishes again, and pages read the state on connect.
  }
}

// Progress, upload id and task handle are cleared in one hold of the lock, so no reader sees a
// half-cancelled upload. Taking the handle out means a second call finds none and aborts nothing.
// The import's own progress is left alone.
void abort_upload_and_hide_banner(AppState& state) {
  std::shared_ptr<AbortHandle> task = state.runtime_state.with([](RuntimeState& rs) {
    rs.upload_progress = UploadProgressView{};
    rs.current_upload_id.reset();
    rs.upload_banner_dismissed = true;
    return std::exchange(rs.upload_task, nullptr);
  });
  // The upload stops at its next suspension point; its session stays pending.
  if (task) task->abort();
  // Hides the banner at once; the publish that follows may place it again, for example for a
  // detected call.
  post_window_command(PlaceBanner{false, 296, 54});
  publish_state(state);
}

}  // namespace tovren::app_core
