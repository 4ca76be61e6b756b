#pragma once
// A recording's owner is the account and the server it was recorded for (its owner mark,
// app_core::account_mark), and its workspace the organisation it was recorded in. Every cloud request that
// names a recording or its cloud id (finalize, upload, append, the live socket, delete, notes, edits, and
// the sends of what an uploaded recording's record still owes its cloud meeting) asks here first, with the
// configuration copy its work started with, and nothing is sent when the answer is no: the recording waits
// for its owner, or for the user's Retry here; one whose owner left is discarded locally only. When the
// answer is yes, that copy is made the recording's: its organisation becomes the recording's workspace, so
// every request built with it goes there, whatever workspace is shown by then.
#include <optional>
#include <string>
#include <string_view>

#include "app_core/app_state.h"
#include "audio_engine/spool_meta.h"

namespace tovren::meeting_flow {

using app_core::RecordingOwner;
RecordingOwner owner_of(const audio_engine::SpoolSessionMeta& record);

// The workspace that requests made with `config` go to: its active organisation trimmed, or "personal"
// when there is none (blank, missing, or "personal" in any case), as the organisation header says it.
std::string workspace_of(const app_core::DesktopConfig& config);

// Whether work that started with `config` may send a request naming a recording owned by `owner`: that
// configuration's sign-in is still the current one, and the owner's account is its account on its server
// (a recording made signed out goes to whoever signs in). When it may, `config` takes the recording's
// workspace.
bool owner_signed_in(const app_core::AppState& state, const RecordingOwner& owner, app_core::DesktopConfig& config);

// The same for the active meeting `session_id`, under the runtime-state lock: its cloud side is still
// the work's (app_core::meeting_cloud_belongs) and its owner is signed in.
bool active_meeting_owner_signed_in(const app_core::AppState& state, const app_core::RuntimeState& rs,
                                    std::string_view session_id, app_core::DesktopConfig& config);

// The same for a request that names a cloud id the page gave: when a recording of this program carries
// that cloud id (the active meeting, one waiting in the spool, one this run uploaded, or one whose record
// still owes its cloud meeting something), its owner must be signed in; any other cloud meeting may be
// named, and `config` stays as it is. Takes the runtime-state lock.
bool cloud_id_may_go(app_core::AppState& state, std::string_view cloud_id, app_core::DesktopConfig& config);

// An upload made the cloud meeting `cloud_id` of a recording for `owner`, or the record of such an upload
// owes it something (spool_upload_followup.h). Takes the runtime-state lock.
void remember_uploaded_meeting(app_core::AppState& state, const std::string& cloud_id, const RecordingOwner& owner);

}  // namespace tovren::meeting_flow
