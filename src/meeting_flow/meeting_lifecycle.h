#pragma once
// One meeting recording from its start until its spool session is handed to the upload or thrown away,
// and the small helpers other code uses while a meeting runs: the default title, the mapping from the
// local meeting id to the cloud transcript id, and the writers that keep the spool metadata file in step
// with the title, the notes and the cloud id.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/app_state.h"
#include "audio_engine/audio_engine.h"
#include "base/json.h"
#include "meeting_flow/call_detector.h"

namespace tovren::meeting_flow {

// Starts recording into a new spool session, stores the active meeting and its live transcript document,
// publishes, and (signed in) starts the live cloud meeting in the background. Does nothing and succeeds
// while a meeting records. Throws the audio engine's Error; nothing changes then.
void start_meeting(const app_core::AppStatePtr& state, std::string title, std::string provider_name,
                   std::string app_name, std::optional<std::string> signature_key, bool voice_note);

// Who ends a recording. The user (Finish on the page, the tray's stop, the stop route) ends the recording,
// not the call: the recorded call, if it goes on, is not recorded, or asked about, again until it ends
// (every other call is judged as usual). The monitor ends a detected call's recording only once that call
// has ended, and leaves the detector as it is.
enum class StopBy { User, CallEnded };

// Stops the capture, settles the spool metadata and starts the upload (signed in) or leaves the recording
// offline. Outcomes go to the status banner. A finish that fails (the metadata cannot be written) still
// stops the capture and keeps the audio; the recording is then listed as pending with its error, and the
// next finish (or start) tries again. Returns that error's text ("Failed finalizing recording: ..."),
// none otherwise.
std::optional<std::string> finish_meeting(const app_core::AppStatePtr& state, StopBy by = StopBy::User);

// The end of the process: finishes the recording, or waits (within limits) for a finish in progress.
void finish_recording_for_exit(app_core::AppState& state);

// Discards the recording and its files, holds its call as a Finish does, and deletes the cloud meeting.
void cancel_meeting(const app_core::AppStatePtr& state);

// Pause bookkeeping of the recording clock; call under the runtime lock with the new paused flag.
void apply_meeting_pause(app_core::RuntimeState& rs, bool paused, app_core::MonoTime now);

// "Meeting HH:MM" in local time.
std::string default_meeting_title();

// A "mtg_" id: the active meeting's cloud transcript id when it is the active meeting (none while the cloud
// meeting does not exist), else none. Any other id is returned unchanged.
std::optional<std::string> resolve_meeting_id(app_core::AppState& state, std::string_view id);

// Edits of a recording's metadata record. The audio engine owns that record from the start of the
// recording until its upload takes it, so an edit that meets the stop lands in the final record or in the
// finished one, never nowhere; `show` runs in the same step, under the runtime lock, while that recording
// is still the active meeting (whose copy of the record is refreshed first). Each rewrites the metadata
// file and forces it to disk (run them on the blocking pool); a failed write is ignored (the record keeps
// the edit).
using RecordChange = audio_engine::AudioEngine::RecordChange;
RecordChange change_recording_meta(app_core::AppState& state, std::string_view session_id,
                                   const std::function<void(audio_engine::SpoolSessionMeta&)>& change,
                                   const std::function<void(app_core::RuntimeState&)>& show = {});
// The order an edit was asked in (take it where the request is handled, before the write is handed to the
// blocking pool): an edit of the title or the notes older than the last one applied leaves that field.
std::uint64_t record_edit_ticket();
// Whether an edit of that field of that recording with `ticket` is the newest so far (it then is).
enum class EditField { Title, Notes };
bool take_edit_turn(std::string_view session_id, EditField field, std::uint64_t ticket);
RecordChange set_spool_remote_transcript_id(app_core::AppState& state, std::string_view session_id,
                                            std::string_view remote_id);
// Applies "title" (a string, trimmed, ignored when empty) and "meetingNotes" (any string).
RecordChange apply_spool_meta_patch(app_core::AppState& state, std::string_view session_id, const Json& patch,
                                    std::uint64_t ticket = 0,
                                    const std::function<void(app_core::RuntimeState&)>& show = {});
// Also shows the notes in the live transcript document.
RecordChange set_spool_meeting_notes(app_core::AppState& state, std::string_view session_id, std::string notes,
                                     std::uint64_t ticket = 0);

// The detector's snoozes outlive the process: a call the user discarded, stopped recording or declined is
// not recorded again after a restart (a crash, an update) while it still goes on. The first tick after the
// start ends every snooze whose call has ended meanwhile, as for any snooze. Kept in "call_snoozes.json" in
// the data folder.
std::filesystem::path call_snoozes_path(const std::filesystem::path& data_dir);

// The snoozes kept there; none when there is no file. A file that cannot be read is kept beside it and
// logged, and the start goes on with none.
std::vector<CallSnooze> read_call_snoozes(const std::filesystem::path& data_dir);

// Whether the detector's snoozes changed since they were last written.
bool call_snoozes_unsaved(app_core::AppState& state);

// Writes them when they changed (blocking: run it on the blocking pool). A failed write is logged; the
// snoozes stay in memory and the next change writes them.
void save_call_snoozes(app_core::AppState& state);

// The live transcript document a new meeting starts with.
Json initial_live_transcript(const audio_engine::SpoolSessionMeta& meta);

}  // namespace tovren::meeting_flow
