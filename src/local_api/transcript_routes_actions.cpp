/*
 * Runs the cloud actions on a single meeting: summary, question, share link, organisation access
 * and the Ultimate transcription. A handler checks the token, turns the id in the path into a
 * cloud id through resolve, posts with the configuration that came back with that id, and answers
 * 502 when the cloud call fails. The configuration and the id belong together, so resolve has to
 * come before the request is built. Where the cloud sends back a changed meeting record, the
 * handler stores it in the shared runtime state and then publishes that state; the other actions
 * only pass the reply on.
 */
#include "local_api/transcript_routes_actions.h"

#include <chrono>

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "app_core/snapshot.h"
#include "base/async.h"
#include "base/error.h"
#include "base/text.h"
#include "local_api/conventions.h"
#include "local_api/transcript_routes_support.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "meeting_flow/recording_owner.h"
#include "ui/router_table.h"

namespace tovren::local_api {

namespace {

using app_core::AppStatePtr;
using app_core::RuntimeState;
using transcripts::call_cloud_json;
using api_client::member_or_whole;
using transcripts::refuse_unusable_id;

// Seven minutes, set on each Ultimate request separately: when the first one ends in a 404, the
// fallback starts with the full time again.
constexpr std::chrono::milliseconds kUltimateTimeout{420'000};
// The share reply is held until the clipboard call returns, so a longer deadline can also mean a
// longer wait for the page.
constexpr std::chrono::milliseconds kClipboardDeadline{1000};

// The cloud id the route acts on, or the reply that refuses the request: `waiting` while the recording
// meeting's cloud meeting is on its way (or for a local id that is not the recording meeting),
// `unavailable` while it has none and none is coming for now (see live_session_state).
struct Resolved {
  // After resolve exactly one of id and refusal is set. The handlers test id alone and then
  // dereference refusal without a check, so a new refusal path must keep to this.
  std::optional<std::string> id;
  std::optional<HttpResponse> refusal;
  // The sign-in the request goes out with, taken before the id was resolved; the owner gate gave it the
  // workspace of the recording that made the meeting, whatever workspace is shown.
  app_core::DesktopConfig config;
};

// The handlers fill both from string literals, which outlive any reply made from them; keep to
// literals here, since a view does not own its text.
struct Refusals {
  std::string_view waiting;
  std::string_view unavailable;
};

// True only when session_id is the local session id of the meeting now recording and its live
// state is "unavailable". Another meeting's id, or no recording at all, gives false and so leads
// to the waiting text. The sign-in is read first and handed in, so the two state accesses are not
// nested.
bool recording_without_live_transcript(app_core::AppState& state, std::string_view session_id) {
  const bool signed_in = state.config.with([](const app_core::DesktopConfig& c) { return app_core::config_has_auth(c); });
  return state.runtime_state.with([&](const RuntimeState& rs) {
    return rs.active_meeting && rs.active_meeting->meta.session_id == session_id &&
           app_core::live_session_state(*rs.active_meeting, signed_in) == "unavailable";
  });
}

// Three gates in order: the id must resolve, be usable, and belong to an owner this sign-in may
// act for. The first two refuse with their own reply before ownership is looked at, so the 409 is
// given only for a usable cloud id.
Resolved resolve(app_core::AppState& state, const LocalRequest& request, Refusals texts) {
  Resolved r;
  r.config = state.config.copy();
  const std::string path_id = request_path_id(request);
  r.id = meeting_flow::resolve_meeting_id(state, path_id);
  if (!r.id) {
    // Both cases answer 400 and differ only in the text. A recording "mtg_1" whose live state is
    // "unavailable" gets the unavailable text; "mtg_2", which is not recording, gets the waiting
    // one.
    r.refusal = json_error_static(400, recording_without_live_transcript(state, path_id) ? texts.unavailable : texts.waiting);
  } else if (auto refusal = refuse_unusable_id(*r.id)) {
    // Cleared because the handlers go on whenever id holds a value: left in place, the request
    // would be sent in spite of the refusal.
    r.id.reset();
    r.refusal = std::move(refusal);
  } else if (!meeting_flow::cloud_id_may_go(state, *r.id, r.config)) {
    r.id.reset();
    r.refusal = json_error_static(409, transcripts::kOtherOwnersMeetingOpen);
  }
  return r;
}

// No value and a value of spaces only both come out as an empty string. For a question that means
// a refusal, for an organisation it means private.
std::string trimmed_text(const Json& body, std::string_view key) {
  const auto value = body_text(body, key);
  return value ? std::string(text::trim(*value)) : std::string();
}

// Only builds the request. Ultimate adds the authorisation itself; the other actions hand the
// request to call_cloud_json together with the same configuration.
api_client::CloudRequest post(const app_core::DesktopConfig& config, std::string_view path, const Json& body) {
  return api_client::json_request("POST", api_client::cloud_url(config, path), body);
}

}  // namespace

// The language key is left out, not sent empty, when chosen_language gives nothing: id "t1" then
// yields mode "ultimate", stream false and transcriptId "t1". Both Ultimate endpoints get this
// same body.
Json ultimate_request_body(std::string_view transcript_id, std::string_view dictation_language) {
  Json body = {{"mode", "ultimate"}, {"stream", false}, {"transcriptId", std::string(transcript_id)}};
  if (auto language = app_core::chosen_language(dictation_language)) body["language"] = std::move(*language);
  return body;
}

// The meeting is named by the URL, so the body is an empty object. The summary is not kept in the
// runtime state, hence nothing is published.
boost::asio::awaitable<HttpResponse> handle_transcript_insights(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request, false)) co_return HttpResponse::empty(403);
  Resolved target = resolve(*state, request,
                            {"Speak for a few seconds first so live transcript turns are synced before generating a "
                             "summary.",
                             "The live transcript is unavailable for this meeting: its summary can be generated once "
                             "its transcript is ready, after the meeting."});
  if (!target.id) co_return std::move(*target.refusal);

