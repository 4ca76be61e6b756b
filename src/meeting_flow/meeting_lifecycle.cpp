#include "meeting_flow/meeting_lifecycle.h"

#include <atomic>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include "api_client/http_client.h"
#include "app_core/snapshot.h"
#include "app_core/unreadable_file.h"
#include "audio_engine/audio_engine.h"
#include "audio_engine/spool.h"
#include "base/async.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "meeting_flow/call_detector.h"
#include "meeting_flow/live_socket.h"
#include "meeting_flow/recording_owner.h"
#include "meeting_flow/spool_upload.h"

namespace tovren::meeting_flow {

namespace {

using app_core::AppState;
using app_core::AppStatePtr;
using app_core::RuntimeState;
using audio_engine::SpoolSessionMeta;

// Start, finish and cancel run one at a time: two starts racing past the "already recording" check
// would otherwise open a second spool over the first and leave the first one unfinished.
std::mutex& lifecycle_mutex() {
  static std::mutex m;
  return m;
}

// Edits of the title and the notes are written on the blocking pool, where two of them may run in either
// order: each carries the order it was asked in, and one older than the last applied to the same field of
// the same recording leaves that field alone. Checked inside the owner's step, so check and apply go
// together.
std::atomic<std::uint64_t> g_edit_tickets{0};

struct FieldTurns {
  std::string session_id;
  std::uint64_t title = 0;
  std::uint64_t notes = 0;
};

bool take_turn(std::string_view session_id, std::uint64_t FieldTurns::*field, std::uint64_t ticket) {
  static std::mutex m;
  static FieldTurns turns;
  std::lock_guard<std::mutex> g(m);
  if (turns.session_id != session_id) turns = FieldTurns{std::string(session_id)};
  if (ticket < turns.*field) return false;
  turns.*field = ticket;
  return true;
}

// The runtime copy of the active meeting's record goes into the final record as the stop writes it: the
// copy and the record change together, so this only brings in what reached the copy alone.
// The recording's account goes in too, as best known now: while the meeting is still its account's, that
// account's e-mail when it became known only during the meeting.
std::function<void(SpoolSessionMeta&)> merge_runtime_copy(AppState& state) {
  const app_core::DesktopConfig config = state.config.copy();
  return [&state, config](SpoolSessionMeta& final_meta) {
    state.runtime_state.with([&](RuntimeState& rs) {
      if (!rs.active_meeting || rs.active_meeting->meta.session_id != final_meta.session_id) return;
      const SpoolSessionMeta& copy = rs.active_meeting->meta;
      final_meta.title = copy.title;
      if (!final_meta.remote_transcript_id) final_meta.remote_transcript_id = copy.remote_transcript_id;
      if (final_meta.live_notes.empty() && !copy.live_notes.empty()) final_meta.live_notes = copy.live_notes;
      if (rs.active_meeting->account) final_meta.account = rs.active_meeting->account;
      if (!final_meta.org_id) final_meta.org_id = copy.org_id;
      if (rs.active_meeting->cloud_generation &&
          app_core::meeting_cloud_belongs(state, rs, final_meta.session_id, config))
        final_meta.account = app_core::account_mark(config);
    });
  };
}

constexpr auto kExitFinishWait = std::chrono::seconds(5);

constexpr std::string_view kMissingAudioPrefix = "Recording is missing audio: ";

// Writing the recording failed while the meeting goes on: the banner says so at once, and clears when
// the appends succeed again.
void on_spool_outage(const std::weak_ptr<AppState>& weak, const audio_engine::SpoolWriteLoss& loss) {
  const AppStatePtr state = weak.lock();
  if (!state) return;
  if (loss.ongoing) {
    app_core::set_shared_status_text(
        *state, std::string(kMissingAudioPrefix) + "could not write to disk: " + loss.last_error, true);
  } else {
    state->runtime_state.with([](RuntimeState& rs) {
      if (rs.status_banner && rs.status_banner->is_error && rs.status_banner->message.starts_with(kMissingAudioPrefix))
        rs.status_banner.reset();
    });
  }
  app_core::publish_state(*state);
}

// What a meeting leaves behind once it is finished or cancelled: no meeting, no live document, no clock,
// and the next recording banner shows again.
void clear_active_meeting(RuntimeState& rs) {
  rs.active_meeting.reset();
  rs.live_transcript.reset();
  rs.meeting_started_at.reset();
  rs.pause_started_at.reset();
  rs.recording_banner_dismissed = false;
}

void fire_live_stop(std::shared_ptr<Watch<bool>> live_stop) {
  if (live_stop) live_stop->send(true);
}

// Every way the user ends a recording (Finish, the tray's stop, the stop route, Discard, ignoring its
// application) holds the recorded call here, before the recording flag drops: no tick sees the meeting
// gone without the hold and records (or asks about) that call again. The hold names the meeting's call,
// so every other call is judged as before.
void hold_the_recorded_call(AppState& state) {
  if (!state.call_detector || !state.audio_engine->meeting_recording.load()) return;
  const std::optional<CallRef> recorded = state.runtime_state.with([](RuntimeState& rs) -> std::optional<CallRef> {
    if (!rs.active_meeting || rs.active_meeting->signature_key.empty()) return std::nullopt;
    return CallRef{rs.active_meeting->signature_key, rs.active_meeting->app_name};
  });
  const std::uint64_t now = now_unix_ms();
  state.call_detector->with(
      [&](CallDetector& detector) { call_detector_hold_recorded_call(detector, recorded, now); });
  save_call_snoozes(state);
}

// Finishes with the lifecycle lock held, and lets go of it before publishing and starting the upload.
// Every stop comes here: the user's (the page, the tray, the stop route), the monitor's once the call
// has ended, and a start that first settles a recording whose finish failed (nothing records then).
std::optional<std::string> finish_locked(const AppStatePtr& state, std::unique_lock<std::mutex>& lifecycle,
                                         StopBy by) {
  auto& engine = *state->audio_engine;
  if (by == StopBy::User) hold_the_recorded_call(*state);

  // The live socket's stop exchange reads the rest of the file, so it is told only once the stop has
  // written the last frames. It is told as the meeting leaves, in the same step, so a socket that
  // registered meanwhile is told too, and none finds the meeting gone without its stop signal.
  auto leave = [](RuntimeState& rs) {
    if (rs.active_meeting) fire_live_stop(std::move(rs.active_meeting->live_stop));
    clear_active_meeting(rs);
  };

  // The finished record is the spool's own: every edit of the title, the notes and the cloud id went
  // into it, and finishing wrote it.
  std::optional<SpoolSessionMeta> final_meta;
  try {
    final_meta = engine.stop_meeting_capture(merge_runtime_copy(*state));
  } catch (const std::exception& e) {
    // The capture has stopped and the audio is kept: the meeting ends, and the recording waits in the
    // pending list with this error until a finish or its upload writes it.
    const std::string failure = std::string(audio_engine::kFinishFailedPrefix) + outer_message(e);
    state->capture_active = engine.dictation_capturing.load();
    std::vector<SpoolSessionMeta> pending = audio_engine::recover_spool_sessions_or_none(state->spool_dir);
    state->runtime_state.with([&](RuntimeState& rs) {
      leave(rs);
      rs.pending_spool = std::move(pending);
    });
    lifecycle.unlock();
    app_core::set_shared_status_text(*state, failure, true);
    app_core::publish_state(*state);
    return failure;
  }
  if (!final_meta) {
    state->runtime_state.with([&](RuntimeState& rs) {
      if (rs.active_meeting) fire_live_stop(std::move(rs.active_meeting->live_stop));
    });
    return std::nullopt;
  }
  const audio_engine::SpoolWriteLoss loss = engine.spool_write_loss();

  state->capture_active = engine.dictation_capturing.load();
  const bool signed_in = state->config.with([](const app_core::DesktopConfig& c) { return app_core::config_has_auth(c); });
  std::vector<SpoolSessionMeta> pending = audio_engine::recover_spool_sessions_or_none(state->spool_dir);

  state->runtime_state.with([&](RuntimeState& rs) {
    leave(rs);
    rs.upload_banner_dismissed = false;
    rs.pending_spool = std::move(pending);
  });
  lifecycle.unlock();
  if (loss.lost_bytes > 0) {
    // Saved, but not all of it: never reported as if the whole meeting were there.
    const std::string missing = missing_audio_text(loss, *final_meta);
    app_core::set_shared_status_text(
        *state,
        signed_in ? "Saved '" + final_meta->title + "', but the recording is incomplete: " + missing + "."
                  : "Saved '" + final_meta->title + "' offline, but the recording is incomplete: " + missing +
                        ". Sign in to sync and generate summary.",
        true, !signed_in);
  } else if (!signed_in) {
    app_core::set_shared_status_text(
        *state, "Saved '" + final_meta->title + "' offline. Sign in to sync and generate summary.", false, true);
  }
  app_core::publish_state(*state);

  if (signed_in) start_spool_upload(state, *final_meta);
  return std::nullopt;
}

constexpr std::string_view kSnoozeStem = "call_snoozes";

CallSnooze snooze_from_json(const Json& item) {
  json_read::require_object(item, "snooze");
  for (const auto& [name, value] : item.items()) {
    (void)value;
    if (name != "key" && name != "app" && name != "until") throw JsonFormatError("unknown snooze member " + name);
  }
  return CallSnooze{CallRef{json_read::req_string(item, "key"), json_read::req_string(item, "app")},
                    json_read::req_uint(item, "until", std::numeric_limits<std::uint64_t>::max())};
}

std::vector<CallSnooze> snoozes_from_json(const Json& doc) {
  json_read::require_object(doc, "call snoozes");
  if (doc.size() != 1 || !doc.contains("snoozes") || !doc.at("snoozes").is_array())
    throw JsonFormatError("call snoozes must hold one list \"snoozes\"");
  std::vector<CallSnooze> out;
  for (const Json& item : doc.at("snoozes")) out.push_back(snooze_from_json(item));
  return out;
}

}  // namespace

Json initial_live_transcript(const SpoolSessionMeta& meta) {
  Json doc = app_core::local_live_transcript(meta);
  doc["meetingNotes"] = "";
  return doc;
}

void start_meeting(const AppStatePtr& state, std::string title, std::string provider_name, std::string app_name,
                   std::optional<std::string> signature_key, bool voice_note) {
  std::unique_lock<std::mutex> lifecycle(lifecycle_mutex());
  auto& engine = *state->audio_engine;
  if (engine.meeting_recording.load()) return;
  if (engine.has_unwritten_recording()) {
    // The recording whose finish failed is settled first; while it cannot be, nothing new starts.
    if (std::optional<std::string> failure = finish_locked(state, lifecycle, StopBy::User)) throw Error(*failure);
    if (!lifecycle.owns_lock()) lifecycle.lock();
    if (engine.meeting_recording.load()) return;
  }

  const app_core::DesktopConfig config = state->config.copy();
  engine.set_spool_outage_listener([weak = std::weak_ptr<AppState>(state)](const audio_engine::SpoolWriteLoss& loss) {
    on_spool_outage(weak, loss);
  });
  const bool signed_in = app_core::config_has_auth(config);
  const std::optional<std::string> account = app_core::account_mark(config);
  // Its workspace is fixed now, as its owner is: the live start below goes out with the same copy, and
  // whatever the sidebar shows later, every request about this meeting goes there.
  std::optional<std::string> org_id;
  if (signed_in) org_id = workspace_of(config);
  SpoolSessionMeta meta = engine.start_meeting_capture(state->spool_dir, title, provider_name,
                                                       config.stereo_dual_bus_meetings, config.preferred_mic_device,
                                                       account, std::move(org_id));
  Json doc = initial_live_transcript(meta);
  state->capture_active = true;

  const auto now = std::chrono::steady_clock::now();
  state->runtime_state.with([&](RuntimeState& rs) {
    rs.detected_call.reset();
    rs.done_notice.reset();
    app_core::ActiveMeeting m;
    m.meta = meta;
    m.app_name = std::move(app_name);
    m.signature_key = signature_key.value_or(std::string());
    m.voice_note = voice_note;
    m.activity_seen = false;
    m.quiet_ticks = 0;
    m.sent_offset = 0;
    m.chunk_index = 0;
    m.last_cloud_attempt = now;
    m.live_start_pending = signed_in && state->runtime;
    // Its cloud side is the signed-in account's; one started signed out goes to whoever signs in.
    if (signed_in) m.cloud_generation = config.account_generation;
    m.account = account;
    rs.active_meeting = std::move(m);
    rs.meeting_started_at = now;
    rs.pause_started_at.reset();
    rs.paused_total_secs = 0;
    rs.live_transcript = std::move(doc);
    rs.banner_compact = false;
    rs.recording_banner_dismissed = false;
  });
  lifecycle.unlock();

  app_core::publish_state(*state);

  if (app_core::config_has_auth(config) && state->runtime) {
    boost::asio::co_spawn(state->runtime->executor(),
                          start_live_cloud_meeting(state, config, std::move(title), std::move(provider_name),
                                                   meta.session_id),
                          boost::asio::detached);
  }
}

std::optional<std::string> finish_meeting(const AppStatePtr& state, StopBy by) {
  std::unique_lock<std::mutex> lifecycle(lifecycle_mutex());
  return finish_locked(state, lifecycle, by);
}

void finish_recording_for_exit(AppState& state) {
  if (!state.audio_engine) return;
  state.audio_engine->finish_meeting_capture_for_exit(kExitFinishWait, merge_runtime_copy(state));
}

void cancel_meeting(const AppStatePtr& state) {
  std::unique_lock<std::mutex> lifecycle(lifecycle_mutex());
  auto& engine = *state->audio_engine;

  // Ordered by the record's owner, like a stop: a cloud id adopted before the discard is read here and
  // deleted below, one adopted after finds the recording gone (its adopter deletes it). The meeting leaves
  // the runtime state in the same step, so no copy of it takes a cloud id or a socket afterwards.
  hold_the_recorded_call(*state);
  std::optional<std::string> cloud_id;
  RecordingOwner owner;
  std::shared_ptr<Watch<bool>> live_stop;
  // The exit (Quit, a signal) may have finished the recording just before: it is still the one the user
  // discards, and nothing of it is left to upload.
  std::optional<std::string> finished_meanwhile;
  engine.discard_meeting_capture(state->spool_dir, [&](const SpoolSessionMeta* discarded) {
    if (discarded) {
      cloud_id = discarded->remote_transcript_id;
      owner = owner_of(*discarded);
    }
    state->runtime_state.with([&](RuntimeState& rs) {
      if (rs.active_meeting && !discarded) finished_meanwhile = rs.active_meeting->meta.session_id;
      if (rs.active_meeting) {
        if (!cloud_id) cloud_id = rs.active_meeting->meta.remote_transcript_id;
        // The owner as best known now (its e-mail may have become known during the meeting).
        if (rs.active_meeting->account) owner.account = rs.active_meeting->account;
        if (!owner.org_id) owner.org_id = rs.active_meeting->meta.org_id;
        live_stop = std::move(rs.active_meeting->live_stop);
      }
      clear_active_meeting(rs);
      if (cloud_id) {
        std::erase_if(rs.workspace.transcripts, [&](const Json& t) { return app_core::match_json_id(t, *cloud_id); });
      }
    });
  });
  fire_live_stop(std::move(live_stop));
  if (finished_meanwhile) {
    try {
      if (std::optional<SpoolSessionMeta> record = engine.take_finished_recording(*finished_meanwhile)) {
        if (!cloud_id) cloud_id = record->remote_transcript_id;
        if (record->account) owner.account = record->account;
        if (!owner.org_id) owner.org_id = record->org_id;
      }
    } catch (const std::exception&) {
      // A record the exit could not write is discarded all the same.
    }
    audio_engine::delete_spool_files(state->spool_dir, *finished_meanwhile);
  }
  state->capture_active = engine.dictation_capturing.load();

  std::vector<SpoolSessionMeta> pending = audio_engine::recover_spool_sessions_or_none(state->spool_dir);
  state->runtime_state.with([&](RuntimeState& rs) { rs.pending_spool = std::move(pending); });
  lifecycle.unlock();

  if (cloud_id) {
    // The cloud meeting is its owner's: under anyone else the recording is discarded here only.
    app_core::DesktopConfig config = state->config.copy();
    if (owner_signed_in(*state, owner, config) && state->runtime && state->http_clients) {
      boost::asio::co_spawn(state->runtime->executor(),
                            delete_remote_meeting_task(*state->http_clients, config, *cloud_id),
                            boost::asio::detached);
    }
  }
  app_core::publish_state(*state);
}

void apply_meeting_pause(RuntimeState& rs, bool paused, app_core::MonoTime now) {
  if (paused) {
    rs.pause_started_at = now;
    return;
  }
  if (!rs.pause_started_at) return;
  const auto elapsed = now - *rs.pause_started_at;
  const auto secs = elapsed.count() > 0
                        ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())
                        : 0;
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - rs.paused_total_secs;
  rs.paused_total_secs += secs < room ? secs : room;
  rs.pause_started_at.reset();
}

