// Reading form bodies as they arrive, and decoding the text of their fields.
#include "ui/multipart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "support/temp_dir.h"
#include "ui/charset.h"

namespace tovren::test {
namespace {

// A byte order mark in the bytes outranks the declared charset: FF FE 48 00 sent as utf-8 still
// decodes as UTF-16 and gives "H". Without a mark the charset decides, and a missing or unknown
// one falls back to UTF-8. Bad input becomes U+FFFD instead of failing.
TEST(FormData, PartTextDecoding) {
  struct Case {
    std::string bytes;
    std::optional<std::string> charset;
    std::string text;
  };
  // Buffers with zero bytes pass an explicit length, since a plain literal would end at the first
  // zero. A cut-off sequence (E2 82) gives one U+FFFD, an encoded surrogate (ED A0 80) one for
  // each byte. Under latin1, 80 becomes the euro sign, as in windows-1252.
  const Case cases[] = {
      {"plain", std::nullopt, "plain"},
      {"Caf\xC3\xA9", "utf-8", "Caf\xC3\xA9"},
      {"a\xFF" "b", std::nullopt, "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", std::nullopt, "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("H\0i\0", 4), "UTF-16", "Hi"},
      {std::string("\0H\0i", 4), "utf-16be", "Hi"},
      {std::string("\xFF\xFEH\0", 4), "utf-8", "H"},
      {std::string("\xFE\xFF\0H", 4), std::nullopt, "H"},
      {std::string("\xEF\xBB\xBFok"), "utf-16le", "ok"},
      {std::string("=\xD8", 2), "utf-16le", "\xEF\xBF\xBD"},
      {"Caf\xE9 \x80", "latin1", "Caf\xC3\xA9 \xE2\x82\xAC"},
      {"\xC1", "koi8-r", "\xD0\xB0"},
      {"Caf\xC3\xA9", "no-such-charset", "Caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui::decode_part_text(c.bytes, c.charset), c.text) << c.charset.value_or("<none>");
  }
}

TEST(FormData, FormBoundary) {
  // The media type matches in any letter case and quotes around the boundary are removed. An empty
  // boundary counts as none, and another multipart type gives nothing even with a boundary.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; boundary=\"a b\"", "a b"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
  };
  for (const auto& [ct, b] : cases) EXPECT_EQ(ui::form_data_boundary(ct), b) << ct;
}

// The reader over a stored body: a preamble, transport padding, a part without headers, content that
// holds most of the delimiter, and a body without its closing line.
TEST(FormData, FormReaderHandlesTheEdgesOfTheFormat) {
  TempDir dir;
  const std::string body = "preamble text\r\n--XYZ  \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n"
                           "one\r\n--XY not yet\r\n--XYZ\r\n\r\nno headers\r\n--XYZ\r\n"
                           "Content-Disposition: form-data; name=\"c\"; filename=\"c.wav\"\r\n\r\nlast";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is opened for reading.
  std::ofstream(dir / "body", std::ios::binary) << body;
  const int fd = ::open((dir / "body").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ui::FormDataReader reader(fd, "XYZ");
  ui::FormPartHead head;
  std::string content;
  // Appending gives the same text however many pieces the reader hands over, so content must be
  // cleared between parts.
  auto sink = [&](std::string_view piece) {
    content.append(piece);
    return true;
  };
  ASSERT_EQ(reader.next_part(head), ui::FormDataReader::Next::Part);
  EXPECT_EQ(head.name, "a");
  EXPECT_EQ(reader.read_content(sink), ui::FormDataReader::Content::Done);
  // The content holds CR LF and "--XY", six of the delimiter's seven bytes. The mismatch at the
  // next byte must give them all back as content.
  EXPECT_EQ(content, "one\r\n--XY not yet");
  content.clear();
  ASSERT_EQ(reader.next_part(head), ui::FormDataReader::Next::Part);
  // The head is reused, so an empty name also shows that "a" from the part before was reset.
  EXPECT_EQ(head.name, "");
  EXPECT_EQ(reader.read_content(sink), ui::FormDataReader::Content::Done);
  EXPECT_EQ(content, "no headers");
  content.clear();
  ASSERT_EQ(reader.next_part(head), ui::FormDataReader::Next::Part);
  EXPECT_EQ(head.name, "c");
  EXPECT_EQ(head.filename, "c.wav");
  // The body stops after "last" with no delimiter. What was there still counts as a part, reported
  // as Truncated, and the following call gives End.
  EXPECT_EQ(reader.read_content(sink), ui::FormDataReader::Content::Truncated);
  EXPECT_EQ(reader.next_part(head), ui::FormDataReader::Next::End);
  ::close(fd);
}

}  // namespace
}  // namespace tovren::test
