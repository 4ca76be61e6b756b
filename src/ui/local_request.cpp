/*
 * Compares a request's token with the run's and copies known query keys into typed records. The
 * records read the already decoded pairs in the request, so its query must be filled in first.
 */
#include "ui/local_request.h"

#include "base/text.h"

namespace tovren::ui {

namespace {

bool is_visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Copies the value, so the record does not depend on the request's lifetime. An absent key stays
// nullopt, distinct from a key with an empty value.
std::optional<std::string> first(const LocalRequest& r, std::string_view key) {
  if (auto v = r.query_value(key)) return std::string(*v);
  return std::nullopt;
}

}  // namespace

bool check_local_token(const app_core::AppState& state, const HttpHeaders& headers,
                       std::optional<std::string_view> query_token) {
  if (auto header = headers.get("x-tovren-desktop-token")) {
    if (is_visible_ascii(*header) && text::constant_time_equals(*header, state.ui_token)) return true;
  }
  // Also reached when the header was present but did not match, so a wrong header does not rule
  // out a correct query token.
  if (query_token) return text::constant_time_equals(*query_token, state.ui_token);
  return false;
}

LocalApiQuery LocalApiQuery::from(const LocalRequest& request) {
  return LocalApiQuery{first(request, "token"), first(request, "format"), first(request, "q"),
                       first(request, "starred")};
}

AuthCallbackQuery AuthCallbackQuery::from(const LocalRequest& request) {
  return AuthCallbackQuery{first(request, "token"), first(request, "nonce"), first(request, "orgId"),
                           first(request, "error")};
}

}  // namespace tovren::ui