std::string default_meeting_title() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[16] = {};
  std::strftime(buf, sizeof buf, "%H:%M", &local);
  return std::string("Meeting ") + buf;
}

std::optional<std::string> resolve_meeting_id(AppState& state, std::string_view id) {
  if (!text::starts_with(id, "mtg_")) return std::string(id);
  return state.runtime_state.with([&](RuntimeState& rs) -> std::optional<std::string> {
    if (rs.active_meeting && rs.active_meeting->meta.session_id == id) return rs.active_meeting->meta.remote_transcript_id;
    return std::nullopt;
  });
}

RecordChange change_recording_meta(AppState& state, std::string_view session_id,
                                   const std::function<void(SpoolSessionMeta&)>& change,
                                   const std::function<void(RuntimeState&)>& show) {
  if (state.audio_engine) {
    const RecordChange landed =
        state.audio_engine->update_recording_meta(session_id, change, [&](const SpoolSessionMeta& updated) {
          state.runtime_state.with([&](RuntimeState& rs) {
            if (!rs.active_meeting || rs.active_meeting->meta.session_id != updated.session_id) return;
            rs.active_meeting->meta = updated;
            // A detached meeting's record keeps its cloud id for its own account; nothing here shows it.
            if (rs.active_meeting->detached) {
              if (updated.remote_transcript_id) rs.active_meeting->owner_cloud_id = updated.remote_transcript_id;
              rs.active_meeting->meta.remote_transcript_id.reset();
            }
            if (show) show(rs);
          });
        });
    if (landed != RecordChange::Gone) return landed;
  }
  // No spool holds the meeting's record (it lives in memory only): its copy takes the edit, and a finish
  // merges that copy into the final record.
  const bool kept = state.runtime_state.with([&](RuntimeState& rs) {
    if (!rs.active_meeting || rs.active_meeting->meta.session_id != session_id) return false;
    change(rs.active_meeting->meta);
    if (show) show(rs);
    return true;
  });
  return kept ? RecordChange::Open : RecordChange::Gone;
}

