#pragma once
// Turning failure texts into the one short sentence the user sees.
#include <cstdint>
#include <string>
#include <string_view>

namespace tovren {

// True for text that starts (after leading white space) with "<", or that contains an opening html, body or
// doctype tag, or a complete "<head>" tag, in any letter case.
bool looks_like_html(std::string_view text);

// A message from a text alone: blank gives "Request failed"; HTML gives "Cloud server error (HTTP {})"
// with the first three-digit 4xx/5xx number in it, or "Cloud server error"; other text is whitespace-
// collapsed and cut to 180 characters plus "...". Em dashes become "-".
std::string summarize_error_body(std::string_view text);

// Whitespace collapsed, then cut to 180 characters plus "..." when longer.
std::string collapse_and_cut(std::string_view text);

}  // namespace tovren
