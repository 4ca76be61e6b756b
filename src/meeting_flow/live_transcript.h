#pragma once
// Messages of the live transcription session applied to the live transcript document: interim text as
// a partial line, final turns as segments, and a retrospective patch as a refetch of the cloud transcript.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"
#include "base/json.h"

namespace tovren::meeting_flow {

inline constexpr std::string_view default_speaker_you = "You";

// What one message does to the document.
enum class LiveMessageEffect {
  None,      // nothing changed
  Partial,   // the partial line changed (broadcast only)
  Turn,      // a segment was added (broadcast and publish)
  Refetch,   // the cloud transcript must be fetched
};

// Applies one message to `document` (pure). "partial" and "turn" change it; "retrospective_patch" asks for
// a refetch; anything else changes nothing.
LiveMessageEffect apply_live_message(Json& document, const Json& message);

// Notes typed locally survive a transcript from the cloud that carries none.
void keep_local_notes(Json& transcript, std::string_view live_notes);

// Applies one message of the live session of `session_id` to the active meeting's document and tells the
// pages. A retrospective patch starts a fetch of the cloud's revised transcript of `cloud_id` apart and
// returns at once; the newest fetch wins. A message for a meeting that is no longer active is dropped.
boost::asio::awaitable<void> handle_live_transcript_message(app_core::AppStatePtr state, std::string session_id,
                                                            std::string cloud_id, Json message);

}  // namespace tovren::meeting_flow