  // Taken from target, not read again from the state: a fresh copy could hold another sign-in or
  // workspace than the one the ownership check was made with.
  const app_core::DesktopConfig config = target.config;
  api_client::CloudRequest req = post(config, api_client::endpoints::transcript_insights(*target.id), Json::object());
  auto outcome = co_await call_cloud_json(state, config, std::move(req), "Failed generating summary");
  if (!outcome.value) co_return json_error(502, std::move(outcome.error));
  co_return HttpResponse::json(200, member_or_whole(std::move(*outcome.value), "insights"));
}

boost::asio::awaitable<HttpResponse> handle_transcript_ask(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request, false)) co_return HttpResponse::empty(403);
  // Checked before the meeting is resolved, so a blank question gets its own 400 whatever state
  // the meeting is in.
  const std::string question = trimmed_text(request_json(request), "question");
  if (question.empty()) co_return json_error_static(400, "Enter a question for Tovren.");
  Resolved target = resolve(*state, request,
                            {"Waiting for the first live transcript segment before answering questions.",
                             "The live transcript is unavailable for this meeting: ask once its transcript is ready, "
                             "after the meeting."});
  if (!target.id) co_return std::move(*target.refusal);

  const app_core::DesktopConfig config = target.config;
  // This endpoint is one fixed path for all meetings, so the id travels in the body.
  const Json body = {{"question", question}, {"transcriptId", *target.id}};
  api_client::CloudRequest req = post(config, api_client::endpoints::kVaultAsk, body);
  auto outcome = co_await call_cloud_json(state, config, std::move(req), "Failed asking Tovren AI");
  if (!outcome.value) co_return json_error(502, std::move(outcome.error));
  co_return HttpResponse::json(200, *outcome.value);
}

