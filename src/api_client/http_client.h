#pragma once
// The one HTTPS client of the program. Every cloud call goes through it, so all cloud traffic shares one
// connection cache, one set of default headers and one set of time-outs. Transfers run on a libcurl multi
// handle driven by a thread of its own; a request is an awaitable that completes on the caller's executor
// and can be cancelled through the awaiting coroutine's cancellation slot (the transfer is then removed).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace tovren::api_client {

struct HttpHeader {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body; a part with a file name is a file part.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct CloudRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // Not empty: the body is this multipart form and `body` is ignored.
  std::vector<MultipartPart> multipart;
  // Replaces the client's total time-out for this request only.
  std::optional<std::chrono::milliseconds> timeout;
  // For a request that creates something in the cloud: it goes out on a connection of its own. On a
  // pooled connection that turns out dead before any reply byte the library silently sends the request
  // again, so a server that did the work and then lost the connection would do it twice.
  bool send_once = false;
  // Set with the credential (authorize_request), and by the sign-ins for the account they would replace:
  // the account generation of the work this request belongs to. The client refuses to send it, and
  // abandons it in flight, once the account has changed since.
  std::optional<std::uint64_t> account_generation;

  // Replaces every header of that name (ASCII case ignored).
  void set_header(std::string name, std::string value);
  void remove_header(std::string_view name);
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  // The bytes as they arrived, once any content coding (gzip, deflate) is undone; not decoded from their
  // character set (reply_text gives the text).
  std::string body;
  // Set when the status arrived but the body could not be read whole (cut short, time-out while reading).
  std::optional<std::string> body_error;
  // The address that finally answered (after redirects).
  std::string url;

  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

inline constexpr std::string_view kSignInFirst = "Sign in to Tovren Desktop first";

// No credential for the call, or the account the call's work started for has signed out (or its server
// was given up) since: nothing is sent. "Sign in to Tovren Desktop first".
class AuthError : public Error {
 public:
  AuthError();
};

// The request could not be sent or no reply arrived (connection, TLS, time-out, invalid header value,
// refused redirect). The message is the HTTP library's own description.
class TransportError : public Error {
 public:
  using Error::Error;
  TransportError(std::string message, std::string user_cause) : Error(std::move(message)), user_cause_(std::move(user_cause)) {}
  // A short cause the user can act on (the server's certificate was refused, and why); empty when the
  // call's context sentence says enough.
  const std::string& user_cause() const noexcept { return user_cause_; }

 private:
  std::string user_cause_;
};

// The body of a streamed reply, read piece by piece as the reader asks for it. While the reader does not
// ask, the transfer pauses once about a megabyte is waiting, so a slow reader holds little memory. The
// request's total time-out bounds the wait for the reply's head only: the body then lasts as long as the
// reader takes, and ends early only when the cloud falls short while the transfer is free to run: no byte
// for the idle limit, or less than the floor on progress (time paused for the reader counts for neither).
// Dropping the last reference abandons the transfer; cancelling a next() (its cancellation slot) ends that
// wait at once with operation_aborted.
class ReplyBody {
 public:
  virtual ~ReplyBody() = default;
  // The next piece (never empty), or nullopt at the end of the body. Throws TransportError when the body
  // broke off (cut short, time-out); the message is the HTTP library's own description.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

struct StreamedReply {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  std::string url;
  std::shared_ptr<ReplyBody> body;  // always set

  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

struct HttpClientSettings {
  std::vector<HttpHeader> default_headers;
  std::optional<std::string> user_agent;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::seconds> tcp_keepalive;
  std::optional<std::chrono::seconds> pool_idle;
  // A streamed reply from which no byte came for this long while its reader asked for more (a stalled
  // cloud) ends as a transport error.
  std::optional<std::chrono::seconds> stream_idle_timeout;
  // A floor on a streamed reply's progress: over every `window` of the time the transfer is free to run,
  // the cloud must send at least `bytes_per_second` on average, or the reply ends as a transport error. A
  // cloud that trickles a byte now and then passes the idle limit for good; this ends it.
  struct StreamFloor {
    std::size_t bytes_per_second = 0;
    std::chrono::milliseconds window{0};
  };
  std::optional<StreamFloor> stream_floor;
  unsigned max_redirects = 10;
  // PEM certificates trusted in place of the system's roots (tests give their own root); none: the system's.
  std::optional<std::string> trusted_roots_pem;
  // The account generation now (the shared state's); none: requests are never refused for their account.
  std::shared_ptr<const std::atomic<std::uint64_t>> account_generation;
  // The cloud answered 401 to a request that carried a bearer credential (authorize_request): told the
  // account generation the request was stamped with and the credential it sent, before the sender gets
  // the reply. Whether that is the stored sign-in, and what follows, is the listener's to judge. Called on
  // the sender's executor; it must not block. Empty: nobody is told.
  std::function<void(std::uint64_t generation, const std::string& credential)> credential_refused;
};

// The program's settings: "X-Tovren-Client: desktop", the program's User-Agent, 10 s connect, 240 s total,
// 30 s keep-alive, 90 s pool idle, 30 s without a byte or less than 1 KiB a second over 30 s ends a streamed
// reply.
HttpClientSettings default_http_settings();
std::string user_agent_text();

class HttpClients {
 public:
  // Throws Error when the transfer thread or the multi handle cannot be set up.
  explicit HttpClients(HttpClientSettings settings);
  ~HttpClients();
  HttpClients(const HttpClients&) = default;
  HttpClients& operator=(const HttpClients&) = default;

  // Sends the request with the default headers (a header of the request replaces a default of the same
  // name). Throws TransportError when no reply arrived; any status is a reply. Cancellation of the awaiting
  // coroutine removes the transfer and ends the await with boost::system::system_error(operation_aborted).
  boost::asio::awaitable<HttpReply> send(CloudRequest request) const;
  // As send, but completes once the final reply's head is in; the body follows through the reply's
  // ReplyBody. Throws TransportError when no reply head arrived.
  boost::asio::awaitable<StreamedReply> send_streamed(CloudRequest request) const;

  const HttpClientSettings& settings() const;

  // The account generation has been raised: transfers of requests stamped with an older one end at once
  // with AuthError (they would otherwise be noticed within a second).
  void abandon_stale_transfers() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Never fails: when the configured client cannot be built, a client with the library's defaults is used.
std::shared_ptr<HttpClients> build_http_clients();
std::shared_ptr<HttpClients> build_http_clients(HttpClientSettings settings);

}  // namespace tovren::api_client
