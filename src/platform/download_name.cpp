#include "platform/download_name.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>

#include "base/atomic_file.h"
#include "base/ids.h"
#include "base/text.h"

namespace tovren::platform {

std::string download_file_name(std::string_view suggested) {
  const auto slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (char c : suggested) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    name += c;
  }
  if (!text::is_valid_utf8(name)) {
    std::string ascii;
    for (char c : name) {
      if (static_cast<unsigned char>(c) < 0x80) ascii += c;
    }
    name = ascii;
  }
  const auto first = name.find_first_not_of('.');
  name = first == std::string::npos ? std::string() : name.substr(first);
  if (text::is_blank(name)) return "download";
  // File systems limit a name to 255 bytes; keep the extension when cutting.
  if (name.size() > 200) {
    const auto dot = name.rfind('.');
    std::string ext = (dot != std::string::npos && name.size() - dot <= 16) ? name.substr(dot) : "";
    std::string stem(text::cut_chars(name, 180));
    while (stem.size() > 180) stem = std::string(text::cut_chars(stem, text::char_count(stem) - 1));
    name = stem + ext;
  }
  return name;
}

std::string numbered_download_name(const std::string& name, int n) {
  if (n <= 0) return name;
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : "";
  return stem + " (" + std::to_string(n) + ")" + ext;
}

namespace {

std::atomic<long long> g_delay_ms{0};

void slow_folder_for_tests() {
  if (const long long ms = g_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

constexpr const char* kNotWritable = "your Downloads folder is not writable";
constexpr const char* kDiskFull = "the disk is full";
constexpr const char* kNotWritten = "the file could not be written";
constexpr const char* kFolderUnusable = "your Downloads folder could not be used";

bool folder_refused(int err) { return err == EACCES || err == EPERM || err == EROFS; }
bool disk_full(int err) { return err == ENOSPC || err == EDQUOT; }

// Why a file of `size` bytes cannot be written into `dir`: the engine says nothing useful, the folder does.
std::string write_failure(const std::filesystem::path& dir, std::uint64_t size) {
  if (::access(dir.c_str(), W_OK) != 0) return kNotWritable;
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) == 0 && static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < std::max<std::uint64_t>(size, 1))
    return kDiskFull;
  return kNotWritten;
}

void sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool is_download_part_name(std::string_view n) {
  constexpr std::string_view kSuffix = ".part";
  constexpr std::size_t kTag = 12;
  // "." + at least one character of the name + "." + tag + ".part"
  if (n.size() < 1 + 1 + 1 + kTag + kSuffix.size() || n.front() != '.' || !n.ends_with(kSuffix)) return false;
  const std::string_view tag = n.substr(n.size() - kSuffix.size() - kTag, kTag);
  for (const char c : tag)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return n[n.size() - kSuffix.size() - kTag - 1] == '.';
}

std::size_t sweep_stale_download_parts(const std::filesystem::path& dir, std::chrono::seconds min_age) noexcept {
  // A download of a running program may still write its part file: only old ones go.
  return sweep_stale_files(dir, is_download_part_name, min_age);
}

void set_download_folder_delay_for_tests(std::chrono::milliseconds delay) { g_delay_ms = delay.count(); }

DownloadFile DownloadFile::create(const std::filesystem::path& dir, const std::string& name) {
  slow_folder_for_tests();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  DownloadFile f;
  f.dir_ = dir;
  f.name_ = name;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Hidden, and a name no file of the user's has: made here, exclusively.
    f.part_ = dir / ("." + name + "." + ids::uuid_v4_simple().substr(0, 12) + ".part");
    const int fd = ::open(f.part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int err = errno;
      if (err == EEXIST) continue;
      if (folder_refused(err)) throw DownloadRefused(kNotWritable);
      if (disk_full(err)) throw DownloadRefused(kDiskFull);
      throw DownloadRefused(kFolderUnusable);
    }
    ::close(fd);
    return f;
  }
  throw DownloadRefused(kFolderUnusable);
}

// The private name was free when it was taken here, and only the engine writing this download is given it
// (it may make the file anew there): a plain file under it is this download's.
void DownloadFile::remove_if_ours() noexcept {
  struct stat st {};
  if (::lstat(part_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(part_.c_str());
}

std::string DownloadFile::publish(std::uint64_t received) {
  slow_folder_for_tests();
  const int fd = ::open(part_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  const bool ours = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const bool whole = ours && static_cast<std::uint64_t>(st.st_size) == received && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!whole) {
    if (ours) remove_if_ours();
    throw DownloadRefused(ours ? write_failure(dir_, received) : kNotWritten);
  }
  // Moved, never over a file that is there: the first free name wins, however late it was taken.
  bool link_instead = false;
  for (int n = 0; n < 10000; ++n) {
    const std::string candidate = n < 9999 ? numbered_download_name(name_, n)
                                           : numbered_download_name(name_, 0) + "." + ids::uuid_v4_simple();
    const std::filesystem::path to = dir_ / candidate;
    int err = 0;
    if (!link_instead) {
      if (::renameat2(AT_FDCWD, part_.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        sync_folder(dir_);
        return candidate;
      }
      err = errno;
      // A file system without the no-replace move: a second link refuses a taken name just as well.
      if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        link_instead = true;
        --n;
        continue;
      }
    } else {
      if (::link(part_.c_str(), to.c_str()) == 0) {
        ::unlink(part_.c_str());
        sync_folder(dir_);
        return candidate;
      }
      err = errno;
    }
    if (err == EEXIST) continue;
    remove_if_ours();
    if (folder_refused(err)) throw DownloadRefused(kNotWritable);
    if (disk_full(err)) throw DownloadRefused(kDiskFull);
    throw DownloadRefused(kNotWritten);
  }
  remove_if_ours();
  throw DownloadRefused(kNotWritten);
}

std::string DownloadFile::fail(std::uint64_t size) noexcept {
  slow_folder_for_tests();
  remove_if_ours();
  try {
    return write_failure(dir_, size);
  } catch (...) {
    return kNotWritten;
  }
}

}  // namespace tovren::platform
