#include "local_api/transcript_routes.h"

#include <algorithm>

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "app_core/snapshot.h"
#include "base/async.h"
#include "base/error.h"
#include "base/text.h"
#include "local_api/conventions.h"
#include "local_api/transcript_routes_support.h"
#include "local_api/workspace_routes.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "meeting_flow/recording_owner.h"
#include "meeting_flow/spool_upload.h"
#include "ui/router_table.h"

namespace tovren::local_api {

namespace {

using app_core::AppStatePtr;
using app_core::RuntimeState;
using transcripts::call_cloud_json;
using transcripts::refuse_unusable_id;

constexpr std::string_view kLocalIdPrefix = "mtg_";

bool is_local_id(std::string_view id) { return text::starts_with(id, kLocalIdPrefix); }

// The id names the recording meeting: its local session id, or its cloud id once the cloud has one.
bool names_active_meeting(const RuntimeState& rs, std::string_view id) {
  if (!rs.active_meeting) return false;
  const auto& meta = rs.active_meeting->meta;
  return id == meta.session_id || (meta.remote_transcript_id && id == *meta.remote_transcript_id) ||
         (rs.active_meeting->owner_cloud_id && id == *rs.active_meeting->owner_cloud_id);
}

constexpr std::string_view kOtherOwnersMeeting =
    "This meeting was recorded under another account. Sign in to that account to change it.";
constexpr std::string_view kOtherOwnersMeetingRead = transcripts::kOtherOwnersMeetingOpen;

// What the cloud list reply holds: an array as it is, else an object's array `transcripts`, else nothing.
Json listed_transcripts(Json reply) {
  if (reply.is_array()) return reply;
  if (reply.is_object()) {
    auto it = reply.find("transcripts");
    if (it != reply.end() && it->is_array()) return std::move(*it);
  }
  return Json::array();
}

// Applies the edit's title, notes and speaker names to the live transcript document.
void edit_live_transcript(Json& live, const Json& body) {
  if (auto title = body_text(body, "title")) live["title"] = std::string(text::trim(*title));
  if (auto notes = body_text(body, "meetingNotes")) live["meetingNotes"] = *notes;
  if (!body.is_object()) return;
  const auto names = body.find("speakerNames");
  if (names == body.end() || !names->is_object()) return;
  auto current = live.find("speakerNames");
  if (current == live.end()) {
    live["speakerNames"] = Json::object();
    current = live.find("speakerNames");
  }
  if (!current->is_object()) return;
  for (const auto& [label, name] : names->items()) {
    if (name.is_null()) {
      current->erase(label);
    } else {
      (*current)[label] = name;
    }
  }
}

struct LiveEdit {
  bool applied = false;
  std::string session_id;
  std::optional<std::string> remote_id;
  std::optional<Json> live_copy;
};

// The recording meeting the id names, as it stands before the edit.
LiveEdit find_live_edit(const RuntimeState& rs, std::string_view id) {
  LiveEdit edit;
  if (!names_active_meeting(rs, id)) return edit;
  edit.applied = true;
  edit.session_id = rs.active_meeting->meta.session_id;
  edit.remote_id = rs.active_meeting->meta.remote_transcript_id;
  return edit;
}

}  // namespace

boost::asio::awaitable<HttpResponse> handle_list_transcripts(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request, true)) co_return HttpResponse::empty(403);
  const app_core::DesktopConfig config = state->config.copy();
  // Signed out there is nothing to search: the list is empty, not an error.
  if (!app_core::config_has_auth(config)) co_return HttpResponse::json(200, Json::array());

  const LocalApiQuery query = LocalApiQuery::from(request);
  const bool starred = query.starred && (*query.starred == "1" || *query.starred == "true");
  std::optional<std::string> search;
  if (query.q) {
    const std::string_view trimmed = text::trim(*query.q);
    if (!trimmed.empty()) search = std::string(trimmed);
  }

  api_client::CloudRequest req;
  req.method = "GET";
  req.url = api_client::cloud_url(config, api_client::endpoints::transcripts(search, starred));
  auto outcome = co_await call_cloud_json(state, config, std::move(req), "Failed listing meetings");
  if (!outcome.value) co_return json_error(502, std::move(outcome.error));
  co_return HttpResponse::json(200, listed_transcripts(std::move(*outcome.value)));
}

