#pragma once
// A finished recording becomes a cloud meeting note: the live meeting is finalized with the whole WAV file
// (a form for small files, the chunked upload for large ones), or, without a live meeting or when the server
// lost it, the file is uploaded and transcribed as a new meeting. The upload sends the newest record (edits
// by either id land there, spool_upload_edits.h); its end is written down the moment the cloud answers
// (spool_upload_outcome.h), and what the cloud meeting is still owed is sent after
// (spool_upload_followup.h). Every request about the recording goes to the workspace its record keeps
// (recording_owner.h). One upload at a time; retries happen when something starts an upload (the end of a
// meeting, the retry route, the workspace bootstrap, or the success of another upload).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api_client/http_client.h"
#include "api_client/upload.h"
#include "app_core/app_state.h"
#include "app_core/config.h"
#include "audio_engine/spool_meta.h"
#include "audio_engine/spool_writer.h"
#include "meeting_flow/spool_upload_edits.h"

namespace tovren::meeting_flow {

inline constexpr std::uint32_t kAutoRetryLimit = 3;
inline constexpr auto kDoneNoticeLife = std::chrono::seconds(8);

// What a recording could not write, as its finish and its upload say it:
// "12.5 s of audio could not be written: No space left on device (os error 28)".
std::string missing_audio_text(const audio_engine::SpoolWriteLoss& loss, const audio_engine::SpoolSessionMeta& meta);

// Who asked for an upload. The program (the end of a meeting, the bootstrap, the next after a success)
// sends a recording only to the account it was recorded under, or, made signed out, to whoever is signed
// in; another account's stays pending. The user's Retry sends it to the account signed in now, as a new
// meeting of that account when it was recorded under another (its cloud meeting is not this account's).
enum class UploadAsk { Program, User };

// Starts the session's upload when signed in and no upload runs; else does nothing (and gives none). The
// task it gives runs to its end: the upload slot is let go at the cloud's answer, before what follows it.
std::shared_ptr<AbortHandle> start_spool_upload(const app_core::AppStatePtr& state, audio_engine::SpoolSessionMeta meta,
                                                UploadAsk ask = UploadAsk::Program);

// The upload task itself; `options` lets tests shorten the chunk retry waits.
boost::asio::awaitable<void> run_spool_upload(app_core::AppStatePtr state, app_core::DesktopConfig config,
                                              audio_engine::SpoolSessionMeta meta,
                                              api_client::UploadOptions options = {},
                                              UploadAsk ask = UploadAsk::Program);

// The progress view's percent for done of total bytes.
std::uint8_t upload_progress_percent(std::uint64_t done, std::uint64_t total);

// Which upload reports: a meeting recording's, or an audio-file import's (kept apart, see RuntimeState).
enum class UploadKind { Meeting, Import };

// Where upload progress goes: the shared state, the label shown with it, and whose progress it is.
struct UploadProgressContext {
  std::weak_ptr<app_core::AppState> state;
  std::string label;
  UploadKind kind = UploadKind::Meeting;
};
void report_upload_progress(const UploadProgressContext& ctx, std::uint64_t done, std::uint64_t total);
// An UploadProgress callback that reports through report_upload_progress.
api_client::UploadProgress upload_progress_reporter(const app_core::AppStatePtr& state, std::string label,
                                                    UploadKind kind = UploadKind::Meeting);

// Removes the done notice after a while.
boost::asio::awaitable<void> clear_done_notice_later(app_core::AppStatePtr state);

// Deletes a cancelled meeting's cloud transcript; the result is ignored.
boost::asio::awaitable<void> delete_remote_meeting_task(api_client::HttpClients client, app_core::DesktopConfig config,
                                                        std::string transcript_id);

}  // namespace tovren::meeting_flow
