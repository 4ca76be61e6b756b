/*
 * Gives the handlers one way to check the token, read body members and shape replies. The body
 * readers go through `member` and then test the JSON type, so a wrong kind of value comes back as
 * absent instead of throwing.
 */
#include "local_api/conventions.h"

#include "base/error_text.h"

namespace tovren::local_api {

namespace {

// The pointer refers into `body`, so it is valid only while that value lives unchanged.
const Json* member(const Json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

}  // namespace

bool token_ok(const app_core::AppState& state, const LocalRequest& request, bool query_token_allowed) {
  // Stays empty unless the route allows it, so a token in the address of any other route is not
  // considered.
  std::optional<std::string_view> query_token;
  if (query_token_allowed) query_token = request.query_value("token");
  return check_local_token(state, request.headers, query_token);
}

HttpResponse json_error(int status, std::string message) {
  return HttpResponse::json(status, Json{{"error", summarize_error_body(message)}});
}

HttpResponse json_error_static(int status, std::string_view message) {
  return HttpResponse::json(status, Json{{"error", summarize_error_body(message)}});
}

HttpResponse json_ok(Json extra) {
  if (!extra.is_object()) extra = Json::object();
  // Written last, so an "ok" member in `extra` cannot override it.
  extra["ok"] = true;
  return HttpResponse::json(200, extra);
}

std::optional<std::string> body_text(const Json& body, std::string_view key) {
  const Json* m = member(body, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<bool> body_flag(const Json& body, std::string_view key) {
  const Json* m = member(body, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::optional<std::uint64_t> body_count(const Json& body, std::string_view key) {
  const Json* m = member(body, key);
  // nlohmann keeps "1500" as an unsigned integer, "-5" as a signed one and "1500.0" as a float.
  if (!m || !m->is_number_unsigned()) return std::nullopt;
  return m->get<std::uint64_t>();
}

// Returns a pointer into `body`, not a copy: the caller keeps the body alive while it walks the
// list.
const Json* body_list(const Json& body, std::string_view key) {
  const Json* m = member(body, key);
  return m && m->is_array() ? m : nullptr;
}

std::string request_path_id(const LocalRequest& request) {
  return request.path_params.empty() ? std::string() : request.path_params.front();
}

const Json& request_json(const LocalRequest& request) {
  // Static, so that the returned reference stays valid after the call; the body readers find no
  // members in a null value.
  static const Json null_value;
  return request.json ? *request.json : null_value;
}

}  // namespace tovren::local_api
