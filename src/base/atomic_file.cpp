/*
 * Replaces files so that a reader finds either the old content or the new: the bytes go to a
 * temporary file beside the target, are synced, and take over its name by a rename. Other
 * functions set aside unreadable files, sweep up leftover temporary files, make folders, and read
 * or write in full despite short counts and interrupted calls. Folder syncs and sweeps are best
 * effort and swallow their errors. Two process-wide test settings can delay syncs or make file
 * syncs fail.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <thread>

#include "base/error.h"
#include "base/ids.h"

namespace tovren {

namespace {
std::atomic<std::int64_t> g_fsync_delay_ms{0};
// A positive count is used up one failure at a time, so 2 fails the next two file syncs and lets
// the third through. A negative count fails them until it is set again.
std::atomic<int> g_fsync_failures{0};

int slow_fsync(int fd) {
  if (const auto ms = g_fsync_delay_ms.load(std::memory_order_relaxed); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return ::fsync(fd);
}

// The file's own sync: the one a failing disk refuses.
int file_fsync(int fd) {
  if (g_fsync_failures.load() != 0) {
    if (g_fsync_failures.load() > 0) --g_fsync_failures;
    errno = EIO;
    return -1;
  }
  return slow_fsync(fd);
}
}  // namespace

// Continues after a short write: if 4 of 10 bytes are taken, the next call gets the other 6. On
// false, errno holds the cause and part of the data may already be written.
bool write_all_fd(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A result below n means the file ended: 100 bytes asked for at offset 80 of a 120-byte file give
// 40. An error returns -1 even if earlier rounds read something.
ssize_t pread_full(int fd, void* buf, std::size_t n, std::uint64_t offset) noexcept {
  auto* out = static_cast<char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

OwnedFd::~OwnedFd() {
  if (fd >= 0) ::close(fd);
}

void set_fsync_delay_for_tests(std::chrono::milliseconds delay) { g_fsync_delay_ms = delay.count(); }

void set_fsync_failures_for_tests(int count) { g_fsync_failures = count; }

void sync_dir(const std::filesystem::path& dir) noexcept {
  // An empty path stands for the current folder, since parent_path() of a bare file name is empty.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)slow_fsync(fd);
  ::close(fd);
}

void atomic_write_file(const std::filesystem::path& target, std::string_view stem, std::string_view bytes) {
  const std::filesystem::path dir = target.parent_path();
  // It must be in the target's folder because rename cannot cross file systems. The fresh UUID
  // keeps concurrent writers of one target apart.
  const std::filesystem::path tmp = dir / (std::string(stem) + "." + ids::uuid_v4_hyphenated() + ".tmp");
  OwnedFd f;
  // The rename carries this file's mode along, so the target ends up readable and writable by its
  // owner alone, whatever mode it had before.
  f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (f.fd < 0) throw_errno();
  try {
    if (!write_all_fd(f.fd, bytes)) throw_errno();
    // Synced before the rename; otherwise a crash could leave the target's name on a file whose
    // data never reached the disk.
    if (file_fsync(f.fd) != 0) throw_errno();
    const int fd = f.fd;
    // Given up before close, so the destructor cannot close the same number again after it may
    // have been reused.
    f.fd = -1;
    if (::close(fd) != 0) throw_errno();
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw_errno();
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  sync_dir(dir);
}

// Tries .bad, then .bad.2 up to .bad.1000, and returns the name that holds the content. A hard
// link adds that name without copying, and the original name stays in place.
std::filesystem::path keep_unreadable_file(const std::filesystem::path& file, std::string_view stem,
                                           std::string_view bytes) {
  constexpr int kNames = 1000;
  for (int n = 1; n <= kNames; ++n) {
    std::filesystem::path kept = file;
    kept += n == 1 ? std::string(".bad") : ".bad." + std::to_string(n);
    if (::link(file.c_str(), kept.c_str()) == 0) {
      sync_dir(file.parent_path());
      return kept;
    }
    const int link_error = errno;
    if (link_error == EEXIST) {
      std::string held;
      try {
        held = read_file(kept);
      } catch (const SystemError&) {
        continue;  // a name we cannot read is never ours to reuse or replace
      }
      // The same content was kept earlier, so repeated calls do not pile up copies.
      if (held == bytes) return kept;
      continue;
    }
    // A file system without hard links: a copy, under a name that holds nothing yet.
    if (link_error != EPERM && link_error != EOPNOTSUPP && link_error != EXDEV && link_error != EMLINK)
      throw_errno(link_error);
    std::error_code ec;
    // The write below would replace an existing file, so a name that is taken or cannot be checked
    // is passed over.
    if (std::filesystem::exists(kept, ec) || ec) continue;
    atomic_write_file(kept, stem, bytes);
    return kept;
  }
  throw_errno(EEXIST);
}

// Works back from the end, so the stem may itself contain dots. The shortest match is 42
// characters: one for the stem, the dot, 36 for the UUID and 4 for the suffix. The stem is set
// only on success and points into `name`.
bool is_atomic_temp_name(std::string_view name, std::string_view* stem) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kUuid = 36;
  if (name.size() < 1 + 1 + kUuid + kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  const std::string_view uuid = name.substr(name.size() - kSuffix.size() - kUuid, kUuid);
  for (std::size_t i = 0; i < kUuid; ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const std::size_t dot = name.size() - kSuffix.size() - kUuid - 1;
  if (name[dot] != '.') return false;
  if (stem) *stem = name.substr(0, dot);
  return true;
}

std::size_t sweep_stale_files(const std::filesystem::path& dir, const std::function<bool(std::string_view name)>& matches,
                              std::chrono::seconds min_age) noexcept {
  std::size_t removed = 0;
  try {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return 0;
    const std::time_t now = std::time(nullptr);
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (!matches(name)) continue;
      struct stat st {};
      // lstat does not follow symbolic links, so links are skipped along with folders.
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // A recent file may belong to a write still under way. With a minimum of 60 seconds, one
      // changed 59 seconds ago stays and one changed 60 seconds ago is removed.
      if (now - st.st_mtime < min_age.count()) continue;
      if (::unlink(it->path().c_str()) == 0) ++removed;
    }
  } catch (...) {
  }
  if (removed > 0) sync_dir(dir);
  return removed;
}

std::size_t sweep_stale_temp_files(const std::filesystem::path& dir, bool (*ours)(std::string_view stem),
                                   std::chrono::seconds min_age) {
  return sweep_stale_files(
      dir,
      [ours](std::string_view name) {
        std::string_view stem;
        return is_atomic_temp_name(name, &stem) && ours(stem);
      },
      min_age);
}

void create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::filesystem::path acc;
  // Builds the path from the top: a/b/c makes a, then a/b, then a/b/c. Folders that already exist
  // keep their mode.
  for (const auto& part : dir) {
    acc /= part;
    if (::mkdir(acc.c_str(), 0700) != 0 && errno != EEXIST) throw_errno();
  }
  // mkdir also reports EEXIST for a plain file, so the finished path is checked to be a folder;
  // stat accepts a link to one.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw_errno();
  if (!S_ISDIR(st.st_mode)) throw_errno(ENOTDIR);
}

std::string read_file(const std::filesystem::path& path) {
  OwnedFd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) throw_errno();
  std::string out;
  char buf[65536];
  while (true) {
    // Reads until the end instead of relying on a size taken beforehand, so a file that grows
    // meanwhile is still read on.
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tovren
