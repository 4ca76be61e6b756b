#include "local_api/import_routes.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "api_client/http_client.h"
#include "api_client/sign_in.h"
#include "api_client/upload.h"
#include "app_core/snapshot.h"
#include "base/async.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/text.h"
#include "local_api/conventions.h"
#include "meeting_flow/spool_upload.h"
#include "ui/router_table.h"

namespace tovren::local_api {

namespace {

namespace asio = boost::asio;
using app_core::AppStatePtr;
using app_core::RuntimeState;

constexpr std::size_t kReadChunk = 1024 * 1024;
constexpr std::size_t kHeadLimit = 16 * 1024;
// Keeps the staged name within what a file system takes, the extension included.
constexpr std::size_t kSafeNameLimit = 180;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// The parameters after the first ";" of a header value: lower-case names, unquoted values.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && is_ascii_space(value[i])) ++i;
    const std::size_t eq = value.find_first_of("=;", i);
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
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j]);
        ++j;
      }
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
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

// --- text decoding -------------------------------------------------------------------------------------

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// UTF-8 with each maximal invalid subpart replaced by one U+FFFD.
std::string decode_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < in.size()) {
      const auto c = static_cast<unsigned char>(in[j]);
      if (c < lo || c > hi) break;
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(in.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  std::size_t i = 0;
  std::optional<char32_t> lead;
  while (i + 1 < in.size()) {
    const auto a = static_cast<unsigned char>(in[i]);
    const auto b = static_cast<unsigned char>(in[i + 1]);
    i += 2;
    const char32_t unit = big_endian ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
    if (lead) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        text::append_utf8(out, 0x10000 + ((*lead - 0xD800) << 10) + (unit - 0xDC00));
        lead.reset();
        continue;
      }
      out += kReplacement;
      lead.reset();
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += kReplacement;
    } else {
      text::append_utf8(out, unit);
    }
  }
  if (lead || i < in.size()) out += kReplacement;
  return out;
}

constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_windows1252(std::string_view in) {
  std::string out;
  for (char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    char32_t c = b;
    if (b >= 0x80 && b <= 0x9F) c = kWindows1252High[b - 0x80];
    text::append_utf8(out, c);
  }
  return out;
}