std::uint64_t record_edit_ticket() { return ++g_edit_tickets; }

bool take_edit_turn(std::string_view session_id, EditField field, std::uint64_t ticket) {
  return take_turn(session_id, field == EditField::Title ? &FieldTurns::title : &FieldTurns::notes, ticket);
}

RecordChange set_spool_remote_transcript_id(AppState& state, std::string_view session_id, std::string_view remote_id) {
  return change_recording_meta(state, session_id,
                               [&](SpoolSessionMeta& meta) { meta.remote_transcript_id = std::string(remote_id); });
}

RecordChange apply_spool_meta_patch(AppState& state, std::string_view session_id, const Json& patch,
                                    std::uint64_t ticket, const std::function<void(RuntimeState&)>& show) {
  if (!patch.is_object()) return RecordChange::Gone;
  if (ticket == 0) ticket = record_edit_ticket();
  std::optional<std::string> title;
  std::optional<std::string> notes;
  if (auto it = patch.find("title"); it != patch.end() && it->is_string()) {
    std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
    if (!trimmed.empty()) title = std::string(trimmed);
  }
  if (auto it = patch.find("meetingNotes"); it != patch.end() && it->is_string()) notes = it->get<std::string>();
  return change_recording_meta(
      state, session_id,
      [&](SpoolSessionMeta& meta) {
        if (title && take_turn(meta.session_id, &FieldTurns::title, ticket)) meta.title = *title;
        if (notes && take_turn(meta.session_id, &FieldTurns::notes, ticket)) meta.live_notes = *notes;
      },
      show);
}

