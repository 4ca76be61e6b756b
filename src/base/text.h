#pragma once
// Text helpers. "Trimmed" means Unicode White_Space removed at both ends; lengths and cuts count Unicode
// scalar values, never bytes. Inputs are UTF-8; an invalid byte counts as one character of its own.
#include <cstddef>
#include <string>
#include <string_view>

namespace tovren::text {

bool is_unicode_whitespace(char32_t c);
bool is_valid_utf8(std::string_view s);

// Decodes the scalar starting at s[i]; advances i. Invalid bytes yield U+FFFD and advance by one.
char32_t next_scalar(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);

// Every run of Unicode white space becomes one blank; leading and trailing runs are dropped.
std::string collapse_whitespace(std::string_view s);

std::size_t char_count(std::string_view s);
// The first n scalar values of s (all of s when it is shorter).
std::string_view cut_chars(std::string_view s, std::size_t n);
// s when it has at most n scalar values, else its first n followed by "...".
std::string cut_with_ellipsis(std::string_view s, std::size_t n);

// Every U+2014 em dash becomes "-"; everything else (en dashes included) stays.
std::string replace_em_dash(std::string_view s);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

std::string ascii_lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// Equality that takes the same time wherever the first difference is; different lengths never match.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace tovren::text
