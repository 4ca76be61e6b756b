/*
 * Keeps the local API's routes in one table and turns its rows into router registrations. A caller
 * names its handler; add_local_route finds the row, derives the request options from it and
 * registers a wrapper on the path and on the alias, if there is one. At request time the wrapper
 * locks the weakly held state and passes it to the handler, or answers 503 once the state is gone.
 * The token rule only selects options here: comparing the token is not done in this code.
 */
#include "ui/router_table.h"

#include <algorithm>

#include "base/error.h"
#include "ui/local_request.h"

namespace tovren::ui {

namespace {

using T = TokenRule;

// The handler name is the lookup key and must stay unique, since the search stops at the first
// match. A row with the alias flag set must have a path under "/local-api/", because alias_of cuts
// that prefix off by length.
constexpr RouteSpec kRoutes[] = {
    {"GET", "/app", false, T::Query, "handle_app_page"},
    {"GET", "/banner", false, T::Query, "handle_banner_page"},
    {"GET", "/pill", false, T::Query, "handle_pill_page"},
    {"GET", "/auth/callback", false, T::Nonce, "handle_auth_callback"},
    {"GET", "/local-api/events", false, T::HeaderOrQuery, "handle_events_stream"},
    {"GET", "/local-api/state", false, T::Header, "handle_get_state"},
    {"POST", "/local-api/config", false, T::Header, "handle_config_patch"},
    {"POST", "/local-api/dismiss-banner-msg", false, T::Header, "handle_dismiss_banner_message"},
    {"POST", "/local-api/auth/browser-start", false, T::Header, "handle_auth_browser_start"},
    {"POST", "/local-api/auth/google-start", false, T::Header, "handle_auth_google_start"},
    {"POST", "/local-api/auth/email-start", false, T::Header, "handle_auth_email_start"},
    {"POST", "/local-api/auth/email-verify", false, T::Header, "handle_auth_email_verify"},
    {"POST", "/local-api/auth/password", false, T::Header, "handle_auth_password"},
    {"POST", "/local-api/auth/pair", false, T::Header, "handle_auth_pair"},
    {"POST", "/local-api/auth/apikey", false, T::Header, "handle_auth_apikey"},
    {"POST", "/local-api/auth/logout", false, T::Header, "handle_auth_logout"},
    {"POST", "/local-api/auth/link-sign-in", false, T::Header, "handle_auth_link_sign_in"},
    {"POST", "/local-api/auth/link-ignore", false, T::Header, "handle_auth_link_ignore"},
    {"POST", "/local-api/workspace/switch", false, T::Header, "handle_workspace_switch"},
    {"POST", "/local-api/workspace/refresh", false, T::Header, "handle_workspace_refresh"},
    {"POST", "/local-api/permissions/action", false, T::Header, "handle_permissions_action"},
    {"POST", "/local-api/permissions/reset-accessibility", true, T::Header, "handle_reset_accessibility"},
    {"POST", "/local-api/banner/hide", true, T::Header, "handle_banner_hide"},
    {"POST", "/local-api/banner/open-live", true, T::Header, "handle_banner_open_live"},
    {"POST", "/local-api/live/notes", true, T::Header, "handle_live_notes"},
    {"POST", "/local-api/meeting/start", false, T::Header, "handle_meeting_start"},
    {"POST", "/local-api/meeting/stop", false, T::Header, "handle_meeting_stop"},
    {"POST", "/local-api/meeting/pause", false, T::Header, "handle_meeting_pause"},
    {"POST", "/local-api/meeting/cancel", false, T::Header, "handle_meeting_cancel"},
    {"POST", "/local-api/meeting/accept-detected", false, T::Header, "handle_meeting_accept_detected"},
    {"POST", "/local-api/meeting/always-auto", false, T::Header, "handle_meeting_always_auto"},
    {"POST", "/local-api/meeting/snooze", false, T::Header, "handle_meeting_snooze"},
    {"POST", "/local-api/meeting/ignore-app", false, T::Header, "handle_meeting_ignore_app"},
    {"POST", "/local-api/meeting/banner-compact", false, T::Header, "handle_banner_compact"},
    {"POST", "/local-api/meeting/dismiss-done", false, T::Header, "handle_meeting_dismiss_done"},
    {"POST", "/local-api/meeting/cancel-upload", false, T::Header, "handle_meeting_cancel_upload"},
    {"POST", "/local-api/open-transcript", false, T::Header, "handle_open_transcript"},
    {"POST", "/local-api/pill/open-signin", false, T::Header, "handle_pill_open_signin"},
    {"POST", "/local-api/dictation/action", false, T::Header, "handle_dictation_action"},
    {"POST", "/local-api/spool/{id}/retry", false, T::Header, "handle_spool_retry"},
    {"DELETE", "/local-api/spool/{id}", false, T::Header, "handle_spool_delete"},
    {"GET", "/local-api/spool/{id}/audio", false, T::HeaderOrQuery, "handle_spool_audio"},
    {"POST", "/local-api/upload-file", false, T::Header, "handle_upload_file"},
    {"GET", "/local-api/transcripts", false, T::HeaderOrQuery, "handle_list_transcripts"},
    {"GET", "/local-api/transcripts/{id}", false, T::Header, "handle_get_transcript"},
    {"PATCH", "/local-api/transcripts/{id}", true, T::Header, "handle_patch_transcript"},
    {"DELETE", "/local-api/transcripts/{id}", false, T::Header, "handle_delete_transcript"},
    {"POST", "/local-api/transcripts/{id}/insights", false, T::Header, "handle_transcript_insights"},
    {"POST", "/local-api/transcripts/{id}/upgrade-ultimate", false, T::Header, "handle_transcript_upgrade_ultimate"},
    {"GET", "/local-api/transcripts/{id}/export", false, T::HeaderOrQuery, "handle_transcript_export"},
    {"GET", "/local-api/transcripts/{id}/audio", false, T::HeaderOrQuery, "handle_transcript_audio"},
    {"POST", "/local-api/transcripts/{id}/ask", true, T::Header, "handle_transcript_ask"},
    {"POST", "/local-api/transcripts/{id}/share-to-org", true, T::Header, "handle_transcript_share_to_org"},
    {"POST", "/local-api/transcripts/{id}/share", true, T::Header, "handle_transcript_share"},
    {"POST", "/local-api/glossary", false, T::Header, "handle_glossary_add"},
    {"DELETE", "/local-api/glossary/{id}", false, T::Header, "handle_glossary_delete"},
    {"POST", "/local-api/open-web", false, T::Header, "handle_open_web"},
};

// The state is taken by value and moved on to the handler as a strong pointer, so it cannot vanish
// under a request that has begun. The handler is only referenced and must outlive the awaitable.
boost::asio::awaitable<HttpResponse> call_with_state(app_core::AppStatePtr state, const LocalHandler& handler,
                                                     LocalRequest& req) {
  if (!state) co_return HttpResponse::empty(503);
  co_return co_await handler(std::move(state), req);
}

// Turns "/local-api/banner/hide" into "/local/banner/hide". The prefix is not compared: any other
// path would silently lose its first 11 characters.
std::string alias_of(std::string_view path) {
  constexpr std::string_view prefix = "/local-api/";
  return "/local/" + std::string(path.substr(prefix.size()));
}

// Picks which query record a route gets. Header routes get None, as their token does not come from
// the query; handle_spool_audio, marked HeaderOrQuery, gets LocalApi.
QueryKind query_kind(const RouteSpec& spec) {
  switch (spec.token) {
    case T::Query: return QueryKind::PageToken;
    case T::HeaderOrQuery: return QueryKind::LocalApi;
    case T::Nonce: return QueryKind::AuthCallback;
    case T::Header: break;
  }
  return QueryKind::None;
}

}  // namespace

// Lists the table's rows whether or not a handler has been registered for them. The PATCH row, for
// example, gives "/local/transcripts/{id}" and then "/local-api/transcripts/{id}".
std::vector<Endpoint> local_route_endpoints() {
  std::vector<Endpoint> out;
  for (const auto& r : kRoutes) {
    if (r.local_alias) out.push_back({std::string(r.method), alias_of(r.path)});
    out.push_back({std::string(r.method), std::string(r.path)});
  }
  return out;
}

void add_local_route(Router& router, const app_core::AppStatePtr& state, std::string_view handler_name,
                     BodyKind body, LocalHandler handler, bool watch_client) {
  const auto it = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                               [&](const RouteSpec& r) { return r.handler == handler_name; });
  // A misspelt handler name stops the registration with an error instead of leaving its route
  // silently unanswered.
  if (it == std::end(kRoutes)) throw Error("No route for handler " + std::string(handler_name));
  RouteOptions opt;
  opt.body = body;
  opt.query = query_kind(*it);
  opt.watch_client = watch_client;
  // Set for "/auth/callback" alone, the one Nonce row: it carries no local token, so the option
  // narrows it to connections from the user's own processes.
  opt.own_user_only = it->token == TokenRule::Nonce;
  // Compares the table's path, not the handler name, so renaming the path there must be matched
  // here or uploads fall back to the default body limit.
  if (it->path == "/local-api/upload-file") {
    opt.body_limit = kUploadBodyLimit;
  }
  // The router holds the state weakly: the state owns the runtime that runs the server, and a strong
  // hold here would keep both alive for ever once their owner lets go.
  std::weak_ptr<app_core::AppState> weak_state = state;
  // A plain lambda, not a coroutine: each call locks the state and moves the pointer into
  // call_with_state's frame. The handler stays in this closure and is passed by reference, so the
  // stored RouteHandler must live until the request is done.
  RouteHandler bound = [weak_state, handler](LocalRequest& req) -> boost::asio::awaitable<HttpResponse> {
    return call_with_state(weak_state.lock(), handler, req);
  };
  // The alias gets copies and goes first, because the last add moves both the handler and the
  // options away. Both paths thus answer with the same handler and limits.
  if (it->local_alias) router.add(std::string(it->method), alias_of(it->path), bound, opt);
  router.add(std::string(it->method), std::string(it->path), std::move(bound), std::move(opt));
}

}  // namespace tovren::ui
