#include "meeting_flow/spool_upload_edits.h"

#include <spdlog/spdlog.h>

#include "audio_engine/spool.h"
#include "base/error.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "meeting_flow/recording_owner.h"
#include "meeting_flow/spool_upload_followup.h"

namespace tovren::meeting_flow {

namespace {

using app_core::AppStatePtr;
using app_core::RuntimeState;
using audio_engine::SpoolSessionMeta;
using audio_engine::SpoolStatus;

// Only the newest edit of each field is kept: an older one that arrives late changes nothing.
RecordEdits newest_of(const std::string& session_id, const UploadEdit& edit) {
  RecordEdits out;
  if (edit.title && take_edit_turn(session_id, EditField::Title, edit.ticket)) out.title = edit.title;
  if (edit.notes && take_edit_turn(session_id, EditField::Notes, edit.ticket)) out.notes = edit.notes;
  return out;
}

}  // namespace

bool apply_edits_to_record(SpoolSessionMeta& record, const RecordEdits& edits) {
  const SpoolSessionMeta before = record;
  const bool uploaded = record.status == SpoolStatus::Uploaded;
  if (edits.title) {
    record.title = *edits.title;
    if (uploaded) record.owed.title = *edits.title;
  }
  if (edits.notes) {
    record.live_notes = *edits.notes;
    if (uploaded) record.owed.notes = *edits.notes;
  }
  return !(record == before);
}

EditLanded edit_stopped_recording(const AppStatePtr& state, const std::string& session_id, const UploadEdit& edit,
                                  const app_core::DesktopConfig& config) {
  EditLanded out;
  try {
    // Under the metadata lock, where a running upload writes its outcome: the edit is in the record before
    // the mark (which then owes the cloud meeting what the upload did not send), or after it, as owed.
    const auto record = audio_engine::update_spool_record(state->spool_dir, session_id, [&](SpoolSessionMeta& r) {
      // Only a look (nothing is sent from here): the send of what is owed asks again.
      app_core::DesktopConfig asked = config;
      if (r.status == SpoolStatus::Uploaded && !owner_signed_in(*state, owner_of(r), asked)) {
        out.landing = EditLanding::OtherOwner;
        return false;
      }
      out.landing = r.status == SpoolStatus::Uploaded ? EditLanding::Owed : EditLanding::Recorded;
      return apply_edits_to_record(r, newest_of(session_id, edit));
    });
    if (record && out.landing == EditLanding::Owed) {
      note_owed(state, *record);
      send_owed_soon(state, session_id);
    }
  } catch (const std::exception& e) {
    out.landing = EditLanding::Failed;
    out.failure = outer_message(e);
  }
  return out;
}

std::optional<std::string> stopped_recording_named(const AppStatePtr& state, std::string_view id) {
  if (id.rfind("mtg_", 0) == 0) return std::string(id);
  std::optional<std::string> waiting = state->runtime_state.with([&](RuntimeState& rs) -> std::optional<std::string> {
    for (const auto& p : rs.pending_spool)
      if (p.remote_transcript_id == id) return p.session_id;
    return std::nullopt;
  });
  if (waiting) return waiting;
  return owed_session_of_cloud_id(state, id);
}

}  // namespace tovren::meeting_flow
