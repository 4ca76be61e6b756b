#pragma once
// One meeting recording from its start until its spool session is handed to the upload or thrown away,
// and the small helpers other code uses while a meeting runs: the default title, the mapping from the
// local meeting id to the cloud transcript id, and the writers that keep the spool metadata file in step
// with the title, the notes and the cloud id.
#include <optional>
#include <string>
#include <string_view>

#include "app_core/app_state.h"
#include "base/json.h"

namespace tovren::meeting_flow {

// Starts recording into a new spool session, stores the active meeting and its live transcript document,
// publishes, and (signed in) starts the live cloud meeting in the background. Does nothing and succeeds
// while a meeting records. Throws the audio engine's Error; nothing changes then.
void start_meeting(const app_core::AppStatePtr& state, std::string title, std::string provider_name,
                   std::string app_name, std::optional<std::string> signature_key, bool voice_note);

// Stops the capture, settles the spool metadata and starts the upload (signed in) or leaves the recording
// offline. Outcomes go to the status banner.
void finish_meeting(const app_core::AppStatePtr& state);

// Discards the recording and its files, snoozes the detected call, and deletes the cloud meeting.
void cancel_meeting(const app_core::AppStatePtr& state);

// Pause bookkeeping of the recording clock; call under the runtime lock with the new paused flag.
void apply_meeting_pause(app_core::RuntimeState& rs, bool paused, app_core::MonoTime now);

// "Meeting HH:MM" in local time.
std::string default_meeting_title();

// A "mtg_" id: the active meeting's cloud transcript id when it is the active meeting (none while the cloud
// meeting does not exist), else none. Any other id is returned unchanged.
std::optional<std::string> resolve_meeting_id(app_core::AppState& state, std::string_view id);

// Edits of the open recording's metadata record. The spool writer owns that record, so whatever ends the
// recording (finish, quit, a finish that fails) writes the latest edits; the active meeting's copy is
// refreshed from it. Each rewrites the metadata file at once and does nothing when no spool session is
// open; a failed file write is ignored (the record keeps the edit).
void set_spool_remote_transcript_id(app_core::AppState& state, std::string_view remote_id);
// Applies "title" (a string, trimmed, ignored when empty) and "meetingNotes" (any string).
void apply_spool_meta_patch(app_core::AppState& state, const Json& patch);
void set_spool_meeting_notes(app_core::AppState& state, std::string_view notes);

// The live transcript document a new meeting starts with.
Json initial_live_transcript(const audio_engine::SpoolSessionMeta& meta);

}  // namespace tovren::meeting_flow
