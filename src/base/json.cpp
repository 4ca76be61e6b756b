/*
 * Reads and writes JSON on top of the library's value type. Text comes in through
 * parse_json_strict, which also refuses repeated names, or through parse_json_reply, which does
 * not; both bound the nesting depth. Compact output goes through append_compact, which hands
 * scalars to append_scalar and names to append_json_string, while indented output uses the
 * library's own dump. The json_read helpers pick typed members out of a parsed object and report a
 * wrong type as JsonFormatError.
 */
#include "base/json.h"

#include <charconv>
#include <cstdint>
#include <set>
#include <vector>

#include "base/text.h"

namespace tovren {

namespace {
// Thrown from the parser callback to stop the parse at once; being unrelated to Json::exception,
// each type gets its own handler and message.
struct DuplicateKey {};
struct TooDeep {};
}  // namespace

Json parse_json_strict(std::string_view text, std::size_t max_depth) {
  if (!text::is_valid_utf8(text)) throw JsonFormatError("JSON text is not valid UTF-8");
  // One set of names for each object now open, innermost last. Arrays add none, and the same name
  // may recur in sibling or nested objects.
  std::vector<std::set<std::string>> keys;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // The outermost container has depth 0, so a max_depth of 2 lets depths 0 and 1 through and
        // refuses a third level.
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

// Only JsonFormatError becomes an empty result; anything else, such as running out of memory,
// still reaches the caller.
std::optional<Json> try_parse_json_strict(std::string_view text, std::size_t max_depth) {
  try {
    return parse_json_strict(text, max_depth);
  } catch (const JsonFormatError&) {
    return std::nullopt;
  }
}

// Scans the raw text without building a value and stops at the first bracket past the limit:
// {"a":[1]} exceeds 1 but not 2.
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth) {
  // Brackets inside strings do not count; an escaped quote does not end a string. Up to the first syntax
  // error the parser sees the same structure, so this depth is the one the parser would build.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the second backslash of an escaped pair does not escape
        // the quote that may follow it.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned depth below zero; the parser rejects
        // such text later.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

// Measures the depth before parsing, so text nested too deeply never becomes a tree. Syntax errors
// come back from the library as a discarded value instead of an exception.
std::optional<Json> parse_json_reply(std::string_view text, std::size_t max_depth) {
  if (json_nesting_exceeds(text, max_depth)) return std::nullopt;
  std::optional<Json> v =
      Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (v->is_discarded()) return std::nullopt;
  return v;
}

// The compact writer used for every reply and event. It writes exactly what the library's serializer
// writes (same escapes, lowercase \u00xx for other control characters, non-ASCII text as it is), but
// copies plain runs of a string at once and takes the library's path only for what is rare: a string
// that is not valid UTF-8 (the library replaces the bad bytes), floating-point numbers and binary values.
void append_json_string(std::string& out, const std::string& s) {
  bool ascii = true;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (!ascii && !text::is_valid_utf8(s)) {
    out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out += '"';
  // `run` marks the first byte not copied yet. For a"b the quote at index 1 flushes a, writes its
  // escape and sets run to 2; the append after the loop adds b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s, run, s.size() - run);
  out += '"';
}

namespace {

void append_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      // The longest value of either type takes 20 characters. Unsigned values are read as unsigned
      // because those above the signed maximum would come out negative.
      char digits[24];
      const auto end = v.is_number_unsigned()
                           ? std::to_chars(digits, digits + sizeof digits, v.get<std::uint64_t>()).ptr
                           : std::to_chars(digits, digits + sizeof digits, v.get<std::int64_t>()).ptr;
      out.append(digits, end);
      return;
    }
    default:  // floating point, binary, discarded
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

}  // namespace

// Containers are walked with a stack of their own rather than by recursion: a document held by the program
// may come from elsewhere, and its depth must never decide whether the thread's stack lasts.
void append_compact(std::string& out, const Json& root) {
  if (!root.is_structured()) {
    append_scalar(out, root);
    return;
  }
  // An open container and the place to resume in it once the value it last handed out is written.
  struct Frame {
    const Json* container;
    Json::object_t::const_iterator member;  // objects: the next member
    std::size_t index;                       // arrays: the next element
    bool first;
  };
  std::vector<Frame> stack;
  stack.reserve(8);
  // `next` is the value to write now; when it is null, the top frame supplies another or closes.
  // {"a":[1]} writes the opening brace, the name and colon, then [ and 1, and closes both while
  // the stack shrinks from two frames to none.
  const Json* next = &root;
  for (;;) {
    if (next) {
      const Json& v = *next;
      next = nullptr;
      if (v.is_object()) {
        out += '{';
        stack.push_back({&v, v.get_ref<const Json::object_t&>().begin(), 0, true});
      } else if (v.is_array()) {
        out += '[';
        stack.push_back({&v, {}, 0, true});
      } else {
        append_scalar(out, v);
      }
    }
    if (stack.empty()) return;
    // Fetched anew on each pass, since a push may move the frames.
    Frame& f = stack.back();
    if (f.container->is_object()) {
      if (f.member == f.container->get_ref<const Json::object_t&>().end()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (!f.first) out += ',';
      f.first = false;
      append_json_string(out, f.member->first);
      out += ':';
      next = &f.member->second;
      ++f.member;
    } else {
      const auto& elements = f.container->get_ref<const Json::array_t&>();
      if (f.index == elements.size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (!f.first) out += ',';
      f.first = false;
      next = &elements[f.index++];
    }
  }
}

std::string dump_compact(const Json& value) {
  std::string out;
  out.reserve(256);
  append_compact(out, value);
  return out;
}

std::string dump_pretty(const OrderedJson& value) {
  // With the replace handler, invalid UTF-8 is substituted instead of making dump throw.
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

// The pointer refers into `obj` and lasts only while that member does. A value that is not an
// object also gives null, so callers treat its members as missing.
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

// A null member counts as absent here, whereas string_or rejects it.
std::optional<std::string> opt_string(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong(key, "a string or null");
  return v->get<std::string>();
}

// The fallback covers only a missing member; a null or another type throws, so a malformed value
// is not silently replaced by the default.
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

// A whole number may be stored as signed or unsigned, so both are tried; -1 and 5.0 are refused.
// The limit is inclusive: with max 100, 100 passes and 101 throws.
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

// Whole numbers are accepted and converted too, so those beyond 2^53 may be rounded.
double req_number(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) throw JsonFormatError("missing member \"" + std::string(key) + "\"");
  if (!v->is_number()) wrong(key, "a number");
  return v->get<double>();
}

}  // namespace json_read
}  // namespace tovren
