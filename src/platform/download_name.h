#pragma once
// Where a download from a page (a transcript export) is saved: a plain file name inside the user's
// download folder, in a file the program makes itself, that never replaces or removes a file of the user's.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovren::platform {

// The last path component of the suggested name with control characters dropped; "download" when nothing
// usable is left ("", ".", "..", only separators). Leading dots are removed so the file is not hidden.
std::string download_file_name(std::string_view suggested);

// `name` for n = 0, else "stem (n).ext": the names tried in turn when the ones before are taken.
std::string numbered_download_name(const std::string& name, int n);

// Why a download could not be saved, in words for the user ("Export failed: {reason}.").
class DownloadRefused : public Error {
 public:
  using Error::Error;
};

// A download's file in the download folder. The web engine opens the destination it is given with
// create-and-truncate, so it is never given a name the user's files could have: the program first makes
// a new empty file of its own under a private name, the engine writes into that, and only the finished
// file is moved to its real name, where nothing is ever replaced. Every call may block on the folder.
class DownloadFile {
 public:
  // Makes the folder when it is missing, and the private file in it. Throws DownloadRefused.
  static DownloadFile create(const std::filesystem::path& dir, const std::string& name);

  const std::filesystem::path& part() const { return part_; }

  // Checks that the `received` bytes are in the file and on the disk, then gives it the name, or the
  // first "stem (n).ext" not taken. Returns the name it got. Throws DownloadRefused, the private file
  // then removed.
  std::string publish(std::uint64_t received);

  // The download failed: the private file is removed if it is still there (the engine may have removed
  // it). Returns why a write there fails, for a file of `size` bytes.
  std::string fail(std::uint64_t size) noexcept;

 private:
  DownloadFile() = default;
  void remove_if_ours() noexcept;

  std::filesystem::path dir_;
  std::string name_;
  std::filesystem::path part_;
};

// Removes from `dir` the private files of downloads that never finished (a Quit, a signal or a crash cut
// them off): regular files named as DownloadFile names them (".{name}.{12 hex digits}.part") and not
// changed for `min_age`. Nothing else is touched. Never throws; the count removed.
inline constexpr std::chrono::hours kDownloadPartAge{24};
std::size_t sweep_stale_download_parts(const std::filesystem::path& dir,
                                       std::chrono::seconds min_age = kDownloadPartAge) noexcept;
// Whether `file_name` is of that form.
bool is_download_part_name(std::string_view file_name);

// Tests: every call of DownloadFile waits this long first, as a slow folder would.
void set_download_folder_delay_for_tests(std::chrono::milliseconds delay);

}  // namespace tovren::platform
