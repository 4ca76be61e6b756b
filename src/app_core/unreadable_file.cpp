/*
 * Saves the program's own files from being overwritten after a failed read, and words the notice
 * about it. read_own_file comes first: bytes mean success, and a filled failure text means the
 * file is there but unreadable. The caller then picks keep_unreadable when it holds the bytes, or
 * keep_unopenable when it has none. Both fill an UnreadableFile, whose kept path or keep_failure
 * decides how unreadable_file_notice ends its sentence.
 */
#include "app_core/unreadable_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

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
    // kept stays empty here, which is how unreadable_file_notice knows to give the reason instead
    // of a path.
    out.keep_failure = outer_message(e);
    spdlog::warn("{} could not be read, nor kept: {}", file.string(), out.keep_failure);
  }
  return out;
}

UnreadableFile keep_unopenable(const std::filesystem::path& file) {
  UnreadableFile out;
  out.file = file;
  constexpr int kNames = 1000;
  int last_error = 0;
  for (int n = 1; n <= kNames; ++n) {
    std::filesystem::path kept = file;
    // For settings.json the names tried are settings.json.bad, then settings.json.bad.2, and so on
    // up to settings.json.bad.1000.
    kept += n == 1 ? std::string(".bad") : ".bad." + std::to_string(n);
    // Never over a name that is taken: an earlier kept file stays as it is.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) {
      sync_dir(file.parent_path());
      out.kept = kept;
      spdlog::warn("{} could not be read; it is kept as {}", file.string(), kept.string());
      return out;
    }
    // Saved at once, since later calls may overwrite errno.
    last_error = errno;
    if (last_error == EEXIST) continue;
    if (last_error == EINVAL || last_error == ENOSYS) {
      // A file system without that rename: a second name, then the first one goes.
      if (::link(file.c_str(), kept.c_str()) == 0) {
        ::unlink(file.c_str());
        sync_dir(file.parent_path());
        out.kept = kept;
        return out;
      }
      // link also refuses a name that is taken, so EEXIST moves on to the next number here too.
      last_error = errno;
      if (last_error == EEXIST) continue;
    }
    break;
  }
  try {
    // Thrown only to be caught below, so that outer_message words this failure as it does the
    // others. With all 1000 names taken the error is EEXIST.
    throw_errno(last_error == 0 ? EEXIST : last_error);
  } catch (const std::exception& e) {
    out.keep_failure = outer_message(e);
  }
  spdlog::warn("{} could not be read, nor kept: {}", file.string(), out.keep_failure);
  return out;
}

std::optional<std::string> read_own_file(const std::filesystem::path& file, std::string* failure) {
  try {
    return read_file(file);
  } catch (const SystemError& e) {
    // A missing file leaves failure untouched, so the caller must pass in an empty string to tell
    // it from a failed read.
    if (e.code() == ENOENT) return std::nullopt;
    if (failure) *failure = outer_message(e);
  } catch (const std::exception& e) {
    if (failure) *failure = outer_message(e);
  }
  return std::nullopt;
}

std::string unreadable_file_notice(std::string_view what, const UnreadableFile& f) {
  std::string text = "Your " + std::string(what) + " could not be read and " +
                     (what == "settings" ? "were" : "was") + " reset";
  if (f.kept) return text + "; the old file is kept as " + f.kept->string() + ".";
  return text + "; the old file could not be kept (" + f.keep_failure + ").";
}

}  // namespace tovren::app_core