boost::asio::awaitable<HttpResponse> handle_get_transcript(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request, false)) co_return HttpResponse::empty(403);
  const std::string id = request_path_id(request);

  // The recording meeting's local id is answered from memory: the cloud has no record under it.
  std::optional<Json> live = state->runtime_state.with([&](RuntimeState& rs) -> std::optional<Json> {
    if (!names_active_meeting(rs, id) || !rs.live_transcript || !is_local_id(id)) return std::nullopt;
    return *rs.live_transcript;
  });
  if (live) co_return HttpResponse::json(200, *live);
  if (auto refusal = refuse_unusable_id(id)) co_return std::move(*refusal);

  // A recording's cloud meeting is read in the workspace it was recorded in, and only by its owner.
  app_core::DesktopConfig config = state->config.copy();
  const bool may_go = meeting_flow::cloud_id_may_go(*state, id, config);
  std::optional<Json> record;
  std::string failure(kOtherOwnersMeetingRead);
  if (may_go) {
    try {
      record = co_await api_client::cloud_get_transcript(*state->http_clients, config, id);
    } catch (const std::exception& e) {
      failure = outer_message(e);
    }
  }
  if (record) co_return HttpResponse::json(200, *record);

  // A recording meeting whose cloud copy cannot be reached is still shown from memory.
  live = state->runtime_state.with([&](RuntimeState& rs) -> std::optional<Json> {
    if (rs.live_transcript && app_core::match_json_id(*rs.live_transcript, id)) return *rs.live_transcript;
    return std::nullopt;
  });
  if (live) co_return HttpResponse::json(200, *live);
  if (!may_go) co_return json_error_static(409, kOtherOwnersMeetingRead);
  co_return json_error(502, std::move(failure));
}

boost::asio::awaitable<HttpResponse> handle_open_web(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request, false)) co_return HttpResponse::empty(403);
  std::string path = body_text(request_json(request), "path").value_or("/");
  // Always a path on the cloud server, never a way to name another host.
  if (!text::starts_with(path, "/")) path.insert(path.begin(), '/');
  const std::string base = state->config.with([](app_core::DesktopConfig& c) { return app_core::config_api_base_url(c); });
  co_await open_uri_off_workers(state, base + path);
  co_return json_ok();
}

boost::asio::awaitable<HttpResponse> handle_patch_transcript(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request, false)) co_return HttpResponse::empty(403);
  const std::string id = request_path_id(request);
  const Json& body = request_json(request);

  // Taken first: the recording meeting's cloud id is used only with the account that meeting belongs to.
  app_core::DesktopConfig config = state->config.copy();
  LiveEdit edit = state->runtime_state.with([&](RuntimeState& rs) {
    LiveEdit found = find_live_edit(rs, id);
    if (found.applied && !meeting_flow::active_meeting_owner_signed_in(*state, rs, found.session_id, config))
      found.remote_id.reset();
    return found;
  });
  std::uint64_t live_ticket = 0;
  meeting_flow::RecordChange live_landed = meeting_flow::RecordChange::Open;
  if (edit.applied) {
    // The title and notes go through the recording's owner, which orders them against the stop and forces
    // the file to disk (on the blocking pool); the live document shows the edit in the same step.
    app_core::AppState* s = state.get();
    LiveEdit* e = &edit;
    const Json* patch = &body;
    live_ticket = meeting_flow::record_edit_ticket();
    const std::uint64_t ticket = live_ticket;
    auto write = [s, e, patch, ticket] {
      return meeting_flow::apply_spool_meta_patch(*s, e->session_id, *patch, ticket, [e, patch](RuntimeState& rs) {
        if (rs.live_transcript && rs.live_transcript->is_object()) edit_live_transcript(*rs.live_transcript, *patch);
        e->live_copy = rs.live_transcript;
      });
    };
    live_landed = co_await run_blocking(s->runtime->blocking_pool(), std::move(write));
    app_core::publish_state(*state);
  }

  // A recording that has stopped, named by its "mtg_" id or by its cloud id: its record takes the title
  // and the notes (also while its upload runs), and its upload, or once uploaded the sends of
  // what its cloud meeting is owed, carry the newest of them. What else the edit carries goes to the
  // cloud meeting.
  const Json* sent = &body;
  Json rest;
  const bool edits_record = body.is_object() && (body.contains("title") || body.contains("meetingNotes"));
  std::optional<std::string> stopped;
  // The meeting stopped while the edit was on its way, and its upload took the record first: the edit
  // goes the way of a stopped recording's.
  const bool stopped_on_the_way = edit.applied && edits_record && live_landed == meeting_flow::RecordChange::Gone;
  if (stopped_on_the_way) {
    stopped = edit.session_id;
    edit.applied = false;
    edit.live_copy.reset();
  } else if (!edit.applied && edits_record) {
    stopped = meeting_flow::stopped_recording_named(state, id);
  }
  if (stopped) {
    std::uint64_t ticket = live_ticket;
    meeting_flow::RecordChange landed = live_landed;
    if (!stopped_on_the_way) {
      app_core::AppState* s = state.get();
      const std::string* session = &*stopped;
      const Json* patch = &body;
      ticket = meeting_flow::record_edit_ticket();
      auto write = [s, session, patch, ticket] { return meeting_flow::apply_spool_meta_patch(*s, *session, *patch, ticket); };
      landed = co_await run_blocking(s->runtime->blocking_pool(), std::move(write));
    }
    bool held = landed != meeting_flow::RecordChange::Gone;
    if (!held) {
      // Its owner let the record go (to its upload, or to the disk): the record takes it there.
      meeting_flow::UploadEdit change{std::nullopt, std::nullopt, ticket};
      if (auto title = body_text(body, "title"); title && !text::trim(*title).empty())
        change.title = std::string(text::trim(*title));
      if (auto notes = body_text(body, "meetingNotes")) change.notes = *notes;
      const meeting_flow::UploadEdit* c = &change;
      const std::string* session = &*stopped;
      const app_core::DesktopConfig* cfg = &config;
      auto land = [state, session, c, cfg] { return meeting_flow::edit_stopped_recording(state, *session, *c, *cfg); };
      const meeting_flow::EditLanded landed_at = co_await run_blocking(state->runtime->blocking_pool(), std::move(land));
      switch (landed_at.landing) {
        case meeting_flow::EditLanding::Recorded:
        case meeting_flow::EditLanding::Owed:
          held = true;
          break;
        case meeting_flow::EditLanding::OtherOwner:
          co_return json_error_static(409, kOtherOwnersMeeting);
        case meeting_flow::EditLanding::Failed:
          co_return json_error(500, "The change could not be saved: " + landed_at.failure);
        case meeting_flow::EditLanding::None:
          break;
      }
    }
    if (held) {
      // The record has the title and the notes; the rest, if any, goes to the cloud meeting as it is.
      rest = body;
      rest.erase("title");
      rest.erase("meetingNotes");
      if (rest.empty() || is_local_id(id)) co_return json_ok();
      sent = &rest;
    }
  }
  // The recording meeting's edit goes to its cloud meeting only for its owner; otherwise it stays here.
  const std::string target = edit.applied ? edit.remote_id.value_or(edit.session_id) : id;
  // A local id has no cloud record: the edit lives in memory and in the spool until the cloud has one.
  if (is_local_id(target)) {
    if (edit.live_copy) co_return HttpResponse::json(200, *edit.live_copy);
    co_return json_ok();
  }
  if (auto refusal = refuse_unusable_id(target)) co_return std::move(*refusal);
  if (!meeting_flow::cloud_id_may_go(*state, target, config))
    co_return json_error_static(409, kOtherOwnersMeeting);

  api_client::CloudRequest req = api_client::json_request(
      "PATCH", api_client::cloud_url(config, api_client::endpoints::transcript(target)), *sent);
  auto outcome = co_await call_cloud_json(state, config, std::move(req), "Failed updating meeting");
  if (!outcome.value) co_return json_error(502, std::move(outcome.error));
  Json record = api_client::transcript_member_or_whole(std::move(*outcome.value));

  app_core::apply_for_account(*state, config, [&](RuntimeState& rs) {
    // The cloud's record becomes the live document, but only while that same meeting still records for
    // this account.
    if (edit.applied && edit.remote_id && rs.live_transcript &&
        app_core::meeting_cloud_belongs(*state, rs, edit.session_id, config))
      rs.live_transcript = record;
    app_core::upsert_json_by_id(rs.workspace.transcripts, record);
  });
  app_core::publish_state(*state);
  co_return HttpResponse::json(200, record);
}

