/*
 * Prepares requests to the cloud and turns its replies into JSON or into exceptions with a
 * readable sentence. A typical call builds a request with json_request and passes it to
 * cloud_json_call, which adds the credential and organisation headers, sends it and reads the
 * reply. Failures keep two kinds apart: TransportError when no whole reply came back, which gets
 * the caller's context added, and CloudError when the server did answer. Nothing is shared between
 * calls; the configuration and the client are passed in each time.
 */
#include "api_client/cloud.h"

#include <algorithm>
#include <initializer_list>

#include "base/error_text.h"
#include "base/text.h"

namespace tovren::api_client {

// Gives one of two headers, so a request names an organisation or says outright that it has none.
// The id is trimmed, and "personal" in any letter case counts as none: " org_1 " sends
// X-Tovren-Org-Id: org_1, while "Personal", blank or unset sends X-Tovren-Skip-Org: 1.
HttpHeader organisation_header(const app_core::DesktopConfig& config) {
  std::string_view org = config.active_org_id ? text::trim(*config.active_org_id) : std::string_view{};
  if (!org.empty() && text::ascii_lower(org) != "personal") return {"X-Tovren-Org-Id", std::string(org)};
  return {"X-Tovren-Skip-Org", "1"};
}

// Throws before changing the request when the configuration holds no credential.
void authorize_request(CloudRequest& request, const app_core::DesktopConfig& config) {
  auto credential = app_core::config_auth_token(config);
  if (!credential) throw AuthError();
  request.set_header("Authorization", "Bearer " + std::string(*credential));
  request.account_generation = config.account_generation;
  // Both headers go first, so a request that was authorized before under another organisation
  // cannot end up carrying the two at once.
  request.remove_header("X-Tovren-Org-Id");
  request.remove_header("X-Tovren-Skip-Org");
  auto org = organisation_header(config);
  request.set_header(org.name, org.value);
}

// Leaves RFC 3986's unreserved characters as they are and writes other bytes as % and two hex
// digits: "a/b é" in UTF-8 becomes "a%2Fb%20%C3%A9". The loop variable is unsigned because a
// negative char would index outside the hex table.
std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Dots are unreserved and would pass through the encoding unchanged, and a "." or ".." segment is
// resolved away in a URL, so the request would reach another address. An empty id would drop the
// segment altogether.
std::string encode_path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") throw Error("Invalid identifier for a cloud address");
  return percent_encode(id);
}

// The path is joined as it stands, so identifiers in it must be encoded beforehand.
std::string cloud_url(const app_core::DesktopConfig& config, std::string_view path) {
  return app_core::config_api_base_url(config) + std::string(path);
}

namespace {

// Returns the charset in lower case without quotes or later parameters, or an empty string if none
// is declared: text/html; Charset="UTF-8"; x=1 gives utf-8.
std::string declared_charset(const HttpReply& reply) {
  auto ct = reply.header("Content-Type");
  if (!ct) return {};
  std::string lower = text::ascii_lower(*ct);
  auto pos = lower.find("charset=");
  if (pos == std::string::npos) return {};
  std::string cs = lower.substr(pos + 8);
  auto end = cs.find(';');
  if (end != std::string::npos) cs.resize(end);
  cs = std::string(text::trim(cs));
  // The length check keeps a lone quote from being taken for a pair.
  if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
  return cs;
}

}  // namespace

std::string reply_text(const HttpReply& reply) {
  const std::string cs = declared_charset(reply);
  std::string out;
  out.reserve(reply.body.size());
  if (cs == "iso-8859-1" || cs == "latin1" || cs == "latin-1" || cs == "us-ascii" || cs == "ascii") {
    // A Latin-1 byte has the same value as its code point, so each can be appended directly: E9
    // becomes the two UTF-8 bytes of é.
    for (unsigned char c : reply.body) text::append_utf8(out, c);
    return out;
  }
  // Other declared charsets are not looked at; the bytes decide. A valid body is returned
  // unchanged, and the rest is decoded piece by piece, with next_scalar moving i forward.
  if (text::is_valid_utf8(reply.body)) return reply.body;
  std::size_t i = 0;
  while (i < reply.body.size()) text::append_utf8(out, text::next_scalar(reply.body, i));
  return out;
}

namespace {

std::string http_status_text(std::uint16_t status) {
  return "Cloud server error (HTTP " + std::to_string(status) + ")";
}

}  // namespace

