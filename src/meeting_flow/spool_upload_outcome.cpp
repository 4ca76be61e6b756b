#include "meeting_flow/spool_upload_outcome.h"

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "api_client/workspace.h"
#include "app_core/snapshot.h"
#include "audio_engine/audio_engine.h"
#include "base/error.h"
#include "base/error_text.h"
#include "base/text.h"
#include "meeting_flow/recording_owner.h"
#include "meeting_flow/spool_outcome.h"
#include "meeting_flow/spool_upload.h"
#include "meeting_flow/spool_upload_followup.h"

namespace tovren::meeting_flow {

namespace {

namespace asio = boost::asio;
using app_core::AppState;
using app_core::AppStatePtr;
using app_core::RuntimeState;
using audio_engine::SpoolSessionMeta;
using audio_engine::SpoolStatus;

std::string recording_id(const AppState& state) {
  return state.audio_engine ? state.audio_engine->recording_session_id() : std::string();
}

// The record becomes the cloud's: its owner and workspace are those of its cloud meeting, and whatever the
// cloud did not take with the recording (edits made while it went up are in the record already) is owed
// to that meeting.
void settle_uploaded(SpoolSessionMeta& r, const RecordingOwner& owner, const SentWithRecording& sent) {
  r.account = owner.account;
  r.org_id = owner.org_id;
  r.owed = audio_engine::SpoolOwed{};
  if (r.title != sent.title) r.owed.title = r.title;
  if (sent.notes ? r.live_notes != *sent.notes : !text::trim(r.live_notes).empty()) r.owed.notes = r.live_notes;
}

}  // namespace

void clear_upload_slot(RuntimeState& rs, const std::string& session_id) {
  if (rs.current_upload_id && *rs.current_upload_id != session_id) return;
  rs.upload_progress = app_core::UploadProgressView{};
  rs.current_upload_id.reset();
  rs.upload_task.reset();
}

asio::awaitable<void> on_upload_success(AppStatePtr state, app_core::DesktopConfig config,
                                        app_core::DesktopConfig for_recording, SpoolSessionMeta meta,
                                        api_client::TranscriptRecord record, SentWithRecording sent,
                                        audio_engine::SpoolWavLock& wav_lock, AsyncMutex::Guard& live) {
  const std::string id = meta.session_id;
  const std::string remote = record.transcript_id;
  // Whose cloud meeting it now is: the account that uploaded it (a recording made signed out, or one the
  // user sent here from another account, becomes this account's), in the workspace the upload went to.
  const RecordingOwner uploader{app_core::account_mark(for_recording), workspace_of(for_recording)};
  std::optional<std::string> unmarked;
  std::exception_ptr mark_failed;
  SpoolSessionMeta marked;
  try {
    const SentWithRecording* s = &sent;
    const RecordingOwner* owner = &uploader;
    SpoolSessionMeta* m = &marked;
    auto mark = [state, id, remote, s, owner, m] {
      audio_engine::mark_spool_uploaded(state->spool_dir, id, remote, [&](SpoolSessionMeta& r) {
        settle_uploaded(r, *owner, *s);
        *m = r;
        m->status = SpoolStatus::Uploaded;
        m->remote_transcript_id = remote;
      });
    };
    co_await upload_blocking(*state, std::move(mark));
  } catch (const std::exception& e) {
    mark_failed = std::current_exception();
    spdlog::warn("Marking the spool session uploaded failed: {}", e.what());
  }
  if (mark_failed) {
    // The audio stays where a read-only disk keeps it, and the next start would send it again.
    auto left = [dir = state->spool_dir, id] {
      std::error_code ec;
      return std::filesystem::exists(audio_engine::spool_wav_path(dir, id), ec);
    };
    const bool audio_left = co_await upload_blocking(*state, std::move(left));
    try {
      std::rethrow_exception(mark_failed);
    } catch (const std::exception& e) {
      unmarked = uploaded_but_unmarked_text(record.title, e, audio_left);
    }
  }
  // Whoever takes the file next finds it marked uploaded.
  wav_lock.release();
  // From here on a request naming the cloud meeting by its id goes to its owner's workspace, as the
  // record's do, and an edit by that id goes through the record while it owes the meeting something.
  remember_uploaded_meeting(*state, remote, uploader);
  if (!mark_failed) note_owed(state, marked);

  // The recording is done: the pending list no longer offers it (a Discard there would throw away what its
  // cloud meeting is owed), and the next meeting's stop exchange and upload need not wait for what follows:
  // what is owed is in the record, sent from there however this task ends.
  state->runtime_state.with([&](RuntimeState& rs) {
    clear_upload_slot(rs, id);
    std::erase_if(rs.pending_spool, [&](const SpoolSessionMeta& p) { return p.session_id == id; });
    if (!rs.upload_banner_dismissed) {
      rs.done_notice = app_core::DoneNotice{"Meeting note ready", record.title, record.transcript_id};
    }
  });
  live.release();
  app_core::publish_state(*state);

  // What the cloud meeting is owed goes now, before anything else; it stays owed when the cloud refuses.
  const OwedSent owed = co_await send_owed_now(state, for_recording, id);

  // The workspace reloaded is the one shown when the reload goes out, and its reply is kept only while
  // that workspace is still shown.
  app_core::DesktopConfig shown = state->config.copy();
  if (!app_core::same_account(*state, config)) shown = config;  // signed out meanwhile: nothing is applied
  std::optional<app_core::WorkspaceBootstrap> fetched;
  try {
    fetched = co_await api_client::cloud_fetch_bootstrap(*state->http_clients, shown);
  } catch (const std::exception&) {
    fetched.reset();
  }
  if (fetched && workspace_of(state->config.copy()) != workspace_of(shown)) {
    spdlog::info("The workspace reload after an upload was for a workspace no longer shown: dropped");
    fetched.reset();
  }
  if (fetched) {
    co_await api_client::learn_account_from_reply(state, shown, fetched->user);
    app_core::apply_for_account(*state, shown, [&](RuntimeState& rs) {
      app_core::store_loaded_workspace(rs, std::move(*fetched));
      // A meeting recording right now stays listed even before the server lists it.
      if (rs.active_meeting && rs.live_transcript && rs.live_transcript->is_object())
        app_core::upsert_json_by_id(rs.workspace.transcripts, *rs.live_transcript);
    });
  }

  const std::string active = recording_id(*state);
  auto scan = [state, active] { return audio_engine::recover_spool_sessions_or_none(state->spool_dir, active); };
  std::vector<SpoolSessionMeta> pending = co_await upload_blocking(*state, std::move(scan));
  std::optional<SpoolSessionMeta> next;
  for (const auto& p : pending) {
    if (p.session_id != id && p.retry_count < kAutoRetryLimit && app_core::recording_fits_account(p, config)) {
      next = p;
      break;
    }
  }

  state->runtime_state.with([&](RuntimeState& rs) { rs.pending_spool = pending; });
  // A recording that lost audio stays called incomplete once it is in the cloud; not "Saved" as if all
  // were while its cloud meeting is still owed something: the rest goes again a little later, and at the
  // next start.
  const bool still_owed = !owed.all_taken && !owed.failure.empty();
  const SavedStatus said =
      saved_status(*state, meta, record.title, still_owed ? owed.owed : audio_engine::SpoolOwed{}, owed.failure);
  app_core::set_shared_status_text(*state, said.text, said.error);
  if (still_owed) send_owed_soon(state, id, true);
  if (unmarked) app_core::set_shared_status_text(*state, *unmarked, true);

  if (state->ui_events) {
    Json payload = Json::object();
    payload["transcriptId"] = record.transcript_id;
    payload["title"] = record.title;
    state->ui_events->send(UiEvent{"meeting_finalized", dump_compact(payload)});
  }
  app_core::publish_state(*state);

  if (!next) {
    if (state->runtime)
      asio::co_spawn(state->runtime->executor(), clear_done_notice_later(state), asio::detached);
  } else if (!(state->audio_engine && state->audio_engine->meeting_recording.load())) {
    start_spool_upload(state, std::move(*next));
  }
}

asio::awaitable<void> on_upload_failure(AppStatePtr state, SpoolSessionMeta meta, std::exception_ptr error,
                                        audio_engine::SpoolWavLock& wav_lock, FailureRecord record) {
  const std::string message = summarize_error_body(outer_message(error));
  if (record == FailureRecord::WriteWhole) {
    if (meta.retry_count < std::numeric_limits<std::uint32_t>::max()) ++meta.retry_count;
    meta.last_error = message;
    meta.status = SpoolStatus::PendingUpload;
    try {
      auto write = [state, meta] { audio_engine::write_spool_meta(state->spool_dir, meta); };
      co_await upload_blocking(*state, std::move(write));
    } catch (const std::exception& e) {
      spdlog::debug("Spool metadata write failed: {}", e.what());
    }
  } else {
    // Written into the record as it is on disk: the edits made during the upload are in it already.
    try {
      auto write = [state, id = meta.session_id, record, message] {
        (void)audio_engine::update_spool_record(state->spool_dir, id, [&](SpoolSessionMeta& r) {
          if (record != FailureRecord::Write || r.status == SpoolStatus::Uploaded) return false;
          if (r.retry_count < std::numeric_limits<std::uint32_t>::max()) ++r.retry_count;
          r.last_error = message;
          r.status = SpoolStatus::PendingUpload;
          return true;
        });
      };
      co_await upload_blocking(*state, std::move(write));
    } catch (const std::exception& e) {
      spdlog::warn("Spool metadata write failed: {}", e.what());
    }
  }
  wav_lock.release();
  const std::string active = recording_id(*state);
  auto scan = [state, active] { return audio_engine::recover_spool_sessions_or_none(state->spool_dir, active); };
  std::vector<SpoolSessionMeta> pending = co_await upload_blocking(*state, std::move(scan));
  state->runtime_state.with([&](RuntimeState& rs) {
    clear_upload_slot(rs, meta.session_id);
    rs.pending_spool = std::move(pending);
  });
  app_core::set_shared_status_text(*state, "Saved offline (" + message + ")", true);
  app_core::publish_state(*state);
}

}  // namespace tovren::meeting_flow
