#pragma once
// Pieces the transcript route files share: the check of an id for a cloud address, a cloud call that
// reports its failure as the text the user sees, and the header-value rules of the file routes.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api_client/http_client.h"
#include "app_core/app_state.h"
#include "base/json.h"
#include "ui/http.h"

namespace tovren::local_api::transcripts {

// The refusal of a request about a meeting that a recording of another account made (the owner gate).
inline constexpr std::string_view kOtherOwnersMeetingOpen =
    "This meeting was recorded under another account. Sign in to that account to open it.";

// A 400 reply for an id that cannot name one meeting in a cloud address (empty, "." or ".."), else none.
std::optional<ui::HttpResponse> refuse_unusable_id(std::string_view id);

// Either the value of a cloud JSON call or the outermost message of its failure.
struct CloudOutcome {
  std::optional<Json> value;
  std::string error;
};

// Authorises, sends and reads `request` as JSON; never throws.
boost::asio::awaitable<CloudOutcome> call_cloud_json(app_core::AppStatePtr state, app_core::DesktopConfig config,
                                                     api_client::CloudRequest request, std::string context);

// A header value made only of printable ASCII (space included) and tabs.
bool readable_header_text(std::string_view value);

}  // namespace tovren::local_api::transcripts