boost::asio::awaitable<HttpResponse> handle_transcript_share(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request, false)) co_return HttpResponse::empty(403);
  Resolved target = resolve(*state, request,
                            {"Live cloud session is still initializing; try copying the link in a moment.",
                             "The live transcript is unavailable for this meeting: its link can be copied once it is "
                             "uploaded, after the meeting."});
  if (!target.id) co_return std::move(*target.refusal);

  const app_core::DesktopConfig config = target.config;
  api_client::CloudRequest req = post(config, api_client::endpoints::transcript_share(*target.id), Json::object());
  auto outcome = co_await call_cloud_json(state, config, std::move(req), "Failed creating share link");
  if (!outcome.value) co_return json_error(502, std::move(outcome.error));

  const Json& reply = *outcome.value;
  if (reply.is_object()) {
    const auto url = reply.find("shareUrl");
    // Null without a platform or without a clipboard; the link is then not copied, and the reply
    // still carries it.
    auto clipboard = state->platform ? state->platform->input.clipboard : nullptr;
    if (url != reply.end() && url->is_string() && clipboard) {
      // The clipboard may wait on its owner: that wait belongs on the blocking pool. A failed write only
      // means the user copies the link from the page.
      // The task captures only pointers to what this frame keeps alive until it resumes: g++ 12 may
      // destroy a temporary with owning members twice inside a co_await expression.
      const std::string link = url->get<std::string>();
      platform::Clipboard* target = clipboard.get();
      const std::string* text = &link;
      co_await run_blocking(state->runtime->blocking_pool(),
                            [target, text] { (void)target->set_text(*text, kClipboardDeadline); });
    }
  }
  co_return HttpResponse::json(200, reply);
}

namespace {

// The workspace an organisation id names, as the cloud is asked for it: none, blank and "personal" are the
// personal one.
std::string workspace_key(const std::optional<std::string>& org) {
  if (!org) return std::string();
  const std::string_view trimmed = text::trim(*org);
  // Only the comparison ignores case. " Personal " becomes the empty key, while "Team1" and
  // "team1" stay two different workspaces.
  if (text::ascii_lower(trimmed) == "personal") return std::string();
  return std::string(trimmed);
}

}  // namespace

boost::asio::awaitable<HttpResponse> handle_transcript_share_to_org(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request, false)) co_return HttpResponse::empty(403);
  Resolved target = resolve(*state, request,
                            {"Live cloud session is still initializing; try changing access in a moment.",
                             "The live transcript is unavailable for this meeting: its access can be changed once it "
                             "is uploaded, after the meeting."});
  if (!target.id) co_return std::move(*target.refusal);

  // The empty organisation makes the meeting private.
  const Json body = {{"orgId", trimmed_text(request_json(request), "orgId")}};
  const app_core::DesktopConfig config = target.config;
  api_client::CloudRequest req = post(config, api_client::endpoints::transcript_share_to_org(*target.id), body);
  auto outcome = co_await call_cloud_json(state, config, std::move(req), "Failed updating meeting access");
  if (!outcome.value) co_return json_error(502, std::move(outcome.error));

  const Json& reply = *outcome.value;
  if (reply.is_object()) {
    // Without a "transcript" member the runtime state stays as it was, and the reply is still a
    // success.
    const auto record = reply.find("transcript");
    if (record != reply.end()) {
      const std::string& rid = *target.id;
      // The list held is the active workspace's: a meeting moved to another one (a personal meeting shared
      // to a team, a team's meeting made private) leaves it, as the next load of the list would show.
      const bool moved_out = workspace_key(config.active_org_id) != workspace_key(body["orgId"].get<std::string>());
      state->runtime_state.with([&](RuntimeState& rs) {
        if (rs.live_transcript && app_core::match_json_id(*rs.live_transcript, rid)) rs.live_transcript = *record;
        // With "t1" active and an empty orgId the keys are "t1" and "", so the meeting is dropped
        // from the list. With no active organisation and orgId "personal" both keys are empty, so
        // its entry is updated or added.
        if (moved_out) {
          std::erase_if(rs.workspace.transcripts, [&](const Json& t) { return app_core::match_json_id(t, rid); });
        } else {
          app_core::upsert_json_by_id(rs.workspace.transcripts, *record);
        }
      });
    }
  }
  app_core::publish_state(*state);
  co_return HttpResponse::json(200, reply);
}

