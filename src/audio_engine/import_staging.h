#pragma once
// Files an import stages in the spool folder while it uploads them, and the sweep of those an earlier
// import left. A registry of the staged files this process is using keeps the sweep off them; an advisory
// lock does the same for the imports of another program on the same data folder.
#include <filesystem>
#include <string_view>
#include <utility>

namespace tovren::audio_engine {

inline constexpr std::string_view kStagedPrefix = "tovren-import-";

// A staged file: known as live from before it exists, removed with this owner (also when the request
// that made it was abandoned while it was being written).
class StagedFile {
 public:
  StagedFile() = default;
  explicit StagedFile(std::filesystem::path path);
  StagedFile(StagedFile&& o) noexcept : path_(std::exchange(o.path_, {})), lock_fd_(std::exchange(o.lock_fd_, -1)) {}
  StagedFile& operator=(StagedFile&& o) noexcept;
  ~StagedFile() { reset(); }
  void reset();
  // Keeps the file's advisory lock (a descriptor of it, flock taken) for as long as this owner lives, so an
  // import in another program on the same data folder does not sweep it away; the lock follows a rename.
  void hold_lock(int fd);
  int take_lock() { return std::exchange(lock_fd_, -1); }
  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return path_.empty(); }

 private:
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

// Removes the staged files in `dir` that no import of this process is using: what an import left when
// the program ended in the middle of it. Run at start.
void sweep_abandoned_staged_files(const std::filesystem::path& dir);

}  // namespace tovren::audio_engine
