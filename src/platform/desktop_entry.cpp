/*
 * Builds the entry's text in two layers: the path is quoted for Exec, then escaped as a string
 * value, and the result is set between fixed lines. A path that cannot be carried gives nullopt
 * instead of a partial entry.
 */
#include "platform/desktop_entry.h"

#include "base/text.h"

namespace tovren::platform {

std::optional<std::string> desktop_exec_argument(std::string_view arg) {
  if (!text::is_valid_utf8(arg)) return std::nullopt;
  // Quoting rule of the Exec key first, as the reader undoes it last.
  std::string quoted = "\"";
  for (char c : arg) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // Exec reads a percent sign as the start of a field code, so "50%" has to become "50%%".
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Then the escapes of a string value, which the reader undoes first.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        // A dollar sign arrives here as \$ and leaves as \\$.
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string> desktop_entry_text(std::string_view executable_path) {
  auto exec = desktop_exec_argument(executable_path);
  if (!exec) return std::nullopt;
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tovren Desktop\n"
      "Comment=Tovren Desktop Protocol\n"
      "Exec=";
  text += *exec;
  // The %u field code stays outside the quotes, where the launcher replaces it with the link.
  text +=
      " %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=";
  text += kUrlSchemeMimeType;
  text += ";\n";
  return text;
}

}  // namespace tovren::platform
