#pragma once
// What every local API handler shares: the token check and the two query records (from the server's side),
// the error reply, the path id and the readers of JSON body members.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/app_state.h"
#include "base/json.h"
#include "ui/http.h"
#include "ui/local_request.h"

namespace tovren::local_api {

using ui::LocalRequest;
using ui::HttpResponse;
using ui::AuthCallbackQuery;
using ui::check_local_token;
using ui::LocalApiQuery;

// check_local_token on a request: the header, and the `token` query parameter too when the route takes it.
bool token_ok(const app_core::AppState& state, const LocalRequest& request, bool query_token_allowed = false);

// The status with {"error": summary}, the summary being the text made short and readable for the user.
HttpResponse json_error(int status, std::string message);
HttpResponse json_error_static(int status, std::string_view message);
// {"ok": true} plus the members of `extra` (an object), in byte order of their names.
HttpResponse json_ok(Json extra = Json::object());

// Body members by expected kind. A member of any other JSON type (null included) counts as absent, and a
// body that is not an object has no members.
std::optional<std::string> body_text(const Json& body, std::string_view key);
std::optional<bool> body_flag(const Json& body, std::string_view key);
// Only a number written as a non-negative integer: 1500 counts; 1500.0, -5 and "1500" do not.
std::optional<std::uint64_t> body_count(const Json& body, std::string_view key);
const Json* body_list(const Json& body, std::string_view key);

// The request's decoded {id} path segment (empty when the route has none).
std::string request_path_id(const LocalRequest& request);

// The request's JSON body (null when the route read none).
const Json& request_json(const LocalRequest& request);

}  // namespace tovren::local_api