boost::asio::awaitable<HttpResponse> handle_transcript_upgrade_ultimate(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request, false)) co_return HttpResponse::empty(403);
  constexpr std::string_view kFinishFirst = "Finish the live recording before running Ultimate Mode reconciliation.";
  Resolved target = resolve(*state, request, {kFinishFirst, kFinishFirst});
  if (!target.id) co_return std::move(*target.refusal);

  const app_core::DesktopConfig config = target.config;
  const Json body = ultimate_request_body(*target.id, config.dictation_language);
  const std::string context = "Failed upgrading transcript with Ultimate Mode";

  // The try block fills one of these two, and the reply is built after it: an empty record means
  // failure holds the reason.
  std::optional<Json> record;
  std::string failure;
  try {
    // Sent directly instead of through call_cloud_json, because the fallback needs to see the
    // status of the reply. Timeout, authorisation and reading the JSON are therefore done here by
    // hand.
    api_client::CloudRequest first = post(config, api_client::endpoints::transcript_ultimate(*target.id), body);
    first.timeout = kUltimateTimeout;
    api_client::authorize_request(first, config);
    api_client::HttpReply reply = co_await api_client::send_in_context(*state->http_clients, std::move(first), context);
    // A cloud without the meeting-specific endpoint takes the same request on the general one.
    if (reply.status == 404) {
      // Built anew because the first request was moved into its send; timeout and authorisation
      // have to be set again.
      api_client::CloudRequest second = post(config, api_client::endpoints::kTranscribe, body);
      second.timeout = kUltimateTimeout;
      second.send_once = true;
      api_client::authorize_request(second, config);
      reply = co_await api_client::send_in_context(*state->http_clients, std::move(second), context);
    }
    // Reads whichever reply came last. Only a 404 from the first endpoint leads to the fallback;
    // any other status, and a 404 from the second, arrives here, and an exception thrown while
    // reading becomes the text of the 502.
    record = api_client::transcript_member_or_whole(api_client::read_cloud_json_in_context(reply, context));
  } catch (const std::exception& e) {
    failure = outer_message(e);
  }
  if (!record) co_return json_error(502, std::move(failure));

  // Reached only with a record in hand, so a failed run leaves the listed meeting untouched. The
  // live document is not replaced here.
  state->runtime_state.with([&](RuntimeState& rs) { app_core::upsert_json_by_id(rs.workspace.transcripts, *record); });
  app_core::publish_state(*state);
  co_return HttpResponse::json(200, *record);
}

// BodyKind::Json goes with the two handlers that call request_json; a handler that starts reading
// its body needs its kind changed here too.
void register_transcript_action_routes(ui::Router& router, const AppStatePtr& state) {
  using ui::BodyKind;
  ui::add_local_route(router, state, "handle_transcript_insights", BodyKind::Ignored, &handle_transcript_insights);
  ui::add_local_route(router, state, "handle_transcript_ask", BodyKind::Json, &handle_transcript_ask);
  ui::add_local_route(router, state, "handle_transcript_share", BodyKind::Ignored, &handle_transcript_share);
  ui::add_local_route(router, state, "handle_transcript_share_to_org", BodyKind::Json,
                      &handle_transcript_share_to_org);
  ui::add_local_route(router, state, "handle_transcript_upgrade_ultimate", BodyKind::Ignored,
                      &handle_transcript_upgrade_ultimate);
}

}  // namespace tovren::local_api
