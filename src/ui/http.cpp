/*
 * Keeps header fields, builds replies and finds the route for a request. Patterns are split into
 * segments once, when added; a request path is split by the same function and compared while still
 * percent-encoded, and the captured ids are returned encoded, for the caller to decode one by one.
 * Routes are tried in stored order and the first fit wins, so registration and reordering must be
 * finished before matches are handed out. Form queries take a separate path through the same
 * decoder, with "+" read as a blank.
 */
#include "ui/http.h"

#include <algorithm>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/error.h"
#include "base/text.h"

namespace tovren::ui {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Empty segments are kept, so "/a/" gives "a" and "" and does not match a route for "/a". A path
// without a leading "/" gives no segments. The views point into `path`, which must outlive them.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The escapes are validated before anything is decoded, so a malformed one such as "%2" gives
// nullopt and never a partly decoded string.
std::optional<std::string> decode(std::string_view s, bool plus_is_blank) {
  auto pct = boost::urls::make_pct_string_view(boost::core::string_view(s.data(), s.size()));
  if (!pct) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plus_is_blank;
  return pct->decode(opts);
}

}  // namespace

bool is_json_media_type(std::string_view content_type) {
  const std::string m = text::ascii_lower(text::trim(content_type.substr(0, content_type.find(';'))));
  if (m == "application/json") return true;
  // "application/" has 12 characters and "+json" has 5, so a size above 17 demands at least one
  // character between them: "application/+json" is refused.
  return text::starts_with(m, "application/") && text::ends_with(m, "+json") && m.size() > 17;
}

// The view points into the stored value, so changing the fields afterwards can leave it dangling.
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::set(std::string name, std::string value) {
  // The old fields go before `name` is moved from, since the comparison reads it. The replacement
  // lands at the end, not in the old field's place.
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> LocalRequest::query_value(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

HttpResponse HttpResponse::empty(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

HttpResponse HttpResponse::json(int status, const Json& value) {
  return text(status, "application/json", dump_compact(value));
}

std::string body_too_large_text(std::size_t limit) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // The largest unit that divides evenly is used, so the number is never rounded: 2097152 gives "2
  // MB", 1572864 gives "1536 KB" and 1500 gives "1500 bytes".
  std::string size = limit % kMiB == 0 ? std::to_string(limit / kMiB) + " MB"
                     : limit % 1024 == 0 ? std::to_string(limit / 1024) + " KB"
                                         : std::to_string(limit) + " bytes";
  return "Request body is too large (the limit is " + size + ")";
}

HttpResponse HttpResponse::text(int status, std::string content_type, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

void Router::add(std::string method, std::string pattern, RouteHandler handler, RouteOptions options) {
  for (const auto& r : routes_)
    if (r.method == method && r.pattern == pattern) throw Error("Route registered twice: " + method + " " + pattern);
  Route route;
  route.method = std::move(method);
  route.pattern = std::move(pattern);
  // Reads the route's own pattern because the parameter has been moved from. The segments are
  // copied into strings, so they stay valid when the route moves into the vector.
  for (auto seg : split_segments(route.pattern)) route.segments.emplace_back(seg);
  route.handler = std::move(handler);
  route.options = std::move(options);
  routes_.push_back(std::move(route));
}

Router::Match Router::match(std::string_view method, std::string_view raw_path) const {
  Match m;
  const auto segs = split_segments(raw_path);
  const std::string_view want = method == "HEAD" ? std::string_view("GET") : method;
  for (const auto& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    // Fresh for each route, so ids captured before a mismatch do not leak into the next try.
    std::vector<std::string> params;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      if (r.segments[i] == "{id}") {
        // An id is one whole, non-empty segment.
        if (segs[i].empty()) ok = false;
        else params.emplace_back(segs[i]);
      } else {
        ok = r.segments[i] == segs[i];
      }
    }
    if (!ok) continue;
    if (r.method != want) {
      // Only remembered, as a later route may have the same path with the right method. With GET
      // and POST on one path, a POST passes the GET route here and still ends with 200.
      m.status = 405;
      continue;
    }
    // Points into `routes_`: adding or reordering routes would make it stale.
    m.route = &r;
    m.status = 200;
    m.raw_params = std::move(params);
    return m;
  }
  return m;
}

// The order matters where a literal segment and "{id}" both fit a path. `rank` is called
// repeatedly during the sort and must give the same route the same number each time.
void Router::reorder(const std::function<std::size_t(const Route&)>& rank) {
  std::stable_sort(routes_.begin(), routes_.end(),
                   [&](const Route& a, const Route& b) { return rank(a) < rank(b); });
}

std::optional<std::string> percent_decode(std::string_view s) { return decode(s, false); }

std::optional<std::vector<std::pair<std::string, std::string>>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // `start` may equal the size, as with an empty query or after a final "&"; that gives an empty
  // piece, which is skipped, and the next `start` ends the loop.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      auto key = decode(piece.substr(0, eq), true);
      // Only the first "=" separates: "a=b=c" gives "a" and "b=c", while a bare "a" gets an empty
      // value.
      auto value = eq == std::string_view::npos ? std::optional<std::string>("") : decode(piece.substr(eq + 1), true);
      if (!key || !value) return std::nullopt;
      out.emplace_back(std::move(*key), std::move(*value));
    }
    start = amp + 1;
  }
  return out;
}

}  // namespace tovren::ui
