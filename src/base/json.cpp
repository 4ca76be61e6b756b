#include "base/json.h"

#include <set>
#include <vector>

#include "base/text.h"

namespace tovren {

namespace {
struct DuplicateKey {};
struct TooDeep {};
}  // namespace

Json parse_json_strict(std::string_view text, std::size_t max_depth) {
  if (!text::is_valid_utf8(text)) throw JsonFormatError("JSON text is not valid UTF-8");
  std::vector<std::set<std::string>> keys;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (static_cast<std::size_t>(depth) >= max_depth) throw TooDeep{};
        if (event == Json::parse_event_t::object_start) keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) throw DuplicateKey{};
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const DuplicateKey&) {
    throw JsonFormatError("JSON object repeats a member name");
  } catch (const TooDeep&) {
    throw JsonFormatError("JSON nesting is too deep");
  } catch (const Json::exception& e) {
    throw JsonFormatError(e.what());
  }
}

std::optional<Json> try_parse_json_strict(std::string_view text, std::size_t max_depth) {
  try {
    return parse_json_strict(text, max_depth);
  } catch (const JsonFormatError&) {
    return std::nullopt;
  }
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

namespace json_read {

namespace {
[[noreturn]] void wrong(std::string_view key, std::string_view want) {
  throw JsonFormatError("member \"" + std::string(key) + "\" must be " + std::string(want));
}
}  // namespace

const Json& require_object(const Json& v, std::string_view what) {
  if (!v.is_object()) throw JsonFormatError(std::string(what) + " must be a JSON object");
  return v;
}

const Json* find(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string req_string(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) throw JsonFormatError("missing member \"" + std::string(key) + "\"");
  if (!v->is_string()) wrong(key, "a string");
  return v->get<std::string>();
}

std::optional<std::string> opt_string(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong(key, "a string or null");
  return v->get<std::string>();
}

std::string string_or(const Json& obj, std::string_view key, std::string fallback) {
  const Json* v = find(obj, key);
  if (!v) return fallback;
  if (!v->is_string()) wrong(key, "a string");
  return v->get<std::string>();
}

bool bool_or(const Json& obj, std::string_view key, bool fallback) {
  const Json* v = find(obj, key);
  if (!v) return fallback;
  if (!v->is_boolean()) wrong(key, "true or false");
  return v->get<bool>();
}

static std::uint64_t as_uint(const Json& v, std::string_view key, std::uint64_t max) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    wrong(key, "a non-negative whole number");
  }
  if (n > max) wrong(key, "a smaller number");
  return n;
}

std::uint64_t req_uint(const Json& obj, std::string_view key, std::uint64_t max) {
  const Json* v = find(obj, key);
  if (!v) throw JsonFormatError("missing member \"" + std::string(key) + "\"");
  return as_uint(*v, key, max);
}

std::uint64_t uint_or(const Json& obj, std::string_view key, std::uint64_t fallback, std::uint64_t max) {
  const Json* v = find(obj, key);
  if (!v) return fallback;
  return as_uint(*v, key, max);
}

double req_number(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) throw JsonFormatError("missing member \"" + std::string(key) + "\"");
  if (!v->is_number()) wrong(key, "a number");
  return v->get<double>();
}

}  // namespace json_read
}  // namespace tovren
