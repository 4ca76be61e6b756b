#include "meeting_flow/spool_upload_edits.h"

#include <spdlog/spdlog.h>

#include "audio_engine/spool.h"
#include "base/error.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "meeting_flow/recording_owner.h"
#include "meeting_flow/session_registry.h"
#include "meeting_flow/spool_upload_followup.h"

namespace tovren::meeting_flow {

namespace {

using app_core::AppStatePtr;
using app_core::RuntimeState;
using audio_engine::SpoolSessionMeta;
using audio_engine::SpoolStatus;

using UploadEnds = SessionEnds<HeldEdits>;

UploadEnds& upload_ends() {
  static UploadEnds ends(UploadEnds::Kept::UntilEnd);
  return ends;
}

// Only the newest edit of each field is kept: an older one that arrives late changes nothing.
HeldEdits newest_of(const std::string& session_id, const UploadEdit& edit) {
  HeldEdits out;
  if (edit.title && take_edit_turn(session_id, EditField::Title, edit.ticket)) out.title = edit.title;
  if (edit.notes && take_edit_turn(session_id, EditField::Notes, edit.ticket)) out.notes = edit.notes;
  return out;
}

}  // namespace

bool apply_edits_to_record(SpoolSessionMeta& record, const HeldEdits& edits) {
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

struct UploadEndEntry::Impl {
  Impl(const AppStatePtr& state, std::string id) : entry(upload_ends(), state, std::move(id)) {}
  UploadEnds::Entry entry;
};

UploadEndEntry::UploadEndEntry(const AppStatePtr& state, std::string session_id)
    : state_(state), id_(session_id), impl_(std::make_unique<Impl>(state, std::move(session_id))) {}

UploadEndEntry::~UploadEndEntry() {
  if (impl_->entry.ended()) return;
  bool owed = false;
  try {
    (void)audio_engine::update_spool_record(state_->spool_dir, id_, [&](SpoolSessionMeta& record) {
      const HeldEdits held = end();
      owed = record.status == SpoolStatus::Uploaded && (held.title || held.notes);
      return apply_edits_to_record(record, held);
    });
  } catch (const std::exception& e) {
    spdlog::warn("Edits made during an upload that ended could not be written: {}", e.what());
  }
  impl_->entry.end();
  if (owed) send_owed_soon(state_, id_);
}

HeldEdits UploadEndEntry::end() {
  HeldEdits held;
  impl_->entry.end_if([&](HeldEdits& h) {
    held = std::move(h);
    h = HeldEdits{};
    return true;
  });
  return held;
}

bool UploadEndEntry::ended() const { return impl_->entry.ended(); }

EditLanded edit_stopped_recording(const AppStatePtr& state, const std::string& session_id, const UploadEdit& edit,
                                  const app_core::DesktopConfig& config) {
  EditLanded out;
  auto held_by_upload = [&] {
    return upload_ends().with_running(state, session_id, [&](HeldEdits& held) {
      const HeldEdits newest = newest_of(session_id, edit);
      if (newest.title && edit.ticket >= held.title_ticket) {
        held.title = newest.title;
        held.title_ticket = edit.ticket;
      }
      if (newest.notes && edit.ticket >= held.notes_ticket) {
        held.notes = newest.notes;
        held.notes_ticket = edit.ticket;
      }
    });
  };
  try {
    const auto record = audio_engine::update_spool_record(state->spool_dir, session_id, [&](SpoolSessionMeta& r) {
      // Asked under the metadata lock, where the upload writes its outcome and ends: it holds the edit, or
      // the record already says what it came to.
      if (held_by_upload()) {
        out.landing = EditLanding::Held;
        return false;
      }
      // Only a look (nothing is sent from here): the send of what is owed asks again.
      app_core::DesktopConfig asked = config;
      if (r.status == SpoolStatus::Uploaded && !owner_signed_in(*state, owner_of(r), asked)) {
        out.landing = EditLanding::OtherOwner;
        return false;
      }
      out.landing = r.status == SpoolStatus::Uploaded ? EditLanding::Owed : EditLanding::Recorded;
      return apply_edits_to_record(r, newest_of(session_id, edit));
    });
    if (!record && held_by_upload()) out.landing = EditLanding::Held;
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