RecordChange set_spool_meeting_notes(AppState& state, std::string_view session_id, std::string notes,
                                     std::uint64_t ticket) {
  if (ticket == 0) ticket = record_edit_ticket();
  return change_recording_meta(
      state, session_id,
      [&](SpoolSessionMeta& meta) {
        if (take_turn(meta.session_id, &FieldTurns::notes, ticket)) meta.live_notes = notes;
      },
      [](RuntimeState& rs) {
        if (rs.live_transcript && rs.live_transcript->is_object())
          (*rs.live_transcript)["meetingNotes"] = rs.active_meeting->meta.live_notes;
      });
}

std::filesystem::path call_snoozes_path(const std::filesystem::path& data_dir) { return data_dir / "call_snoozes.json"; }

std::vector<CallSnooze> read_call_snoozes(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = call_snoozes_path(data_dir);
  std::string failure;
  const std::optional<std::string> text = app_core::read_own_file(path, &failure);
  if (!text) {
    if (!failure.empty()) {
      spdlog::warn("Call snoozes not read: {}", failure);
      app_core::keep_unopenable(path);
    }
    return {};
  }
  try {
    return snoozes_from_json(parse_json_strict(*text));
  } catch (const std::exception&) {
    app_core::keep_unreadable(path, kSnoozeStem, *text);
    return {};
  }
}

