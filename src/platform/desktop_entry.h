#pragma once
// The desktop entry that makes this executable the handler of "tovren://" links.
#include <optional>
#include <string>
#include <string_view>

namespace tovren::platform {

inline constexpr std::string_view kDesktopEntryFileName = "tovren-desktop.desktop";
inline constexpr std::string_view kUrlSchemeMimeType = "x-scheme-handler/tovren";

// One argument of an Exec line: always in double quotes with `"`, `` ` ``, `$` and `\` escaped, `%`
// doubled, then escaped once more as a desktop-entry string value (so a backslash becomes four). Nullopt
// for text a desktop entry cannot carry (invalid UTF-8, control characters other than tab and line feeds).
std::optional<std::string> desktop_exec_argument(std::string_view arg);

// The whole entry for the executable, or nullopt when its path cannot be written into one.
std::optional<std::string> desktop_entry_text(std::string_view executable_path);

}  // namespace tovren::platform
