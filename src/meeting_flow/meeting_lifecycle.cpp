#include "meeting_flow/meeting_lifecycle.h"

namespace tovren::meeting_flow {

void start_meeting(const app_core::AppStatePtr&, std::string, std::string, std::string, std::optional<std::string>,
                   bool) {}
void finish_meeting(const app_core::AppStatePtr&) {}
void cancel_meeting(const app_core::AppStatePtr&) {}
void apply_meeting_pause(app_core::RuntimeState&, bool, app_core::MonoTime) {}
std::string default_meeting_title() { return "Meeting 00:00"; }
std::optional<std::string> resolve_meeting_id(app_core::AppState&, std::string_view id) { return std::string(id); }
void set_spool_remote_transcript_id(app_core::AppState&, std::string_view) {}
void apply_spool_meta_patch(app_core::AppState&, const Json&) {}
void set_spool_meeting_notes(app_core::AppState&, std::string_view) {}
Json initial_live_transcript(const app_core::SpoolSessionMeta&) { return Json::object(); }

}  // namespace tovren::meeting_flow
