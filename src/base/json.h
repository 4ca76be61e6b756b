#pragma once
// JSON conventions. Values the program builds use `Json` (std::map: members come out in byte order of their
// names); files are written from `OrderedJson` in their declared member order. Persisted files are read
// strictly: a repeated member, a wrong type or a missing required member rejects the whole document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tovren {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

class JsonFormatError : public Error {
 public:
  using Error::Error;
};

inline constexpr std::size_t kDefaultJsonDepthLimit = 512;

// Parses one JSON document. Throws JsonFormatError on a syntax error, invalid UTF-8, a member name repeated
// within one object, or nesting deeper than max_depth.
Json parse_json_strict(std::string_view text, std::size_t max_depth = kDefaultJsonDepthLimit);
// Same, but returns nullopt instead of throwing.
std::optional<Json> try_parse_json_strict(std::string_view text,
                                          std::size_t max_depth = kDefaultJsonDepthLimit);
// A document another program sent (a cloud reply): a member name repeated within one object is accepted and
// its last value kept; a syntax error or nesting deeper than max_depth gives nullopt. The depth is checked
// before anything is built, so a hostile reply costs one pass over its text.
std::optional<Json> parse_json_reply(std::string_view text, std::size_t max_depth = kDefaultJsonDepthLimit);
// Whether the containers of a JSON text open more than max_depth levels deep (strings are skipped).
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth);

// Compact text (no blanks, no line breaks); invalid UTF-8 in strings is replaced, never thrown. Written
// without recursion, so a value of any depth is written whole.
std::string dump_compact(const Json& value);
// Appends the compact form of `value` to `out` (what dump_compact returns).
void append_compact(std::string& out, const Json& value);
// Appends `text` as a JSON string, as the compact form writes it.
void append_json_string(std::string& out, const std::string& text);
// Pretty text with 2-space indentation and no final line feed, as the program's files are written.
std::string dump_pretty(const OrderedJson& value);
std::string dump_pretty(const Json& value);

// The text as a JSON string, or null when there is none; `J` is Json or OrderedJson.
template <class J = Json>
J optional_text(const std::optional<std::string>& v) {
  return v ? J(*v) : J(nullptr);
}

// Typed member access for strict readers. Every accessor throws JsonFormatError on a wrong type.
namespace json_read {
const Json& require_object(const Json& v, std::string_view what);
const Json* find(const Json& obj, std::string_view key);
std::string req_string(const Json& obj, std::string_view key);
// Absent or null: nullopt.
std::optional<std::string> opt_string(const Json& obj, std::string_view key);
// Absent: the default. Null is a wrong type.
std::string string_or(const Json& obj, std::string_view key, std::string fallback);
bool bool_or(const Json& obj, std::string_view key, bool fallback);
// Non-negative integers only (no fraction, no sign, at most `max`).
std::uint64_t req_uint(const Json& obj, std::string_view key, std::uint64_t max);
std::uint64_t uint_or(const Json& obj, std::string_view key, std::uint64_t fallback, std::uint64_t max);
double req_number(const Json& obj, std::string_view key);
}  // namespace json_read

}  // namespace tovren
