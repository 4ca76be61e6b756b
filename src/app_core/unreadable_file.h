#pragma once
// A file of the program's own that a start could not read: kept beside it before the first save replaces
// it, and named in what the user is told.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovren::app_core {

struct UnreadableFile {
  std::filesystem::path file;
  std::optional<std::filesystem::path> kept;  // where the old bytes are now, when they could be kept
  std::string keep_failure;                   // else why not
};

// Keeps `file` (whose bytes are `bytes`) beside it (see keep_unreadable_file). Never throws.
UnreadableFile keep_unreadable(const std::filesystem::path& file, std::string_view stem, std::string_view bytes);

// The same for a file that could not even be read (no permission, an I/O error): it is moved aside under
// the first free ".bad" name, which needs no read permission. Never throws.
UnreadableFile keep_unopenable(const std::filesystem::path& file);

// Reads one of the program's own files: its bytes; none when it does not exist ("no such file"). Any other
// failure leaves the file where it is (for keep_unopenable) and fills `failure`.
std::optional<std::string> read_own_file(const std::filesystem::path& file, std::string* failure);

// The sentence the user reads, `what` naming the file's content ("settings", "dictation history").
std::string unreadable_file_notice(std::string_view what, const UnreadableFile& f);

}  // namespace tovren::app_core