// Other legacy encodings go through the C library's converter; an unconvertible byte becomes U+FFFD.
std::optional<std::string> decode_iconv(std::string_view in, const char* encoding) {
  iconv_t cd = ::iconv_open("UTF-8", encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::vector<char> buf(4096);
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  while (left > 0) {
    char* dst = buf.data();
    std::size_t room = buf.size();
    const std::size_t r = ::iconv(cd, &src, &left, &dst, &room);
    out.append(buf.data(), static_cast<std::size_t>(dst - buf.data()));
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    out += kReplacement;
    if (errno == EINVAL) break;  // an incomplete sequence at the end
    ++src;
    --left;
  }
  ::iconv_close(cd);
  return out;
}

enum class Encoding { Utf8, Utf16Le, Utf16Be, Windows1252, Other };

struct LabelInfo {
  Encoding encoding = Encoding::Utf8;
  std::string iconv_name;
};

LabelInfo encoding_for_label(std::string_view raw) {
  const std::string l = text::ascii_lower(trim_ascii(raw));
  static constexpr std::string_view utf16le[] = {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff",
                                                 "utf-16", "utf-16le"};
  static constexpr std::string_view utf16be[] = {"unicodefffe", "utf-16be"};
  static constexpr std::string_view w1252[] = {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1",
                                               "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1", "iso88591",
                                               "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii",
                                               "windows-1252", "x-cp1252"};
  for (auto n : utf16le)
    if (l == n) return {Encoding::Utf16Le, {}};
  for (auto n : utf16be)
    if (l == n) return {Encoding::Utf16Be, {}};
  for (auto n : w1252)
    if (l == n) return {Encoding::Windows1252, {}};
  static const std::pair<std::string_view, std::string_view> others[] = {
      {"iso-8859-2", "ISO-8859-2"},   {"latin2", "ISO-8859-2"},     {"iso-8859-3", "ISO-8859-3"},
      {"iso-8859-4", "ISO-8859-4"},   {"iso-8859-5", "ISO-8859-5"}, {"iso-8859-6", "ISO-8859-6"},
      {"iso-8859-7", "ISO-8859-7"},   {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-10", "ISO-8859-10"},
      {"iso-8859-13", "ISO-8859-13"}, {"iso-8859-14", "ISO-8859-14"}, {"iso-8859-15", "ISO-8859-15"},
      {"latin9", "ISO-8859-15"},      {"iso-8859-16", "ISO-8859-16"}, {"iso-8859-9", "WINDOWS-1254"},
      {"latin5", "WINDOWS-1254"},     {"windows-1250", "WINDOWS-1250"}, {"windows-1251", "WINDOWS-1251"},
      {"windows-1253", "WINDOWS-1253"}, {"windows-1254", "WINDOWS-1254"}, {"windows-1255", "WINDOWS-1255"},
      {"windows-1256", "WINDOWS-1256"}, {"windows-1257", "WINDOWS-1257"}, {"windows-1258", "WINDOWS-1258"},
      {"koi8-r", "KOI8-R"},           {"koi8-u", "KOI8-U"},         {"shift_jis", "SHIFT_JIS"},
      {"sjis", "SHIFT_JIS"},          {"euc-jp", "EUC-JP"},         {"gbk", "GBK"},
      {"gb2312", "GBK"},              {"gb18030", "GB18030"},       {"big5", "BIG5-HKSCS"},
      {"euc-kr", "CP949"}};
  for (const auto& [label, name] : others)
    if (l == label) return {Encoding::Other, std::string(name)};
  return {Encoding::Utf8, {}};
}

// --- staging -------------------------------------------------------------------------------------------

// Staged files this process is using. Any other staged file in the folder was left by an import that
// never finished (the process ended mid-upload) and is removed by the next import.
std::mutex& live_staged_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& live_staged() {
  static std::set<std::string> s;
  return s;
}

void remove_quietly(const std::filesystem::path& p) {
  if (p.empty()) return;
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// A staged file: known as live from before it exists, removed with this owner (also when the request
// that made it was abandoned while it was being written).
class StagedFile {
 public:
  StagedFile() = default;
  explicit StagedFile(std::filesystem::path path) : path_(std::move(path)) {
    std::lock_guard g(live_staged_mutex());
    live_staged().insert(path_.string());
  }
  StagedFile(StagedFile&& o) noexcept : path_(std::exchange(o.path_, {})), lock_fd_(std::exchange(o.lock_fd_, -1)) {}
  StagedFile& operator=(StagedFile&& o) noexcept {
    if (this != &o) {
      reset();
      path_ = std::exchange(o.path_, {});
      lock_fd_ = std::exchange(o.lock_fd_, -1);
    }
    return *this;
  }
  ~StagedFile() { reset(); }
  void reset() {
    if (path_.empty()) return;
    remove_quietly(path_);
    std::lock_guard g(live_staged_mutex());
    live_staged().erase(path_.string());
    path_.clear();
    if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
  }
  // Keeps the file's advisory lock (a descriptor of it, flock taken) for as long as this owner lives, so an
  // import in another program on the same data folder does not sweep it away; the lock follows a rename.
  void hold_lock(int fd) {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = fd;
  }
  int take_lock() { return std::exchange(lock_fd_, -1); }
  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return path_.empty(); }

 private:
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

void sweep_staged_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  std::lock_guard g(live_staged_mutex());
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.rfind(kStagedPrefix, 0) != 0 || live_staged().count(it->path().string())) continue;
    // A file another program's import still holds locked is in use there. The lock is kept across the
    // removal so that nobody takes the file in between.
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) continue;
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      ::close(fd);
      continue;
    }
    std::error_code rm;
    std::filesystem::remove(it->path(), rm);
    if (fd >= 0) ::close(fd);
  }
}

struct StageOutcome {
  std::string title = std::string(kImportDefaultTitle);
  StagedFile staged;  // empty: no file part
  int status = 0;                // set on failure, with `message`
  std::string_view message;
};

