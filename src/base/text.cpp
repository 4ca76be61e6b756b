/*
 * Decodes and encodes UTF-8, and builds trimming, counting, cutting and whitespace folding on one
 * decoder. Those loops step through the text with next_scalar, which moves the index by at least
 * one byte per call, so they end on malformed input too. The trimming and cutting helpers that
 * return views point into the caller's buffer, which must outlive the result. Replacing,
 * lower-casing and comparing work on plain bytes instead.
 */
#include "base/text.h"

namespace tovren::text {

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The caller must ensure i < s.size(), since the first byte is read without a check.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // Smallest value that needs this length. C0 80 decodes to 0, below 0x80, so the overlong form is
  // refused.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else { ++i; return 0xFFFD; }
  if (i + len > s.size()) { ++i; return 0xFFFD; }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) { ++i; return 0xFFFD; }
    cp = (cp << 6) | (b & 0x3F);
  }
  // A refused sequence advances by one byte only, and its remaining bytes are decoded afresh: the
  // surrogate ED A0 80 yields three replacement characters.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
  i += len;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = next_scalar(s, i);
    // A genuine U+FFFD takes three bytes; a replacement for a bad byte advances by one.
    if (c == 0xFFFD && i - start != 3) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!is_unicode_whitespace(next_scalar(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = 0;  // one past the last non-space scalar
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = next_scalar(s, i);
    // A later non-space scalar moves the end past earlier blanks, so inner ones survive: "a b "
    // ends at 3.
    if (!is_unicode_whitespace(c)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string collapse_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = next_scalar(s, i);
    if (is_unicode_whitespace(c)) {
      // The blank is only noted here and written before the next visible scalar. A leading run
      // finds out empty and a trailing run has no successor, so " a  b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
    }
    // Copies the source bytes, not the decoded value, so an invalid byte passes through unchanged.
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    next_scalar(s, i);
    ++n;
  }
  return n;
}

std::string_view cut_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_scalar(s, i);
  return s.substr(0, i);
}

std::string cut_with_ellipsis(std::string_view s, std::size_t n) {
  const std::string_view head = cut_chars(s, n);
  // The head is a prefix, so equal sizes mean nothing was cut. The dots come on top of n: "abcd"
  // with n = 3 gives "abc...".
  if (head.size() == s.size()) return std::string(s);
  return std::string(head) + "...";
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty pattern would match at pos without moving it, and the loop would not end.
  if (from.empty()) return std::string(s);
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // The search resumes after the match in the source, so inserted text is not scanned again:
    // replacing "aa" by "b" turns "aaa" into "ba".
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string replace_em_dash(std::string_view s) { return replace_all(s, "\u2014", "-"); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered by OR over the full length; volatile keeps the compiler from leaving
  // the loop early.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace tovren::text
