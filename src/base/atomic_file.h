#pragma once
// Crash-safe file replacement: the bytes go to "{stem}.{uuid}.tmp" in the target's own folder, are forced
// to disk, and the temporary file is renamed over the target; the folder is then synced too. On any
// failure the temporary file is removed and the target keeps its previous content.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tovren {

// Throws SystemError (the system's description, no context sentence). Files are created 0600.
void atomic_write_file(const std::filesystem::path& target, std::string_view stem, std::string_view bytes);

// Writes all of `bytes` to the descriptor, again after a short write or an interrupted one. False on a
// failure, with errno telling why.
bool write_all_fd(int fd, std::string_view bytes) noexcept;

// Reads `n` bytes at `offset`, again after a short or interrupted read; fewer only where the file ends.
// The count read, or -1 with errno telling why.
ssize_t pread_full(int fd, void* buf, std::size_t n, std::uint64_t offset) noexcept;

// A descriptor closed on every path out of the scope that holds it (-1 holds none).
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
};

// Creates the folder and its missing parents with mode 0700. Throws SystemError.
void create_private_dirs(const std::filesystem::path& dir);

// Reads a whole file. Throws SystemError.
std::string read_file(const std::filesystem::path& path);

// fsync of a folder, so a rename inside it survives a power cut. Failures are ignored.
void sync_dir(const std::filesystem::path& dir) noexcept;

// Keeps the file the program could not read beside it, as "{name}.bad" (or "{name}.bad.2", ".3", ... when
// that name already holds something else), before a save replaces it: a hard link, so it costs no space and
// works on a full disk, else a copy. A name already holding these very bytes is used again, so a file that
// stays unreadable over several starts is kept once. The kept path; throws SystemError when it cannot be
// kept (`stem` names the temporary file of a copy, as for atomic_write_file).
std::filesystem::path keep_unreadable_file(const std::filesystem::path& file, std::string_view stem,
                                           std::string_view bytes);

// True when `name` has the form of a temporary file atomic_write_file makes: "{stem}.{uuid}.tmp", the UUID
// hyphenated in lower case. `stem` gets the part before the UUID.
bool is_atomic_temp_name(std::string_view name, std::string_view* stem = nullptr);

// Removes from `dir` the regular files (never a link) whose names `matches` accepts and that nobody has
// written for `min_age`, so that none still being written goes; then syncs the folder when any went. Never
// throws; the count removed.
std::size_t sweep_stale_files(const std::filesystem::path& dir, const std::function<bool(std::string_view name)>& matches,
                              std::chrono::seconds min_age) noexcept;

// Removes from `dir` the temporary files atomic_write_file left behind (a crash between the write and the
// rename) whose stem `ours` accepts and that nobody has written for `min_age`, so none still being written
// goes; then syncs the folder. Only regular files go, never a link. Never throws; the count removed.
std::size_t sweep_stale_temp_files(const std::filesystem::path& dir, bool (*ours)(std::string_view stem),
                                   std::chrono::seconds min_age);

// Test seam: every fsync of the functions above first waits this long, as on a slow disk.
void set_fsync_delay_for_tests(std::chrono::milliseconds delay);
// Test seam: the next `count` file syncs of atomic_write_file fail with EIO, as on a failing disk (-1: all
// of them until this is called again with 0).
void set_fsync_failures_for_tests(int count);

}  // namespace tovren
