#pragma once
// How an upload's end is read: whether the server lost the live meeting, and what the user reads when the
// cloud has the recording but this computer could not note it down.
#include <exception>
#include <string>
#include <string_view>

#include "api_client/cloud.h"
#include "api_client/upload.h"

namespace tovren::meeting_flow {

// The finalize's own reply said 404: the server no longer knows the live meeting.
class LiveMeetingNotFound : public api_client::CloudError {
 public:
  explicit LiveMeetingNotFound(std::string message) : CloudError(std::move(message), 404) {}
};

// The finalize's reply read as a transcript; its 404 throws LiveMeetingNotFound, and only that one: a chunk
// or an upload start that failed with 404 says nothing about the live meeting.
api_client::TranscriptRecord read_finalize_reply(const api_client::HttpReply& reply, std::string_view title_sent);

// True only for LiveMeetingNotFound, whatever any error's text holds.
bool live_meeting_not_found(const std::exception_ptr& e);

// The status line after an upload the cloud took whose uploaded mark could not be written. `audio_left`:
// the recording's audio is still on disk too (a read-only disk), so a next start would send it again.
std::string uploaded_but_unmarked_text(std::string_view title, const std::exception& why, bool audio_left = false);

}  // namespace tovren::meeting_flow
