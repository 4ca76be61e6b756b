/*
 * Splits a multipart body, read from a file descriptor, into part heads and streamed content. The
 * boundary taken from the Content-Type becomes the delimiter that the reader searches for in one
 * growing buffer, where pos_ marks the first byte not yet consumed. next_part expects pos_ to
 * stand just after a delimiter and read_content leaves it there, so every part's content must be
 * read, even if unwanted, before the next head is asked for. Once finished_ is set, next_part
 * returns End.
 */
#include "ui/multipart.h"

#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/text.h"

namespace tovren::ui {

namespace {

constexpr std::size_t kReadChunk = 1024 * 1024;
constexpr std::size_t kHeadLimit = 16 * 1024;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

}  // namespace

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// The parameters after the first ";" of a header value: lower-case names, unquoted values.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  // At the top of each round i stands on a ";", so text before the first one is never taken for a
  // parameter.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && is_ascii_space(value[i])) ++i;
    const std::size_t eq = value.find_first_of("=;", i);
    // A piece without "=" is dropped: i moves to its ";" or to npos, which ends the loop.
    if (eq == std::string_view::npos || value[eq] == ';') {
      i = eq;
      continue;
    }
    std::string name = text::ascii_lower(trim_ascii(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < value.size() && is_ascii_space(value[j])) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // A backslash makes the next character literal, so "a\"b" yields a"b and the inner quote
        // does not end the value.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j]);
        ++j;
      }
      // The search starts at the closing quote, so a ";" inside the quotes does not split the
      // value.
      i = value.find(';', j);
    } else {
      const std::size_t end = value.find(';', j);
      v = std::string(trim_ascii(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

std::optional<std::string> param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
  // With duplicate names the first one wins.
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> form_data_boundary(std::string_view content_type) {
  const std::string media = text::ascii_lower(trim_ascii(content_type.substr(0, content_type.find(';'))));
  if (media != "multipart/form-data") return std::nullopt;
  // The parameter name matches in any case, but the boundary keeps its own, since the delimiter is
  // compared byte for byte.
  auto boundary = param(header_params(content_type), "boundary");
  // RFC 2046 boundaries are 1 to 70 characters.
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

// --- the part reader -----------------------------------------------------------------------------------

FormDataReader::FormDataReader(int fd, std::string boundary) : fd_(fd), delimiter_("\r\n--" + boundary) {}

// Appends one read, which may be short, to buf_. The resize can move the storage, so views into
// buf_ do not outlive this call, while offsets such as pos_ stay valid.
bool FormDataReader::fill() {
  if (eof_) return false;
  const std::size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data() + old, kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      buf_.resize(old);
      // Set on errors too, so no later call reads again; read_error_ keeps the two cases apart.
      eof_ = true;
      read_error_ = n < 0;
      return false;
    }
    buf_.resize(old + static_cast<std::size_t>(n));
    return true;
  }
}

void FormDataReader::compact() {
  if (pos_ == 0) return;
  buf_.erase(0, pos_);
  pos_ = 0;
}

FormDataReader::Next FormDataReader::next_part(FormPartHead& head) {
  if (finished_) return Next::End;
  // Makes n bytes available from pos_ on without consuming them.
  auto need = [&](std::size_t n) {
    while (buf_.size() - pos_ < n)
      if (!fill()) return false;
    return true;
  };
  if (!started_) {
    started_ = true;
    // The first delimiter may open the body without the line break in front of it.
    const std::string_view first = std::string_view(delimiter_).substr(2);
    if (need(first.size()) && std::string_view(buf_).substr(pos_, first.size()) == first) {
      pos_ += first.size();
    } else {
      // A preamble: skip to the first full delimiter.
      for (;;) {
        const std::size_t at = buf_.find(delimiter_, pos_);
        if (at != std::string::npos) {
          pos_ = at + delimiter_.size();
          break;
        }
        // Keeps the last bytes, which may begin a delimiter split across two reads. With the
        // 6-byte delimiter "\r\n--ab" and 100 bytes searched, pos_ moves to 95.
        if (buf_.size() - pos_ >= delimiter_.size()) pos_ = buf_.size() - (delimiter_.size() - 1);
        compact();
        if (!fill()) {
          finished_ = true;
          return Next::End;
        }
      }
    }
  }
  // After a delimiter: "--" closes the body; else optional padding and a line break open a part.
  if (!need(2)) {
    finished_ = true;
    return Next::End;
  }
  if (buf_.compare(pos_, 2, "--") == 0) {
    finished_ = true;
    return Next::End;
  }
  while (need(1) && (buf_[pos_] == ' ' || buf_[pos_] == '\t')) ++pos_;
  if (!need(2) || buf_.compare(pos_, 2, "\r\n") != 0) {
    finished_ = true;
    return Next::End;
  }
  pos_ += 2;
  // The part's header lines, up to the empty line.
  std::size_t end;
  for (;;) {
    // A part without headers has its empty line right here, with no "\r\n\r\n" to find.
    if (buf_.compare(pos_, 2, "\r\n") == 0) {
      end = pos_;
      break;
    }
    end = buf_.find("\r\n\r\n", pos_);
    if (end != std::string::npos) {
      // Keeps the last header's line break in the block. For "A: b\r\n\r\nx" the match is at 4,
      // end becomes 6, and pos_ then lands on x at 8.
      end += 2;
      break;
    }
    if (buf_.size() - pos_ > kHeadLimit || !fill()) {
      finished_ = true;
      return Next::End;
    }
  }
  const std::string block = buf_.substr(pos_, end - pos_);
  pos_ = end + 2;
  // Clears what the caller's head still holds from the previous part.
  head = FormPartHead{};
  bool form_data = false;
  std::size_t line_start = 0;
  while (line_start < block.size()) {
    std::size_t line_end = block.find("\r\n", line_start);
    if (line_end == std::string::npos) line_end = block.size();
    const std::string_view line = std::string_view(block).substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = text::ascii_lower(trim_ascii(line.substr(0, colon)));
    const std::string_view value = trim_ascii(line.substr(colon + 1));
    if (name == "content-disposition") {
      const std::string kind = text::ascii_lower(trim_ascii(value.substr(0, value.find(';'))));
      form_data = kind == "form-data";
      const auto params = header_params(value);
      head.name = param(params, "name").value_or("");
      // No filename parameter leaves this unset, while an empty one gives an empty string.
      head.filename = param(params, "filename");
    } else if (name == "content-type") {
      head.charset = param(header_params(value), "charset");
    }
  }
  if (!form_data) head.name.clear();  // a part that is not a form field is skipped
  return Next::Part;
}

FormDataReader::Content FormDataReader::read_content(const std::function<bool(std::string_view)>& sink) {
  for (;;) {
    const std::size_t at = buf_.find(delimiter_, pos_);
    if (at != std::string::npos) {
      // The view points into buf_ and holds only during the call. A part without content still
      // gets one call, with an empty piece.
      const bool ok = sink(std::string_view(buf_).substr(pos_, at - pos_));
      pos_ = at + delimiter_.size();
      if (!ok) {
        finished_ = true;
        return Content::SinkFailed;
      }
      return Content::Done;
    }
    // Everything but a tail that could still be the start of the delimiter belongs to the content.
    const std::size_t keep = delimiter_.size() - 1;
    if (buf_.size() - pos_ > keep) {
      // With a 6-byte delimiter and 100 bytes pending from offset 0, 95 go to the sink and 5 wait
      // for the next read.
      const std::size_t upto = buf_.size() - keep;
      const bool ok = sink(std::string_view(buf_).substr(pos_, upto - pos_));
      pos_ = upto;
      if (!ok) {
        finished_ = true;
        return Content::SinkFailed;
      }
    }
    // Dropping consumed bytes before each read limits the buffer to one chunk plus the held-back
    // tail, whatever the part's size.
    compact();
    if (!fill()) {
      finished_ = true;
      // The input ended before a delimiter, so the held-back tail never reached the sink; only
      // Done means the sink got the whole part.
      return read_error_ ? Content::ReadFailed : Content::Truncated;
    }
  }
}

}  // namespace tovren::ui
