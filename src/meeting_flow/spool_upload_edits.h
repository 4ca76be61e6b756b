#pragma once
// Edits of a stopped recording's title and notes, by whatever id names it. Its upload, while it runs,
// holds them and puts them into the record it writes at its end; otherwise they are written into the
// record at once: a recording still waiting sends them with its upload, and an uploaded one owes them to
// its cloud meeting (spool_upload_followup.h) until the cloud takes them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/app_state.h"
#include "app_core/config.h"
#include "audio_engine/spool_meta.h"

namespace tovren::meeting_flow {

// The newest held edit of each field (by its ticket, record_edit_ticket).
struct HeldEdits {
  std::optional<std::string> title;
  std::optional<std::string> notes;
  std::uint64_t title_ticket = 0;
  std::uint64_t notes_ticket = 0;
  bool empty() const { return !title && !notes; }
};

// The title and the notes into the record; an uploaded recording owes them to its cloud meeting as well.
// Whether anything changed.
bool apply_edits_to_record(audio_engine::SpoolSessionMeta& record, const HeldEdits& edits);

// An upload of a recording in this process, entered before it takes the record, so that an edit that
// finds the record taken finds this and is held here. It ends where the upload writes its outcome into
// the record (inside update_spool_record or mark_spool_uploaded, under the spool's metadata lock), so an
// edit comes wholly before that write, held and written with it, or after it, into the written record.
// An upload that ends otherwise (aborted, left alone) writes what it held into the record as it goes.
class UploadEndEntry {
 public:
  UploadEndEntry(const app_core::AppStatePtr& state, std::string session_id);
  ~UploadEndEntry();
  UploadEndEntry(const UploadEndEntry&) = delete;
  UploadEndEntry& operator=(const UploadEndEntry&) = delete;

  // Ends the upload; what it held is handed back. Called under the metadata lock, in the outcome's write.
  HeldEdits end();
  bool ended() const;

 private:
  struct Impl;
  app_core::AppStatePtr state_;
  std::string id_;
  std::unique_ptr<Impl> impl_;
};

// An edit of a stopped recording's title or notes.
struct UploadEdit {
  std::optional<std::string> title;  // trimmed, not empty
  std::optional<std::string> notes;
  std::uint64_t ticket = 0;          // record_edit_ticket, taken when the edit was asked
};

enum class EditLanding {
  Held,        // its running upload holds it
  Recorded,    // written into the record of a recording that waits: its upload sends it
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
