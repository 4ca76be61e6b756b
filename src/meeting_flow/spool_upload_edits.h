#pragma once
// Edits of a stopped recording's title and notes, by whatever id names it. They are written into the
// record under its metadata lock before the edit is answered, also while the recording's upload runs: a
// recording still waiting sends them with its upload (one that runs now owes the cloud meeting what it
// did not send, from the moment it is marked uploaded), and an uploaded one owes them to its cloud meeting
// (spool_upload_followup.h) until the cloud takes them. A Quit or a kill at any moment loses none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/app_state.h"
#include "app_core/config.h"
#include "audio_engine/spool_meta.h"

namespace tovren::meeting_flow {

// The title and the notes of an edit, as the record takes them.
struct RecordEdits {
  std::optional<std::string> title;
  std::optional<std::string> notes;
};

// The title and the notes into the record; an uploaded recording owes them to its cloud meeting as well.
// Whether anything changed.
bool apply_edits_to_record(audio_engine::SpoolSessionMeta& record, const RecordEdits& edits);

// An edit of a stopped recording's title or notes.
struct UploadEdit {
  std::optional<std::string> title;  // trimmed, not empty
  std::optional<std::string> notes;
  std::uint64_t ticket = 0;          // record_edit_ticket, taken when the edit was asked
};

enum class EditLanding {
  Recorded,    // written into the record of a recording that waits or uploads: its upload sends it
  Owed,        // written into an uploaded recording's record, owed to its cloud meeting and sent on
  OtherOwner,  // uploaded into a cloud meeting of an account that is not signed in: not made
  Failed,      // the record could not be written
  None,        // no record of that recording here
};
struct EditLanded {
  EditLanding landing = EditLanding::None;
  std::string failure;  // for Failed
};

// Lands an edit of the stopped recording `session_id` that its owner (the audio engine) no longer holds.
// Blocks on the disk: run it on the blocking pool.
EditLanded edit_stopped_recording(const app_core::AppStatePtr& state, const std::string& session_id,
                                  const UploadEdit& edit, const app_core::DesktopConfig& config);

// The stopped recording an id names: a "mtg_" id as it is, or a cloud id that a recording waiting in the
// spool carries, or whose uploaded recording still owes its cloud meeting something. None otherwise.
std::optional<std::string> stopped_recording_named(const app_core::AppStatePtr& state, std::string_view id);

}  // namespace tovren::meeting_flow
