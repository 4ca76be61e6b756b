#include "audio_engine/import_staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace tovren::audio_engine {

namespace {

// Staged files this process is using. Any other staged file in the folder was left by an import that
// never finished (the process ended mid-upload) and is removed by the next import.
std::mutex& live_staged_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& live_staged() {
  static std::set<std::string> s;
  return s;
}

void remove_quietly(const std::filesystem::path& p) {
  if (p.empty()) return;
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace

StagedFile::StagedFile(std::filesystem::path path) : path_(std::move(path)) {
  std::lock_guard g(live_staged_mutex());
  live_staged().insert(path_.string());
}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    reset();
    path_ = std::exchange(o.path_, {});
    lock_fd_ = std::exchange(o.lock_fd_, -1);
  }
  return *this;
}

void StagedFile::reset() {
  if (path_.empty()) return;
  remove_quietly(path_);
  std::lock_guard g(live_staged_mutex());
  live_staged().erase(path_.string());
  path_.clear();
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

void StagedFile::hold_lock(int fd) {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = fd;
}

void sweep_abandoned_staged_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  std::lock_guard g(live_staged_mutex());
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.rfind(kStagedPrefix, 0) != 0 || live_staged().count(it->path().string())) continue;
    // A file another program's import still holds locked is in use there. The lock is kept across the
    // removal so that nobody takes the file in between.
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) continue;
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      ::close(fd);
      continue;
    }
    std::error_code rm;
    std::filesystem::remove(it->path(), rm);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace tovren::audio_engine