constexpr std::string_view kSelectFile = "Select an audio or video file";
constexpr std::string_view kReadFailed = "Failed reading selected file";
constexpr std::string_view kStageFailed = "Failed staging file";

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// Reads the parts of the body as they come through `body_fd` and stages the file part. Runs on the
// blocking pool. The file's bytes go straight from the request to the staged file, a piece at a time, into
// a partial file that takes the staged name only once complete; every failure removes what it wrote.
StageOutcome read_and_stage(int body_fd, std::string boundary, const std::filesystem::path& staging_dir) {
  StageOutcome out;
  FormDataReader reader(body_fd, std::move(boundary));
  FormPartHead head;
  while (reader.next_part(head) == FormDataReader::Next::Part) {
    if (head.name == "file" || head.name == "audio") {
      const std::string name = std::string(kStagedPrefix) + ids::uuid_v4_simple() + "-" + safe_import_name(head.filename);
      StagedFile target(staging_dir / name);
      StagedFile partial(staging_dir / (name + ".part"));
      const int fd = ::open(partial.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) partial.hold_lock(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      FormDataReader::Content got;
      if (fd < 0) {
        got = reader.read_content([](std::string_view) { return true; });
        if (got == FormDataReader::Content::Done) got = FormDataReader::Content::SinkFailed;
      } else {
        got = reader.read_content([fd](std::string_view piece) { return write_all(fd, piece); });
        if (::close(fd) != 0 && got == FormDataReader::Content::Done) got = FormDataReader::Content::SinkFailed;
      }
      if (got == FormDataReader::Content::Done) {
        std::error_code ec;
        std::filesystem::rename(partial.path(), target.path(), ec);
        if (ec) got = FormDataReader::Content::SinkFailed;
        if (!ec) target.hold_lock(partial.take_lock());
      }
      if (got != FormDataReader::Content::Done) {
        out.staged.reset();
        out.status = got == FormDataReader::Content::SinkFailed ? 500 : 400;
        out.message = got == FormDataReader::Content::SinkFailed ? kStageFailed : kReadFailed;
        return out;
      }
      // A later file part replaces an earlier one.
      out.staged = std::move(target);
    } else if (head.name == "title") {
      std::string bytes;
      bool too_long = false;
      const auto got = reader.read_content([&](std::string_view piece) {
        if (too_long || bytes.size() + piece.size() > kTitlePartLimit) {
          too_long = true;
        } else {
          bytes.append(piece);
        }
        return true;
      });
      if (got != FormDataReader::Content::Done || too_long) continue;
      std::string decoded = decode_part_text(bytes, head.charset);
      std::string_view trimmed = text::trim(decoded);
      if (!trimmed.empty()) out.title = std::string(trimmed);
    } else {
      reader.read_content([](std::string_view) { return true; });
    }
  }
  return out;
}

// How the request body went through to the staging job.
struct PumpResult {
  bool complete = false;  // the whole body went through
  bool too_large = false;
};

// Passes the request body to the staging job as it arrives; the job's pace holds the reading back.
boost::asio::awaitable<void> pump_body(std::shared_ptr<ui::RequestBody> body, asio::local::stream_protocol::socket* out,
                                       PumpResult* result) {
  for (;;) {
    std::optional<std::string> piece;
    try {
      piece = co_await body->next();
    } catch (const ui::BodyTooLarge&) {
      result->too_large = true;
      break;
    } catch (const std::exception&) {
      break;  // the page went away mid-body: the job sees a cut form
    }
    if (!piece) {
      result->complete = true;
      break;
    }
    auto [ec, n] = co_await asio::async_write(*out, asio::buffer(*piece), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;  // the job stopped reading (it failed): the rest is not wanted
  }
  boost::system::error_code ignored;
  out->shutdown(asio::socket_base::shutdown_both, ignored);
  out->close(ignored);
}

boost::asio::awaitable<StageOutcome> stage_from(AppStatePtr state, int fd, std::string boundary) {
  auto job = [fd, b = std::move(boundary), dir = state->spool_dir] {
    StageOutcome o;
    try {
      o = read_and_stage(fd, b, dir);
    } catch (const std::exception&) {
      o = StageOutcome{};
      o.status = 500;
      o.message = kStageFailed;
    }
    ::close(fd);
    return o;
  };
  co_return co_await run_blocking(state->runtime->blocking_pool(), std::move(job));
}

// The cloud upload of a staged file; a failure is answered by its text.
boost::asio::awaitable<std::optional<api_client::TranscriptRecord>> upload_staged(
    AppStatePtr state, app_core::DesktopConfig config, std::filesystem::path path, std::string title, std::string* failure) {
  std::optional<api_client::TranscriptRecord> record;
  try {
    record = co_await api_client::upload_meeting_recording(
        *state->http_clients, config, path, title, std::string(kImportSource),
        meeting_flow::upload_progress_reporter(state, title));
  } catch (const std::exception& e) {
    *failure = outer_message(e);
  }
  co_return record;
}

// Removes the staged file and puts the progress view back to rest on every way out of the import,
// the request abandoned while the upload runs included.
class ImportProgressGuard {
 public:
  ImportProgressGuard(AppStatePtr state, StagedFile staged) : state_(std::move(state)), staged_(std::move(staged)) {}
  ~ImportProgressGuard() {
    staged_.reset();
    try {
      state_->runtime_state.with([](RuntimeState& rs) { rs.upload_progress = app_core::UploadProgressView{}; });
      app_core::publish_state(*state_);
    } catch (...) {
    }
  }
  ImportProgressGuard(const ImportProgressGuard&) = delete;
  ImportProgressGuard& operator=(const ImportProgressGuard&) = delete;

 private:
  AppStatePtr state_;
  StagedFile staged_;
};

}  // namespace

std::string safe_import_name(const std::optional<std::string>& filename) {
  const std::string& source = filename ? *filename : std::string("imported.wav");
  std::string out;
  for (char c : source) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (keep) out.push_back(c);
  }
  if (out.empty()) return "audio.wav";
  if (out.size() > kSafeNameLimit) out.erase(0, out.size() - kSafeNameLimit);
  return out;
}

