/*
 * Reduces a failure reply to one short line: summarize_error_body trims the text, asks
 * looks_like_html whether it is a page, and then either searches the markup for a status number or
 * shortens the text itself.
 */
#include "base/error_text.h"

#include "base/text.h"

namespace tovren {

bool looks_like_html(std::string_view text) {
  const std::string_view rest = text::trim_start(text);
  if (!rest.empty() && rest.front() == '<') return true;
  // Lower-casing outside ASCII can never produce the ASCII letters of these tags, so ASCII folding finds
  // exactly what full Unicode lower-casing would.
  const std::string lower = text::ascii_lower(rest);
  return lower.find("<html") != std::string::npos || lower.find("<!doctype") != std::string::npos ||
         lower.find("<head>") != std::string::npos || lower.find("<body") != std::string::npos;
}

std::string collapse_and_cut(std::string_view text) {
  return text::cut_with_ellipsis(text::collapse_whitespace(text), 180);
}

std::string summarize_error_body(std::string_view raw) {
  const std::string_view t = text::trim(raw);
  if (t.empty()) return "Request failed";
  if (looks_like_html(t)) {
    std::size_t i = 0;
    while (i < t.size()) {
      if (t[i] < '0' || t[i] > '9') {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
      // Only a run of exactly three digits counts. In "<h1>502" the 1 is passed over and 502 is
      // reported, while 5020 is skipped whole because `i` jumps to the end of the run.
      if (j - i == 3) {
        const int code = (t[i] - '0') * 100 + (t[i + 1] - '0') * 10 + (t[i + 2] - '0');
        if (code >= 400 && code <= 599) return "Cloud server error (HTTP " + std::to_string(code) + ")";
      }
      i = j;
    }
    return "Cloud server error";
  }
  return text::replace_em_dash(collapse_and_cut(t));
}

}  // namespace tovren
