#include "app_core/unreadable_file.h"

#include <spdlog/spdlog.h>

#include "base/atomic_file.h"
#include "base/error.h"

namespace tovren::app_core {

UnreadableFile keep_unreadable(const std::filesystem::path& file, std::string_view stem, std::string_view bytes) {
  UnreadableFile out;
  out.file = file;
  try {
    out.kept = keep_unreadable_file(file, stem, bytes);
    spdlog::warn("{} could not be read; it is kept as {}", file.string(), out.kept->string());
  } catch (const std::exception& e) {
    out.keep_failure = outer_message(e);
    spdlog::warn("{} could not be read, nor kept: {}", file.string(), out.keep_failure);
  }
  return out;
}

std::string unreadable_file_notice(std::string_view what, const UnreadableFile& f) {
  std::string text = "Your " + std::string(what) + " could not be read and " +
                     (what == "settings" ? "were" : "was") + " reset";
  if (f.kept) return text + "; the old file is kept as " + f.kept->string() + ".";
  return text + "; the old file could not be kept (" + f.keep_failure + ").";
}

}  // namespace tovren::app_core
