#pragma once
// Shared pieces of every cloud call: the authorisation headers, cloud addresses and percent-encoding,
// reading a reply into JSON or a user message, and the error convention.
//
// Errors of a cloud call:
//  - no credential: AuthError "Sign in to Tovren Desktop first", passed on unchanged;
//  - no reply (or a successful reply whose body could not be read): Error(context sentence) with the
//    HTTP library's TransportError nested as its cause (a refused certificate adds its cause in words);
//  - a reply with a failure status: CloudError with the message taken from the reply, no context.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api_client/http_client.h"
#include "app_core/config.h"
#include "base/json.h"

namespace tovren::api_client {

// A reply that arrived but fails: its message is what the user sees.
class CloudError : public Error {
 public:
  CloudError(std::string message, std::uint16_t status) : Error(std::move(message)), status_(status) {}
  std::uint16_t status() const noexcept { return status_; }

 private:
  std::uint16_t status_;
};

// Adds "Authorization: Bearer {credential}" and exactly one of "X-Tovren-Org-Id" (the trimmed active
// organisation) or "X-Tovren-Skip-Org: 1" (none, blank, or "personal" in any case), and stamps the request
// with the configuration copy's account generation. Throws AuthError when no credential is stored; nothing
// is sent then.
void authorize_request(CloudRequest& request, const app_core::DesktopConfig& config);
// The organisation header rule alone, shared with the live socket's upgrade request.
HttpHeader organisation_header(const app_core::DesktopConfig& config);

// RFC 3986 unreserved bytes stay, every other byte of the UTF-8 text becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// An identifier for a path segment, percent-encoded. Empty, "." and ".." are refused (Error) because they
// would address a different resource than the one named.
std::string encode_path_segment(std::string_view id);
// The configured base address followed by `path` (which begins "/api/").
std::string cloud_url(const app_core::DesktopConfig& config, std::string_view path);

// The body as text in the character set the reply declares (UTF-8 when none); undecodable bytes replaced.
std::string reply_text(const HttpReply& reply);

std::string cloud_error_text(std::uint16_t status, std::string_view body);

// Why a call got no whole reply, in words the user can act on ("the connection was cut"), from the HTTP
// library's own text (which is for the log only).
std::string transport_failure_reason(std::string_view library_text);
// "{action}: {reason}. Try again." for a call that got no whole reply; `action` names what failed in the
// user's words ("The export could not be downloaded").
std::string transport_failure_text(std::string_view action, std::string_view library_text);

// 2xx: the parsed body ({"ok":true} when blank; "Unexpected server response format" when not JSON).
// Other status: CloudError from cloud_error_text (a lost body counts as empty). A successful reply whose
// body could not be read throws TransportError, for the caller to put under its context sentence.
Json read_cloud_json(const HttpReply& reply);

// Sends the request; a transport failure becomes Error(context) with the cause nested. A refused server
// certificate is named after the context: "Failed loading meeting: the server's certificate is not trusted".
boost::asio::awaitable<HttpReply> send_in_context(HttpClients client, CloudRequest request, std::string context);
// read_cloud_json with an unreadable successful body put under the context sentence.
Json read_cloud_json_in_context(const HttpReply& reply, std::string_view context);
// Builds, authorises, sends and reads one JSON call.
boost::asio::awaitable<Json> cloud_json_call(HttpClients client, app_core::DesktopConfig config, CloudRequest request,
                                             std::string context);

// A JSON body request.
CloudRequest json_request(std::string method, std::string url, const Json& body);

}  // namespace tovren::api_client
