#pragma once
// A file locked with flock through a descriptor of its own, as another program on the same data folder
// would hold it (flock locks of separate opens conflict even within one process).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace tovren::test {

class ForeignFileLock {
 public:
  explicit ForeignFileLock(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ForeignFileLock() { unlock(); }
  ForeignFileLock(const ForeignFileLock&) = delete;
  ForeignFileLock& operator=(const ForeignFileLock&) = delete;
  bool locked() const { return fd_ >= 0; }
  void unlock() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace tovren::test
