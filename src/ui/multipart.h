#pragma once
// Reading a "multipart/form-data" request body as it arrives: the boundary from the Content-Type, then each
// part's head and its content in pieces, so a file part of any size goes through without being held whole.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovren::ui {

// The value without the ASCII white space (space, tab, CR, LF, form feed) that header syntax allows at
// both ends.
std::string_view trim_ascii(std::string_view s);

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

}  // namespace tovren::ui