std::string decode_part_text(std::string_view bytes, std::optional<std::string_view> charset) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return decode_utf8(bytes.substr(3));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16(bytes.substr(2), false);
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16(bytes.substr(2), true);
  const LabelInfo info = charset ? encoding_for_label(*charset) : LabelInfo{};
  switch (info.encoding) {
    case Encoding::Utf16Le: return decode_utf16(bytes, false);
    case Encoding::Utf16Be: return decode_utf16(bytes, true);
    case Encoding::Windows1252: return decode_windows1252(bytes);
    case Encoding::Other:
      if (auto s = decode_iconv(bytes, info.iconv_name.c_str())) return *s;
      break;
    case Encoding::Utf8: break;
  }
  return decode_utf8(bytes);
}

std::optional<std::string> form_data_boundary(std::string_view content_type) {
  const std::string media = text::ascii_lower(trim_ascii(content_type.substr(0, content_type.find(';'))));
  if (media != "multipart/form-data") return std::nullopt;
  auto boundary = param(header_params(content_type), "boundary");
  // RFC 2046 boundaries are 1 to 70 characters.
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

// --- the part reader -----------------------------------------------------------------------------------

FormDataReader::FormDataReader(int fd, std::string boundary) : fd_(fd), delimiter_("\r\n--" + boundary) {}

bool FormDataReader::fill() {
  if (eof_) return false;
  const std::size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data() + old, kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      buf_.resize(old);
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
    if (buf_.compare(pos_, 2, "\r\n") == 0) {
      end = pos_;
      break;
    }
    end = buf_.find("\r\n\r\n", pos_);
    if (end != std::string::npos) {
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
      const std::size_t upto = buf_.size() - keep;
      const bool ok = sink(std::string_view(buf_).substr(pos_, upto - pos_));
      pos_ = upto;
      if (!ok) {
        finished_ = true;
        return Content::SinkFailed;
      }
    }
    compact();
    if (!fill()) {
      finished_ = true;
      return read_error_ ? Content::ReadFailed : Content::Truncated;
    }
  }
}

// --- the route -----------------------------------------------------------------------------------------

