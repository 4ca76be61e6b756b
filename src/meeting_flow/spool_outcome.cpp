/*
 * Sorts out errors at the end of an upload: a finalize 404 gets its own exception type,
 * recognisable later from a stored exception pointer, and a failed uploaded mark becomes a status
 * line.
 */
#include "meeting_flow/spool_outcome.h"

#include <cerrno>

#include "base/error.h"

namespace tovren::meeting_flow {

api_client::TranscriptRecord read_finalize_reply(const api_client::HttpReply& reply, std::string_view title_sent) {
  try {
    return api_client::read_transcript_reply(reply, title_sent);
  } catch (const api_client::CloudError& e) {
    if (e.status() == 404) throw LiveMeetingNotFound(e.what());
    throw;
  }
}

bool live_meeting_not_found(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    // An exception_ptr shows its type only when rethrown, so the catch clauses do the test.
    std::rethrow_exception(e);
  } catch (const LiveMeetingNotFound&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string uploaded_but_unmarked_text(std::string_view title, const std::exception& why, bool audio_left) {
  const std::string saved = "Saved '" + std::string(title) + "'";
  const auto* sys = dynamic_cast<const SystemError*>(&why);
  // A used-up quota (EDQUOT) counts as a full disk; an error that is no SystemError leaves sys
  // null.
  const bool full = sys && (sys->code() == ENOSPC || sys->code() == EDQUOT);
  // Said first, so that a long title cannot cut it off: the next start would send the recording again.
  if (audio_left)
    return saved + ", but not noted as uploaded here (" + outer_message(why) +
           "): unless it can be, the next start uploads it again";
  // Reached only when no audio is left, so the retry warning wins over a full disk.
  if (full) return saved + ", but the disk is full: free some space so that this computer can note it as uploaded";
  return saved + ", but this computer could not note it as uploaded: " + outer_message(why);
}

}  // namespace tovren::meeting_flow
