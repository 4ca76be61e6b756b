#pragma once
// The end of a recording's upload, as the record, the pages and the next upload see it. The cloud's "yes"
// is written into the record first, with what its cloud meeting is still owed; what follows (the owed
// sends, the workspace refresh, the next upload) comes after it, so an exit at any moment after the reply
// never sends the recording a second time.
#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "api_client/upload.h"
#include "app_core/app_state.h"
#include "app_core/config.h"
#include "audio_engine/spool.h"
#include "base/async.h"
#include "meeting_flow/spool_upload_edits.h"

namespace tovren::meeting_flow {

// Clears what the running upload shows, but only while it is still this session's upload: a cancelled
// upload that winds down late must not wipe out the next one.
void clear_upload_slot(app_core::RuntimeState& rs, const std::string& session_id);

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> upload_blocking(const app_core::AppState& state, F f) {
  if (state.runtime) co_return co_await run_blocking(state.runtime->blocking_pool(), std::move(f));
  co_return f();
}

// What the cloud took with the recording: the title, and the notes (none when it took none).
struct SentWithRecording {
  std::string title;
  std::optional<std::string> notes;
};

// The cloud has the recording as `record`. The requests about the recording go with `for_recording` (the
// upload's copy, which the owner gate gave the recording's workspace), and that copy's account and
// workspace become the record's; `config` is the sign-in the upload began with. Once the mark is written
// the upload slot and the live lock (`live`) are let go; the owed sends and the reload of the workspace
// shown then come after.
boost::asio::awaitable<void> on_upload_success(app_core::AppStatePtr state, app_core::DesktopConfig config,
                                               app_core::DesktopConfig for_recording,
                                               audio_engine::SpoolSessionMeta meta, api_client::TranscriptRecord record,
                                               SentWithRecording sent, audio_engine::SpoolWavLock& wav_lock,
                                               AsyncMutex::Guard& live);

// How a failed upload changes the record: its failure counted, or nothing (an upload of another owner's
// recording here, which the record never belonged to), or the whole record as this upload has it (its
// finish was never written).
enum class FailureRecord { Write, LeaveAsItWas, WriteWhole };
boost::asio::awaitable<void> on_upload_failure(app_core::AppStatePtr state, audio_engine::SpoolSessionMeta meta,
                                               std::exception_ptr error, audio_engine::SpoolWavLock& wav_lock,
                                               FailureRecord record);

}  // namespace tovren::meeting_flow