void sweep_abandoned_staged_files(const std::filesystem::path& dir) { sweep_staged_files(dir); }

boost::asio::awaitable<ui::HttpResponse> handle_upload_file(AppStatePtr state, ui::HttpRequest& request) {
  // Everything that can refuse the import is decided from the request head, before any body byte is
  // read: a body that is not a form, then the token, then the sign-in.
  const auto ct = request.headers.get("content-type");
  std::optional<std::string> boundary = ct ? form_data_boundary(*ct) : std::nullopt;
  if (!boundary)
    co_return ui::HttpResponse::text(400, "text/plain; charset=utf-8",
                                     "Expected a request with Content-Type: multipart/form-data and a boundary");
  if (!check_local_token(*state, request.headers, std::nullopt)) co_return ui::HttpResponse::empty(403);
  app_core::DesktopConfig config = state->config.copy();
  if (!app_core::config_has_auth(config)) co_return json_error_static(401, "Sign in to Tovren Desktop first");
  if (!request.body_stream || !request.client) co_return json_error_static(500, kStageFailed);

  // The body goes through a socket pair to the staging job on the blocking pool, which parses the form
  // and writes the file part once, straight into its staged file.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) co_return json_error_static(500, kStageFailed);
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket writer(ex);
  boost::system::error_code assigned;
  writer.assign(asio::local::stream_protocol(), fds[1], assigned);
  if (assigned) {
    ::close(fds[0]);
    ::close(fds[1]);
    co_return json_error_static(500, kStageFailed);
  }
  PumpResult pumped;
  using namespace boost::asio::experimental::awaitable_operators;
  StageOutcome staged = co_await (pump_body(request.body_stream, &writer, &pumped) && stage_from(state, fds[0], *boundary));
  if (pumped.too_large) co_return ui::HttpResponse::text(413, "text/plain; charset=utf-8", "Request body is too large");
  // A page that went away mid-body gets nothing: no upload starts, and the staged file goes with `staged`.
  if (!pumped.complete || request.client->gone) co_return ui::HttpResponse::empty(400);
  if (staged.status != 0) co_return json_error_static(staged.status, staged.message);
  if (staged.staged.empty()) co_return json_error_static(400, kSelectFile);

  state->runtime_state.with([](RuntimeState& rs) { rs.upload_banner_dismissed = false; });
  const std::filesystem::path staged_path = staged.staged.path();
  ImportProgressGuard guard(state, std::move(staged.staged));

  // Bound to the page's presence: when it goes away, the upload under way is abandoned.
  std::string failure;
  std::optional<api_client::TranscriptRecord> record;
  try {
    record = co_await asio::co_spawn(ex, upload_staged(state, config, staged_path, staged.title, &failure),
                                     asio::bind_cancellation_slot(request.client->on_leave.slot(), asio::use_awaitable));
  } catch (const std::exception& e) {
    failure = outer_message(e);
  }
  state->runtime_state.with([](RuntimeState& rs) { rs.upload_progress = app_core::UploadProgressView{}; });
  if (request.client->gone) {
    app_core::publish_state(*state);
    co_return ui::HttpResponse::empty(400);
  }
  if (!record) {
    app_core::publish_state(*state);
    co_return json_error(502, std::move(failure));
  }
  std::optional<app_core::WorkspaceBootstrap> workspace;
  try {
    workspace = co_await api_client::cloud_fetch_bootstrap(*state->http_clients, std::move(config));
  } catch (const std::exception&) {
    // The new meeting shows in the list after the next refresh.
    workspace.reset();
  }
  if (workspace) state->runtime_state.with([&](RuntimeState& rs) { rs.workspace = std::move(*workspace); });
  app_core::publish_state(*state);
  co_return json_ok(Json{{"title", record->title}, {"transcriptId", record->transcript_id}});
}

void register_import_routes(ui::Router& router, const AppStatePtr& state) {
  // Start-up: what an import of an earlier run left behind goes before any new import begins.
  sweep_abandoned_staged_files(state->spool_dir);
  ui::add_local_route(router, state, "handle_upload_file", ui::BodyKind::Stream, &handle_upload_file);
}

}  // namespace tovren::local_api