bool call_snoozes_unsaved(app_core::AppState& state) {
  if (!state.call_detector) return false;
  return state.call_detector->with([](CallDetector& d) { return d.snooze_revision != d.saved_revision; });
}

void save_call_snoozes(app_core::AppState& state) {
  if (!state.call_detector) return;
  std::vector<CallSnooze> list;
  std::uint64_t revision = 0;
  const bool changed = state.call_detector->with([&](CallDetector& d) {
    if (d.snooze_revision == d.saved_revision) return false;
    list = d.snoozed;
    revision = d.snooze_revision;
    return true;
  });
  if (!changed) return;

  const std::filesystem::path path = call_snoozes_path(state.data_dir);
  {
    // Two savers may copy in one order and write in the other: revisions only rise (across detectors
    // too), so a copy older than the one on disk is left unwritten.
    static std::mutex m;
    static std::map<std::filesystem::path, std::uint64_t> written;
    std::lock_guard<std::mutex> g(m);
    std::uint64_t& last = written[path];
    if (revision <= last) return;
    OrderedJson items = OrderedJson::array();
    for (const CallSnooze& s : list)
      items.push_back(OrderedJson{{"key", s.call.key}, {"app", s.call.app}, {"until", s.until_ms}});
    try {
      create_private_dirs(state.data_dir);
      atomic_write_file(path, kSnoozeStem, dump_pretty(OrderedJson{{"snoozes", std::move(items)}}));
      last = revision;
    } catch (const std::exception& e) {
      spdlog::warn("Call snoozes not saved: {}", outer_message(e));
      return;
    }
  }
  state.call_detector->with([revision](CallDetector& d) {
    if (d.saved_revision < revision) d.saved_revision = revision;
  });
}

}  // namespace tovren::meeting_flow
