#pragma once
// What a request to the local server carries besides its route: the run's token, and the two query records
// the route table assigns to its routes. The router checks the token of an upload before reading its body and
// the pages check theirs, so this sits with the server rather than with the handlers.
#include <optional>
#include <string>
#include <string_view>

#include "app_core/app_state.h"
#include "ui/http.h"

namespace tovren::ui {

// True when the `x-tovren-desktop-token` header is visible ASCII and equals the run's UI token, else when a
// query token is given and equals it. Every comparison takes the same time wherever the values differ.
bool check_local_token(const app_core::AppState& state, const HttpHeaders& headers,
                       std::optional<std::string_view> query_token);

// The query of the event stream, transcript list, export, audio and spool audio routes. The server has
// already refused a query that repeats one of these keys.
struct LocalApiQuery {
  std::optional<std::string> token;
  std::optional<std::string> format;
  std::optional<std::string> q;
  std::optional<std::string> starred;
  static LocalApiQuery from(const LocalRequest& request);
};

// The query of the browser sign-in callback.
struct AuthCallbackQuery {
  std::optional<std::string> token;
  std::optional<std::string> nonce;
  std::optional<std::string> org_id;  // "orgId"
  std::optional<std::string> error;
  static AuthCallbackQuery from(const LocalRequest& request);
};

}  // namespace tovren::ui
