#pragma once
// The local server's request and response records and its router. This header stays free of the HTTP
// library so that route handler files compile quickly; the server itself lives in local_server.cpp.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <atomic>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/error.h"
#include "base/json.h"

namespace tovren::ui {

// Header fields in arrival order; names compare without regard to ASCII letter case.
class HttpHeaders {
 public:
  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  void add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body the handler reads itself, piece by piece as it arrives (BodyKind::Stream).
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The next piece (never empty), or nullopt at the end of the body. Throws BodyTooLarge past the route's
  // limit and Error when the connection broke off.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

class BodyTooLarge : public Error {
 public:
  using Error::Error;
};

// Whether the client of a request is still there once its whole body is in. When it goes away
// while the handler runs, `gone` is set and `on_leave` is emitted (terminal) on the handler's strand, so
// that work bound to its slot is cancelled.
struct ClientWatch {
  std::atomic<bool> gone{false};
  boost::asio::cancellation_signal on_leave;
};

struct LocalRequest {
  std::string method;       // "GET", "POST", ... ("HEAD" is served by the GET route)
  std::string target;       // raw request target, as received
  std::string path;         // percent-decoded path (for display; routing uses the raw segments)
  std::vector<std::string> path_params;  // the {id} segments, each percent-decoded on its own
  std::vector<std::pair<std::string, std::string>> query;  // form-decoded pairs, in order
  HttpHeaders headers;
  std::string body;                      // the raw body (routes that read it themselves leave it empty)
  std::optional<Json> json;              // set on routes that read a JSON body
  std::shared_ptr<RequestBody> body_stream;  // set on routes that read their body themselves
  std::shared_ptr<ClientWatch> client;       // set with body_stream, and on routes that watch their client

  // The first value of a query key.
  std::optional<std::string_view> query_value(std::string_view key) const;
};

// Whether a Content-Type value names JSON: "application/json" or "application/<something>+json", parameters
// and letter case aside.
bool is_json_media_type(std::string_view content_type);

// A body produced piece by piece after the headers are sent (event streams, files). next() returns the
// next piece, or nullopt at the end; throwing means the body broke off, and the reply then ends in a way
// the client cannot take for a whole one. A failed write ends the stream.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
  // Known total size (sent as Content-Length); without one the body is sent in chunks (to an HTTP/1.0
  // client, which reads no chunks, it is ended by closing the connection).
  virtual std::optional<std::uint64_t> content_length() const { return std::nullopt; }
  // A stream with no end of its own (the event stream) is sent until the connection closes: there is no
  // whole body that a cut could shorten.
  virtual bool until_close() const { return false; }
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  std::shared_ptr<ResponseStream> stream;  // when set, `body` is ignored

  static HttpResponse empty(int status);
  static HttpResponse json(int status, const Json& value);
  static HttpResponse text(int status, std::string content_type, std::string body);
};

// What the server reads from a request before the route's handler runs.
enum class BodyKind {
  Ignored,  // any body is read (within the limit) and dropped
  Json,     // JSON content type (else 415), valid JSON (else 400), within the limit (else 413)
  Stream,   // left on the connection for the handler to read (LocalRequest::body_stream)
};

enum class QueryKind {
  None,          // the query is not examined
  LocalApi,      // keys token, format, q, starred
  AuthCallback,  // keys token, nonce, orgId, error
  PageToken,     // key token
};

inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kUploadBodyLimit = 512ull * 1024 * 1024;

// The 413 reply's text, naming the route's limit ("Request body is too large (the limit is 512 MB)").
std::string body_too_large_text(std::size_t limit);

using RouteHandler = std::function<boost::asio::awaitable<HttpResponse>(LocalRequest&)>;

struct RouteOptions {
  BodyKind body = BodyKind::Ignored;
  QueryKind query = QueryKind::None;
  std::size_t body_limit = kDefaultBodyLimit;
  // The handler waits on work for its client (a cloud file passed on): LocalRequest::client tells it
  // when the client has gone, so that the work ends with it.
  bool watch_client = false;
  // No per-run token guards the route: the server serves it only to connections from processes of the
  // user the program runs as (others get a bare 403).
  bool own_user_only = false;
};

class Router {
 public:
  struct Route {
    std::string method;
    std::string pattern;  // "/local-api/spool/{id}/audio"
    std::vector<std::string> segments;
    RouteHandler handler;
    RouteOptions options;
  };

  // Throws Error when the same method and pattern are registered twice.
  void add(std::string method, std::string pattern, RouteHandler handler, RouteOptions options = {});

  struct Match {
    const Route* route = nullptr;  // set on a match
    int status = 404;              // 404 no such path, 405 path known for another method
    std::vector<std::string> raw_params;  // still percent-encoded
  };
  // Matches the raw (not yet decoded) path, so that an encoded "/" stays inside its segment.
  Match match(std::string_view method, std::string_view raw_path) const;

  const std::vector<Route>& routes() const { return routes_; }
  // Puts the routes in the order of `rank` (smaller first; equal ranks keep their order).
  void reorder(const std::function<std::size_t(const Route&)>& rank);

 private:
  std::vector<Route> routes_;
};

// Percent-decoding of one path segment ("+" stays "+"). Returns nullopt on a malformed escape.
std::optional<std::string> percent_decode(std::string_view s);
// Form decoding of a query string ("+" is a blank). Returns nullopt on a malformed escape.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_form_query(std::string_view query);

}  // namespace tovren::ui
