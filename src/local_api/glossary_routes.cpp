/*
 * Changes the glossary in the cloud first and in the cached workspace second, so a refused or
 * failed request leaves the list the user sees untouched. Both handlers take one copy of the
 * configuration and use it for the request and for apply_for_account, which ties the result to the
 * account that asked. Adding reloads the whole workspace, while deleting just drops the matching
 * entry from the cache. Both publish at the end.
 */
#include "local_api/glossary_routes.h"

#include <algorithm>
#include <optional>
#include <string>

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "api_client/sign_in.h"
#include "app_core/snapshot.h"
#include "base/error.h"
#include "base/text.h"
#include "local_api/conventions.h"
#include "ui/router_table.h"

namespace tovren::local_api {

namespace {

using app_core::AppStatePtr;

// Expects `term` already trimmed by the caller; an empty one matches nothing. The result is a
// copy, so it stays usable after the state's lock is released.
std::optional<std::string> listed_term(app_core::AppState& state, const std::string& term) {
  if (term.empty()) return std::nullopt;
  const std::string wanted = text::ascii_lower(term);
  return state.runtime_state.with([&](const app_core::RuntimeState& rs) -> std::optional<std::string> {
    for (const Json& item : rs.workspace.glossary) {
      if (!item.is_object()) continue;
      auto it = item.find("term");
      if (it == item.end() || !it->is_string()) continue;
      const std::string& have = it->get_ref<const std::string&>();
      // The listed term is trimmed and lowered for the comparison but returned as stored:
      // "kubernetes" matches a listed " Kubernetes ", and the reply names the latter spelling.
      if (text::ascii_lower(text::trim(have)) == wanted) return have;
    }
    return std::nullopt;
  });
}

}  // namespace

boost::asio::awaitable<HttpResponse> handle_glossary_add(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  const auto term = body_text(request_json(request), "term");
  const std::string trimmed = term ? std::string(text::trim(*term)) : std::string();
  const app_core::DesktopConfig config = state->config.copy();
  // The vocabulary holds a term once, in one spelling of its letter case: a term that differs from a listed
  // one only in case is refused, naming the one listed.
  if (std::optional<std::string> listed = listed_term(*state, trimmed))
    co_return json_error(409, "'" + *listed + "' is already in your vocabulary.");

  std::string failure;
  // Success has its own flag because the failure text could be empty and so cannot tell the two
  // outcomes apart.
  bool added = false;
  try {
    api_client::CloudRequest req =
        api_client::json_request("POST", api_client::cloud_url(config, api_client::endpoints::kGlossary),
                                 Json{{"pronunciationOrHint", nullptr}, {"term", trimmed}});
    co_await api_client::cloud_json_call(*state->http_clients, config, std::move(req), "Failed adding glossary term");
    added = true;
  } catch (const std::exception& e) {
    failure = outer_message(e);
  }
  if (!added) co_return json_error(502, std::move(failure));

  // The cloud gives the new term its id: reload the workspace so the list shows it. If that fails the
  // term shows after the next successful reload.
  std::optional<app_core::WorkspaceBootstrap> fetched;
  try {
    fetched = co_await api_client::cloud_fetch_bootstrap(*state->http_clients, config);
  } catch (const std::exception&) {
    fetched.reset();
  }
  if (fetched) {
    // The sign-in may have changed while the requests were under way, so the workspace is stored
    // through the account check and not directly. The callback moves `fetched` out, so it must not
    // be read afterwards.
    app_core::apply_for_account(*state, config, [&](app_core::RuntimeState& rs) {
      app_core::store_loaded_workspace(rs, std::move(*fetched));
    });
  }
  // Runs even when the reload failed: the term was added, and the reply is still a success.
  app_core::publish_state(*state);
  co_return json_ok();
}

boost::asio::awaitable<HttpResponse> handle_glossary_delete(AppStatePtr state, LocalRequest& request) {
  if (!token_ok(*state, request)) co_return HttpResponse::empty(403);
  const std::string id = request.path_params.empty() ? std::string() : request.path_params.front();
  const app_core::DesktopConfig config = state->config.copy();

  api_client::CloudRequest req;
  req.method = "DELETE";
  std::string refused;
  try {
    // An empty, "." or ".." id would name another address than the one term.
    req.url = api_client::cloud_url(config, api_client::endpoints::glossary_term(id));
  } catch (const std::exception& e) {
    refused = outer_message(e);
  }
  // An address that could not be built leaves the url empty, which marks a bad id: it is answered
  // 400 and nothing is sent, unlike the 502 for trouble with the cloud.
  if (req.url.empty()) co_return json_error(400, std::move(refused));

  std::string failure;
  std::optional<api_client::HttpReply> reply;
  try {
    // Inside the try, so a failure to attach the credential is answered like a failed send,
    // through the empty `reply`.
    api_client::authorize_request(req, config);
    reply = co_await state->http_clients->send(std::move(req));
  } catch (const std::exception& e) {
    // No context sentence here: a transport failure shows the HTTP client's own description.
    failure = outer_message(e);
  }
  if (!reply) co_return json_error(502, std::move(failure));
  if (!reply->success()) {
    // When reading the reply's body failed, its text is not used and the message is made from the
    // status with an empty body.
    const std::string body = reply->body_error ? std::string() : api_client::reply_text(*reply);
    co_return json_error(502, api_client::cloud_error_text(reply->status, body));
  }

  app_core::apply_for_account(*state, config, [&](app_core::RuntimeState& rs) {
    // Reached only after the cloud confirmed the removal. An id that matches no cached entry
    // erases nothing, which is no error.
    std::erase_if(rs.workspace.glossary, [&](const Json& item) { return app_core::match_json_id(item, id); });
  });
  app_core::publish_state(*state);
  co_return json_ok();
}

void register_glossary_routes(ui::Router& router, const AppStatePtr& state) {
  using ui::BodyKind;
  ui::add_local_route(router, state, "handle_glossary_add", BodyKind::Json, &handle_glossary_add);
  // The id comes from the path, so a body is not needed here.
  ui::add_local_route(router, state, "handle_glossary_delete", BodyKind::Ignored, &handle_glossary_delete);
}

}  // namespace tovren::local_api
