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

}  // namespace

boost::asio::awaitable<ui::HttpResponse> handle_live_notes(AppStatePtr state, ui::LocalRequest& request) {
  if (!token_ok(*state, request)) co_return ui::HttpResponse::empty(403);
  const Json& body = request_json(request);
  const std::string notes = notes_of(body);
  std::optional<std::string> cloud_id = cloud_id_of(body);
  // Taken first: the recording meeting's cloud id goes out only with the account that meeting belongs to.
  app_core::DesktopConfig config = state->config.copy();
  std::optional<std::string> session_id = state->runtime_state.with([&](RuntimeState& rs) -> std::optional<std::string> {
    if (!rs.active_meeting) return std::nullopt;
    if (!cloud_id && app_core::meeting_cloud_belongs(*state, rs, rs.active_meeting->meta.session_id, config))
      cloud_id = rs.active_meeting->meta.remote_transcript_id;
    return rs.active_meeting->meta.session_id;
  });
  if (session_id) {
    // Through the recording's owner, which orders it against the stop and forces it to disk: on the
    // blocking pool. The meeting and its live document show it in the same step.
    app_core::AppState* s = state.get();
    const std::string* id = &*session_id;
    const std::string* text = &notes;
    const std::uint64_t ticket = meeting_flow::record_edit_ticket();
    auto write = [s, id, text, ticket] { (void)meeting_flow::set_spool_meeting_notes(*s, *id, *text, ticket); };
    co_await run_blocking(s->runtime->blocking_pool(), std::move(write));
  }
  if (!cloud_id) co_return json_ok();

  if (!app_core::config_has_auth(config)) co_return json_ok();
  std::optional<std::string> failure;
  try {
    (void)co_await api_client::cloud_save_meeting_notes(*state->http_clients, std::move(config), *cloud_id, notes);
  } catch (const std::exception& e) {
    failure = outer_message(e);
  }
  // No retry: the editor sends the whole notes again with its next save.
  if (failure) spdlog::warn("Live notes cloud sync deferred error={}", *failure);
  co_return json_ok();
}

void register_notes_routes(ui::Router& router, const AppStatePtr& state) {
  ui::add_local_route(router, state, "handle_live_notes", ui::BodyKind::Json, &handle_live_notes);
}

}  // namespace tovren::local_api
