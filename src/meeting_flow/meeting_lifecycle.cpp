#include "meeting_flow/meeting_lifecycle.h"

#include <ctime>
#include <limits>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "api_client/http_client.h"
#include "app_core/snapshot.h"
#include "app_core/spool.h"
#include "audio_engine/audio_engine.h"
#include "base/async.h"
#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "meeting_flow/call_detector.h"
#include "meeting_flow/live_socket.h"
#include "meeting_flow/spool_upload.h"

namespace tovren::meeting_flow {

namespace {

using app_core::AppState;
using app_core::AppStatePtr;
using app_core::RuntimeState;
using app_core::SpoolSessionMeta;

// Start, finish and cancel run one at a time: two starts racing past the "already recording" check
// would otherwise open a second spool over the first and leave the first one unfinished.
std::mutex& lifecycle_mutex() {
  static std::mutex m;
  return m;
}

// The metadata of each open spool session, as its file should read. Kept apart from the active
// meeting's copy in the runtime state, so the file follows the edits even while that copy is replaced.
struct OpenSpoolMetas {
  std::mutex mutex;
  std::map<std::string, SpoolSessionMeta, std::less<>> by_id;
};

OpenSpoolMetas& open_spool_metas() {
  static OpenSpoolMetas m;
  return m;
}

void remember_open_spool(const SpoolSessionMeta& meta) {
  auto& m = open_spool_metas();
  std::lock_guard<std::mutex> g(m.mutex);
  m.by_id[meta.session_id] = meta;
}

std::optional<SpoolSessionMeta> forget_open_spool(const std::string& id) {
  auto& m = open_spool_metas();
  std::lock_guard<std::mutex> g(m.mutex);
  auto it = m.by_id.find(id);
  if (it == m.by_id.end()) return std::nullopt;
  SpoolSessionMeta meta = std::move(it->second);
  m.by_id.erase(it);
  return meta;
}

// Applies `change` to the open spool session's metadata, stamps it and rewrites its file. Nothing
// happens when no spool session is open.
template <class F>
void update_open_spool_meta(AppState& state, F change) {
  if (!state.audio_engine) return;
  const std::string id = state.audio_engine->recording_session_id();
  if (id.empty()) return;
  auto& m = open_spool_metas();
  std::lock_guard<std::mutex> g(m.mutex);
  auto it = m.by_id.find(id);
  if (it == m.by_id.end()) {
    // Opened before this process kept a copy (cannot happen through start_meeting); start from the
    // active meeting's copy when it is the same session.
    std::optional<SpoolSessionMeta> seed = state.runtime_state.with([&](RuntimeState& rs) {
      std::optional<SpoolSessionMeta> out;
      if (rs.active_meeting && rs.active_meeting->meta.session_id == id) out = rs.active_meeting->meta;
      return out;
    });
    if (!seed) return;
    it = m.by_id.emplace(id, std::move(*seed)).first;
  }
  change(it->second);
  it->second.updated_at = rfc3339_utc_now();
  try {
    app_core::write_spool_meta(state.spool_dir, it->second);
  } catch (const std::exception& e) {
    spdlog::debug("Spool metadata write failed: {}", e.what());
  }
}

std::vector<SpoolSessionMeta> recover_or_empty(const AppState& state) {
  try {
    return app_core::recover_spool_sessions(state.spool_dir);
  } catch (const std::exception&) {
    return {};
  }
}

void fire_live_stop(std::shared_ptr<Watch<bool>> live_stop) {
  if (live_stop) live_stop->send(true);
}

}  // namespace

Json initial_live_transcript(const SpoolSessionMeta& meta) {
  Json doc = Json::object();
  doc["id"] = meta.session_id;
  doc["title"] = meta.title;
  doc["createdAt"] = meta.created_at;
  doc["sourcePlatform"] = meta.provider_name;
  doc["sourceType"] = "desktop_meeting";
  doc["isLive"] = true;
  doc["text"] = "";
  doc["segments"] = Json::array();
  doc["speakerNames"] = Json{{"A", "You"}};
  doc["meetingNotes"] = "";
  return doc;
}

void start_meeting(const AppStatePtr& state, std::string title, std::string provider_name, std::string app_name,
                   std::optional<std::string> signature_key, bool voice_note) {
  std::unique_lock<std::mutex> lifecycle(lifecycle_mutex());
  auto& engine = *state->audio_engine;
  if (engine.meeting_recording.load()) return;

  const app_core::DesktopConfig config = state->config.copy();
  SpoolSessionMeta meta = engine.start_meeting_capture(state->spool_dir, title, provider_name,
                                                       config.stereo_dual_bus_meetings, config.preferred_mic_device);
  remember_open_spool(meta);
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
    m.live_start_pending = app_core::config_has_auth(config) && state->runtime;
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

void finish_meeting(const AppStatePtr& state) {
  std::unique_lock<std::mutex> lifecycle(lifecycle_mutex());
  auto& engine = *state->audio_engine;

  std::optional<SpoolSessionMeta> copy;
  std::shared_ptr<Watch<bool>> live_stop;
  state->runtime_state.with([&](RuntimeState& rs) {
    if (!rs.active_meeting) return;
    copy = rs.active_meeting->meta;
    live_stop = std::move(rs.active_meeting->live_stop);
    rs.active_meeting->live_stop.reset();
  });
  fire_live_stop(std::move(live_stop));

  std::optional<SpoolSessionMeta> final_meta;
  try {
    final_meta = engine.stop_meeting_capture();
  } catch (const std::exception& e) {
    lifecycle.unlock();
    app_core::set_shared_status_text(*state, "Failed finalizing recording: " + outer_message(e), true);
    app_core::publish_state(*state);
    return;
  }
  if (!final_meta) return;

  // What the file should say: the spool's own edits first, then what only the runtime copy learned.
  std::optional<SpoolSessionMeta> spool_copy = forget_open_spool(final_meta->session_id);
  if (spool_copy) {
    final_meta->title = spool_copy->title;
    final_meta->live_notes = spool_copy->live_notes;
    if (spool_copy->remote_transcript_id) final_meta->remote_transcript_id = spool_copy->remote_transcript_id;
  }
  if (copy) {
    final_meta->title = copy->title;
    if (!final_meta->remote_transcript_id) final_meta->remote_transcript_id = copy->remote_transcript_id;
    if (final_meta->live_notes.empty() && !copy->live_notes.empty()) final_meta->live_notes = copy->live_notes;
  }
  try {
    app_core::write_spool_meta(state->spool_dir, *final_meta);
  } catch (const std::exception& e) {
    spdlog::debug("Spool metadata write failed: {}", e.what());
  }

  state->capture_active = engine.dictation_capturing.load();
  const bool signed_in = state->config.with([](const app_core::DesktopConfig& c) { return app_core::config_has_auth(c); });
  std::vector<SpoolSessionMeta> pending = recover_or_empty(*state);

  state->runtime_state.with([&](RuntimeState& rs) {
    rs.active_meeting.reset();
    rs.live_transcript.reset();
    rs.meeting_started_at.reset();
    rs.pause_started_at.reset();
    rs.recording_banner_dismissed = false;
    rs.upload_banner_dismissed = false;
    rs.pending_spool = std::move(pending);
  });
  lifecycle.unlock();
  if (!signed_in) {
    app_core::set_shared_status_text(
        *state, "Saved '" + final_meta->title + "' offline. Sign in to sync and generate summary.", false);
  }
  app_core::publish_state(*state);

  if (signed_in) start_spool_upload(state, *final_meta);
}

void cancel_meeting(const AppStatePtr& state) {
  std::unique_lock<std::mutex> lifecycle(lifecycle_mutex());
  auto& engine = *state->audio_engine;

  std::string signature_key;
  std::optional<std::string> cloud_id;
  std::string session_id;
  std::shared_ptr<Watch<bool>> live_stop;
  state->runtime_state.with([&](RuntimeState& rs) {
    if (!rs.active_meeting) return;
    rs.active_meeting->live_socket_session.reset();
    signature_key = rs.active_meeting->signature_key;
    cloud_id = rs.active_meeting->meta.remote_transcript_id;
    session_id = rs.active_meeting->meta.session_id;
    live_stop = std::move(rs.active_meeting->live_stop);
    rs.active_meeting->live_stop.reset();
  });
  fire_live_stop(std::move(live_stop));

  const std::string open_id = engine.recording_session_id();
  engine.discard_meeting_capture(state->spool_dir);
  if (!open_id.empty()) forget_open_spool(open_id);
  if (!session_id.empty() && session_id != open_id) forget_open_spool(session_id);
  state->capture_active = engine.dictation_capturing.load();

  if (!signature_key.empty()) {
    state->call_detector.with(
        [&](CallDetector& detector) { call_detector_snooze(detector, signature_key, now_unix_ms()); });
  }

  std::vector<SpoolSessionMeta> pending = recover_or_empty(*state);
  state->runtime_state.with([&](RuntimeState& rs) {
    rs.active_meeting.reset();
    rs.live_transcript.reset();
    rs.meeting_started_at.reset();
    rs.pause_started_at.reset();
    rs.recording_banner_dismissed = false;
    if (cloud_id) {
      std::erase_if(rs.workspace.transcripts, [&](const Json& t) { return app_core::match_json_id(t, *cloud_id); });
    }
    rs.pending_spool = std::move(pending);
  });
  lifecycle.unlock();

  if (cloud_id) {
    const app_core::DesktopConfig config = state->config.copy();
    if (app_core::config_has_auth(config) && state->runtime && state->http_clients) {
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

void set_spool_remote_transcript_id(AppState& state, std::string_view remote_id) {
  update_open_spool_meta(state, [&](SpoolSessionMeta& meta) { meta.remote_transcript_id = std::string(remote_id); });
}

void apply_spool_meta_patch(AppState& state, const Json& patch) {
  if (!patch.is_object()) return;
  std::optional<std::string> title;
  std::optional<std::string> notes;
  if (auto it = patch.find("title"); it != patch.end() && it->is_string()) {
    std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
    if (!trimmed.empty()) title = std::string(trimmed);
  }
  if (auto it = patch.find("meetingNotes"); it != patch.end() && it->is_string()) notes = it->get<std::string>();
  update_open_spool_meta(state, [&](SpoolSessionMeta& meta) {
    if (title) meta.title = *title;
    if (notes) meta.live_notes = *notes;
  });
}

void set_spool_meeting_notes(AppState& state, std::string_view notes) {
  update_open_spool_meta(state, [&](SpoolSessionMeta& meta) { meta.live_notes = std::string(notes); });
}

}  // namespace tovren::meeting_flow