// Looks for a sentence in this order: "error" as a string, "error.message", the top-level
// "message", the body itself, and last the plain status sentence.
// {"error":{"code":1},"message":"Full"} gives "Full", because the error object has no message of
// its own. HTML is not shown, whether it is the body or the message inside it.
std::string cloud_error_text(std::uint16_t status, std::string_view body) {
  std::string_view trimmed = text::trim(body);
  if (!trimmed.empty()) {
    if (auto v = parse_json_reply(trimmed); v && v->is_object()) {
      // Points into the parsed value, so it may be used no longer than v lives.
      const std::string* picked = nullptr;
      auto err = v->find("error");
      if (err != v->end() && err->is_string()) {
        picked = err->get_ptr<const std::string*>();
      } else if (err != v->end() && err->is_object()) {
        auto m = err->find("message");
        if (m != err->end() && m->is_string()) picked = m->get_ptr<const std::string*>();
      }
      if (!picked) {
        auto m = v->find("message");
        if (m != v->end() && m->is_string()) picked = m->get_ptr<const std::string*>();
      }
      if (picked && !text::is_blank(*picked)) {
        std::string_view msg = text::trim(*picked);
        if (looks_like_html(msg)) return http_status_text(status);
        return text::collapse_whitespace(msg);
      }
    }
    if (!looks_like_html(trimmed)) return collapse_and_cut(trimmed);
  }
  return http_status_text(status);
}

// The order of the groups decides, as the words overlap: "Connection timed out" and "Connection
// reset by peer" both contain "connect" and would be reported as unreachable if that group came
// first.
std::string transport_failure_reason(std::string_view library_text) {
  const std::string t = text::ascii_lower(library_text);
  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return t.find(w) != std::string::npos; });
  };
  // The client's own limits and the library's time-outs: the cloud was reached but kept the answer.
  if (has({"timed out", "timeout", "no reply from the server within", "sent nothing for", "bytes a second"}))
    return "Tovren Cloud did not answer in time";
  if (has({"transfer closed", "bytes remaining", "recv failure", "send failure", "reset", "connection died",
           "empty reply", "partial", "end of file", "eof", "broke off", "cut short"}))
    return "the connection was cut";
  if (has({"resolve", "connect", "refused", "unreachable", "network"})) return "Tovren Cloud could not be reached";
  return "the connection to Tovren Cloud failed";
}

// Action "Upload failed" with the library text "Connection reset by peer" reads "Upload failed:
// the connection was cut. Try again."
std::string transport_failure_text(std::string_view action, std::string_view library_text) {
  return std::string(action) + ": " + transport_failure_reason(library_text) + ". Try again.";
}

// A failed status wins over a lost body: the status is known, so a CloudError is thrown, with an
// empty text in place of the body that makes it fall back to the status sentence.
Json read_cloud_json(const HttpReply& reply) {
  if (!reply.success()) {
    std::string body = reply.body_error ? std::string() : reply_text(reply);
    throw CloudError(cloud_error_text(reply.status, body), reply.status);
  }
  // A successful status whose body was lost on the way is not a success: the caller cannot know what the
  // server did, so it is reported like a reply that never came.
  if (reply.body_error) throw TransportError(*reply.body_error);
  std::string body = reply_text(reply);
  // A success without content becomes an object, so callers need no special case for an empty
  // reply.
  if (text::is_blank(body)) return Json{{"ok", true}};
  // A reply nested deeper than any reply of the service is refused here, before a value is built: copying
  // or writing out such a value again would run out of stack.
  std::optional<Json> v = parse_json_reply(body);
  if (!v) throw CloudError("Unexpected server response format", reply.status);
  return std::move(*v);
}

// The parameters are taken by value because the coroutine is suspended while the request runs, and
// references could outlive what they point to.
boost::asio::awaitable<HttpReply> send_in_context(HttpClients client, CloudRequest request, std::string context) {
  HttpReply reply;
  try {
    reply = co_await client.send(std::move(request));
  } catch (const TransportError& e) {
    // The context sentence alone would hide a refused certificate behind "Failed ...", which no retry mends.
    if (!e.user_cause().empty()) context += ": " + e.user_cause();
    rethrow_with_context(std::move(context));
  }
  co_return reply;
}

// Adds the context to a lost body alone; a CloudError passes through with the server's own
// sentence. No return follows the catch block, so rethrow_with_context has to leave by an
// exception.
Json read_cloud_json_in_context(const HttpReply& reply, std::string_view context) {
  try {
    return read_cloud_json(reply);
  } catch (const TransportError&) {
    rethrow_with_context(std::string(context));
  }
}

boost::asio::awaitable<Json> cloud_json_call(HttpClients client, app_core::DesktopConfig config, CloudRequest request,
                                             std::string context) {
  // Comes first, so a missing credential throws before anything is sent.
  authorize_request(request, config);
  // The context is copied here rather than moved, as reading the reply needs it again.
  HttpReply reply = co_await send_in_context(std::move(client), std::move(request), context);
  co_return read_cloud_json_in_context(reply, context);
}

// Sets no credential; cloud_json_call adds that through authorize_request.
CloudRequest json_request(std::string method, std::string url, const Json& body) {
  CloudRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = dump_compact(body);
  r.set_header("Content-Type", "application/json");
  return r;
}

}  // namespace tovren::api_client
