/*
 * Converts window kinds to names and back; a new kind needs an entry in both functions.
 */
#include "platform/shell.h"

namespace tovren::platform {

std::string_view window_kind_name(WindowKind kind) {
  switch (kind) {
    case WindowKind::Main:
      return "main";
    case WindowKind::Banner:
      return "banner";
    case WindowKind::Pill:
      return "pill";
  }
  // Reached only by a value outside the three kinds, such as one from a cast.
  return "main";
}

std::optional<WindowKind> parse_window_kind(std::string_view name) {
  if (name == "main") return WindowKind::Main;
  if (name == "banner") return WindowKind::Banner;
  if (name == "pill") return WindowKind::Pill;
  return std::nullopt;
}

}  // namespace tovren::platform