boost::asio::awaitable<HttpResponse> handle_delete_transcript(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request, false)) co_return HttpResponse::empty(403);
  const std::string id = request_path_id(request);
  if (auto refusal = refuse_unusable_id(id)) co_return std::move(*refusal);

  app_core::DesktopConfig config = state->config.copy();
  if (!meeting_flow::cloud_id_may_go(*state, id, config)) co_return json_error_static(409, kOtherOwnersMeeting);
  bool deleted = false;
  std::string failure;
  try {
    co_await api_client::cloud_delete_transcript(*state->http_clients, config, id);
    deleted = true;
  } catch (const std::exception& e) {
    failure = outer_message(e);
  }
  if (!deleted) co_return json_error(502, std::move(failure));

  state->runtime_state.with([&](RuntimeState& rs) {
    std::erase_if(rs.workspace.transcripts, [&](const Json& item) { return app_core::match_json_id(item, id); });
  });
  app_core::publish_state(*state);
  co_return json_ok();
}

void register_transcript_routes(ui::Router& router, const AppStatePtr& state) {
  using ui::BodyKind;
  ui::add_local_route(router, state, "handle_list_transcripts", BodyKind::Ignored, &handle_list_transcripts);
  ui::add_local_route(router, state, "handle_get_transcript", BodyKind::Ignored, &handle_get_transcript);
  ui::add_local_route(router, state, "handle_patch_transcript", BodyKind::Json, &handle_patch_transcript);
  ui::add_local_route(router, state, "handle_delete_transcript", BodyKind::Ignored, &handle_delete_transcript);
  ui::add_local_route(router, state, "handle_open_web", BodyKind::Json, &handle_open_web);
}

}  // namespace tovren::local_api
