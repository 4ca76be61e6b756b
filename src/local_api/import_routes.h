#pragma once
// "Import file": an audio or video file the user picked is staged, uploaded and transcribed as a new
// cloud meeting, with its progress shown like a meeting upload; the reply names the new meeting.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"
#include "ui/http.h"

namespace tovren::ui {
class Router;
}

namespace tovren::local_api {

inline constexpr std::string_view kImportDefaultTitle = "Imported Meeting";
inline constexpr std::string_view kImportSource = "Desktop Import";
inline constexpr std::string_view kStagedPrefix = "tovren-import-";
// A title part longer than this is not a title: it is skipped like one that cannot be read.
inline constexpr std::size_t kTitlePartLimit = 1024 * 1024;

// The uploaded file name reduced to ASCII letters, digits, "-", "." and "_" ("imported.wav" when the part
// has none, "audio.wav" when nothing is left), so that it can never leave the staging folder.
std::string safe_import_name(const std::optional<std::string>& filename);

// Text of a form part as UTF-8: a byte-order mark decides the encoding (and is dropped), else the
// charset label (UTF-8 when absent or unknown); malformed sequences become U+FFFD.
std::string decode_part_text(std::string_view bytes, std::optional<std::string_view> charset);

// The boundary of a "multipart/form-data" Content-Type, or none when it is not one or has no boundary.
std::optional<std::string> form_data_boundary(std::string_view content_type);

// One part's headers as the reader saw them.
struct FormPartHead {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> charset;
};

// Reads a multipart body from a file descriptor piece by piece. For each part the caller gets its head
// and picks a sink that takes the content in pieces (a false return from the sink stops the reading with
// SinkFailed).
class FormDataReader {
 public:
  enum class Next { Part, End };
  enum class Content { Done, Truncated, ReadFailed, SinkFailed };
  FormDataReader(int fd, std::string boundary);
  // The next part's head; End when the body has no more parts or cannot be read as parts.
  Next next_part(FormPartHead& head);
  Content read_content(const std::function<bool(std::string_view)>& sink);

 private:
  bool fill();  // reads more; false at the end of the file or on a read error
  void compact();
  int fd_;
  std::string delimiter_;  // "\r\n--boundary"
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool read_error_ = false;
  bool started_ = false;
  bool finished_ = false;
};

// Removes the staged files in `dir` that no import of this process is using: what an import left when
// the program ended in the middle of it. Run at start.
void sweep_abandoned_staged_files(const std::filesystem::path& dir);

boost::asio::awaitable<ui::HttpResponse> handle_upload_file(app_core::AppStatePtr state, ui::LocalRequest& request);

void register_import_routes(ui::Router& router, const app_core::AppStatePtr& state);

}  // namespace tovren::local_api
