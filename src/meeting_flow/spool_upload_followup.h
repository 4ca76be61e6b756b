#pragma once
// What the cloud meeting of an uploaded recording is still owed (its notes after an upload-and-transcribe,
// edits that came during the upload or after it, any of these the cloud refused) waits in the recording's
// record (SpoolSessionMeta::owed) from the moment the cloud took the recording, and is sent from there:
// right after the upload, again a little later when that failed, and whenever something asks (a workspace
// refresh, a start, the user's Retry), until the cloud takes it or says the meeting is gone. One send per
// recording at a time, always of what the record holds then, so the cloud ends with the newest text.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"
#include "app_core/config.h"
#include "audio_engine/spool_meta.h"

namespace tovren::meeting_flow {

// How a round of sends ended.
struct OwedSent {
  bool all_taken = true;  // nothing is owed any more (or another send of it is on it now)
  std::string failure;    // why the cloud did not take the rest
  audio_engine::SpoolOwed owed;  // what is still owed
  std::string title;             // the recording's title
  audio_engine::SpoolSessionMeta record;  // the record as the round last read it
};

// Sends what the record of `session_id` owes, with the sign-in of `config`, up to three tries in a row,
// through the owner gate (owner_signed_in): to the workspace the record keeps, whatever `config` shows.
boost::asio::awaitable<OwedSent> send_owed_now(app_core::AppStatePtr state, app_core::DesktopConfig config,
                                               std::string session_id);
// The same in the background with the current sign-in; a round that fails is tried again 20 s and then
// 60 s later. Does nothing for a recording whose send runs already (that one looks again before it ends).
// `just_failed`: a round failed a moment ago; the first try is the one 20 s later.
void send_owed_soon(const app_core::AppStatePtr& state, std::string session_id, bool just_failed = false);
// Every uploaded recording that owes its cloud meeting something, and whose owner is signed in.
void send_all_owed(const app_core::AppStatePtr& state);
// Notes (note_owed) every uploaded recording that owes its cloud meeting something, at once and without
// sending: done at start, before the routes take edits, so that an edit by such a cloud id goes through
// the record and no older owed text is sent over it later. Reads the spool folder.
void note_all_owed(const app_core::AppStatePtr& state);

// Remembers which recording owes the cloud meeting it names, so that an edit of that meeting by its cloud
// id goes through the record too, and whose that meeting is (remember_uploaded_meeting). Takes the
// runtime-state lock.
void note_owed(const app_core::AppStatePtr& state, const audio_engine::SpoolSessionMeta& record);
std::optional<std::string> owed_session_of_cloud_id(const app_core::AppStatePtr& state, std::string_view cloud_id);

// What the user reads while something is owed: "Saved '{title}', but its notes could not be saved in the
// cloud yet ({why}): they will be sent again".
std::string owed_status_text(std::string_view title, const audio_engine::SpoolOwed& owed, std::string_view why);

// What the user reads once the cloud has the recording `record`: "Saved '{title}'"; for a recording that
// lost audio "Saved '{title}', but the recording is incomplete: {what was lost}."; and while `owed` is not
// empty, what is still owed (owed_status_text, after the loss as a sentence of its own). An error unless
// plainly saved.
struct SavedStatus {
  std::string text;
  bool error = false;
};
SavedStatus saved_status(const app_core::AppState& state, const audio_engine::SpoolSessionMeta& record,
                         std::string_view title, const audio_engine::SpoolOwed& owed, std::string_view why);

}  // namespace tovren::meeting_flow
