#include "meeting_flow/live_transcript.h"

namespace tovren::meeting_flow {

LiveMessageEffect apply_live_message(Json&, const Json&) { return LiveMessageEffect::None; }
void keep_local_notes(Json&, std::string_view) {}
boost::asio::awaitable<void> handle_live_transcript_message(app_core::AppStatePtr, std::string, std::string, Json) {
  co_return;
}

}  // namespace tovren::meeting_flow
