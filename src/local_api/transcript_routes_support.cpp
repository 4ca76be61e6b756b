/*
 * Turns exceptions from the cloud client into values that route handlers can return, and screens
 * header text byte by byte.
 */
#include "local_api/transcript_routes_support.h"

#include "api_client/cloud.h"
#include "base/error.h"
#include "local_api/conventions.h"

namespace tovren::local_api::transcripts {

std::optional<ui::HttpResponse> refuse_unusable_id(std::string_view id) {
  // Encoded only to see whether it throws; the result is dropped.
  try {
    (void)api_client::encode_path_segment(id);
  } catch (const std::exception& e) {
    return json_error(400, outer_message(e));
  }
  return std::nullopt;
}

boost::asio::awaitable<CloudOutcome> call_cloud_json(app_core::AppStatePtr state, app_core::DesktopConfig config,
                                                     api_client::CloudRequest request, std::string context) {
  CloudOutcome out;
  try {
    out.value = co_await api_client::cloud_json_call(*state->http_clients, std::move(config), std::move(request),
                                                     std::move(context));
  } catch (const std::exception& e) {
    // `value` stays empty here, so callers tell failure by that, not by the text.
    out.error = outer_message(e);
  }
  co_return out;
}

bool readable_header_text(std::string_view value) {
  // CR, LF and UTF-8 bytes (0x80 and up) fail; an empty value passes, so callers check emptiness
  // themselves.
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

}  // namespace tovren::local_api::transcripts
