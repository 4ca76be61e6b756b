#include "local_api/notes_routes.h"

#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "api_client/endpoints.h"
#include "api_client/http_client.h"
#include "base/async.h"
#include "base/error.h"
#include "base/text.h"
#include "local_api/conventions.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "meeting_flow/recording_owner.h"
#include "meeting_flow/spool_upload.h"
#include "meeting_flow/spool_upload_followup.h"
#include "ui/router_table.h"

namespace tovren::local_api {

namespace {

using app_core::AppStatePtr;
using app_core::RuntimeState;

// `notes` wins whenever the body has it, whatever its type; `meetingNotes` counts only in its absence.
std::string notes_of(const Json& body) {
  const bool has_notes = body.is_object() && body.contains("notes");
  return body_text(body, has_notes ? "notes" : "meetingNotes").value_or("");
}

// A cloud transcript id; a local "mtg_" session id has no cloud transcript.
std::optional<std::string> cloud_id_of(const Json& body) {
  auto v = body_text(body, "transcriptId");
  if (!v) return std::nullopt;
  std::string id(text::trim(*v));
  if (id.empty() || text::starts_with(id, "mtg_")) return std::nullopt;
  return id;
}

// A local "mtg_" session id.
std::optional<std::string> local_id_of(const Json& body) {
  auto v = body_text(body, "transcriptId");
  if (!v) return std::nullopt;
  std::string id(text::trim(*v));
  if (!text::starts_with(id, "mtg_")) return std::nullopt;
  return id;
}

// The recording ended and nothing holds its notes: it is not known here, or its cloud meeting is another
// account's.
constexpr std::string_view kNotesAfterTheEnd =
    "The meeting has ended and these notes could not be added to it. Add them to the meeting once it is saved.";

}  // namespace

boost::asio::awaitable<ui::HttpResponse> handle_live_notes(AppStatePtr state, ui::LocalRequest& request) {
  if (!token_ok(*state, request)) co_return ui::HttpResponse::empty(403);
  const Json& body = request_json(request);
  const std::string notes = notes_of(body);
  std::optional<std::string> cloud_id = cloud_id_of(body);
  // Taken first: the recording meeting's cloud id goes out only with the account that meeting belongs to.
  app_core::DesktopConfig config = state->config.copy();
  // The page's last save can come just after the Stop (even after the next Start): it still names its
  // recording by the local id, and that recording gets the notes.
  const std::optional<std::string> named = local_id_of(body);
  std::optional<std::string> session_id = state->runtime_state.with([&](RuntimeState& rs) -> std::optional<std::string> {
    // A stopped recording named by its cloud id gets the notes through its record too, so that its upload
    // never carries older notes over them.
    if (!named && cloud_id && !(rs.active_meeting && rs.active_meeting->meta.remote_transcript_id == cloud_id)) {
      for (const auto& p : rs.pending_spool)
        if (p.remote_transcript_id == cloud_id) return p.session_id;
      if (auto owing = meeting_flow::owed_session_of_cloud_id(state, *cloud_id)) return owing;
    }
    if (!rs.active_meeting || (named && *named != rs.active_meeting->meta.session_id)) return named;
    // The recording meeting's notes go to its own cloud meeting, and only for its owner: a meeting whose
    // owner left takes no cloud id from the page either.
    if (meeting_flow::active_meeting_owner_signed_in(*state, rs, rs.active_meeting->meta.session_id, config)) {
      if (!cloud_id) cloud_id = rs.active_meeting->meta.remote_transcript_id;
    } else {
      cloud_id.reset();
    }
    return rs.active_meeting->meta.session_id;
  });
  if (session_id) {
    // Through the recording's owner, which orders it against the stop and forces it to disk: on the
    // blocking pool. The meeting and its live document show it in the same step.
    app_core::AppState* s = state.get();
    const std::string* id = &*session_id;
    const std::string* text = &notes;
    const std::uint64_t ticket = meeting_flow::record_edit_ticket();
    auto write = [s, id, text, ticket] { return meeting_flow::set_spool_meeting_notes(*s, *id, *text, ticket); };
    const meeting_flow::RecordChange landed = co_await run_blocking(s->runtime->blocking_pool(), std::move(write));
    if (landed == meeting_flow::RecordChange::Gone) {
      // Its owner let the record go (to its upload, or to the disk): the record takes the notes there,
      // and whatever sends that recording next sends them.
      const meeting_flow::UploadEdit change{std::nullopt, notes, ticket};
      const meeting_flow::UploadEdit* c = &change;
      const app_core::DesktopConfig* cfg = &config;
      auto land = [state, id, c, cfg] { return meeting_flow::edit_stopped_recording(state, *id, *c, *cfg); };
      const meeting_flow::EditLanded landed_at = co_await run_blocking(s->runtime->blocking_pool(), std::move(land));
      switch (landed_at.landing) {
        case meeting_flow::EditLanding::Recorded:
        case meeting_flow::EditLanding::Owed:
          co_return json_ok();
        case meeting_flow::EditLanding::Failed:
          co_return json_error(500, "The notes could not be saved: " + landed_at.failure);
        case meeting_flow::EditLanding::OtherOwner:
        case meeting_flow::EditLanding::None:
          co_return json_error(409, std::string(kNotesAfterTheEnd));
      }
    }
  }
  if (!cloud_id) co_return json_ok();
  // A cloud id that a recording of another owner carries is never named with this account's key.
  if (!meeting_flow::cloud_id_may_go(*state, *cloud_id, config)) co_return json_ok();
  if (!app_core::config_has_auth(config)) co_return json_ok();
  std::optional<std::string> failure;
  try {
    (void)co_await api_client::cloud_save_meeting_notes(*state->http_clients, std::move(config), *cloud_id, notes);
  } catch (const std::exception& e) {
    failure = outer_message(e);
  }
  // No retry: the editor sends the whole notes again with its next save, and the recording carries them.
  if (failure) spdlog::warn("Live notes cloud sync deferred error={}", *failure);
  co_return json_ok();
}

void register_notes_routes(ui::Router& router, const AppStatePtr& state) {
  ui::add_local_route(router, state, "handle_live_notes", ui::BodyKind::Json, &handle_live_notes);
}

}  // namespace tovren::local_api
