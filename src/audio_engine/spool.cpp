#include "audio_engine/spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/error_text.h"
#include "base/ids.h"
#include "base/text.h"
#include "base/time.h"

namespace tovren::audio_engine {

namespace {

// One lock for every metadata read-modify-write in the process. Metadata files are tiny and written
// rarely, so a single lock costs nothing and keeps a scan from overwriting a newer status that an upload
// wrote a moment earlier.
std::mutex& meta_mutex() {
  static std::mutex m;
  return m;
}

std::mutex& active_mutex() {
  static std::mutex m;
  return m;
}

std::set<std::string, std::less<>>& active_sessions() {
  static std::set<std::string, std::less<>> s;
  return s;
}

std::mutex& unwritten_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, SpoolSessionMeta, std::less<>>& unwritten_records() {
  static std::map<std::string, SpoolSessionMeta, std::less<>> m;
  return m;
}

// Recordings the cloud has taken whose uploaded mark could not be written (a full disk), by metadata path:
// uploaded for the rest of this run, and written as such when a write succeeds. Guarded by meta_mutex.
std::map<std::string, SpoolSessionMeta, std::less<>>& uploaded_unwritten() {
  static std::map<std::string, SpoolSessionMeta, std::less<>> m;
  return m;
}

std::mutex& upload_locks_mutex() {
  static std::mutex m;
  return m;
}

std::set<std::string, std::less<>>& upload_locks() {
  static std::set<std::string, std::less<>> s;
  return s;
}

// Only a lock that someone else holds counts as busy; a file system that offers no flock behaves as
// before locks existed.
bool lock_refused_as_busy(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK;
  }
}

constexpr std::string_view kMetaSuffix = ".meta.json";

// Session ids build file names that are written and deleted, so only our own id form is accepted.
void require_session_id(std::string_view id) {
  if (!ids::is_meeting_id(id)) throw Error("Invalid spool session id");
}

void write_meta_locked(const std::filesystem::path& spool_dir, const SpoolSessionMeta& meta) {
  require_session_id(meta.session_id);
  atomic_write_file(spool_meta_path(spool_dir, meta.session_id), meta.session_id,
                    dump_pretty(spool_meta_to_file_json(meta)));
}

// Writes the held uploaded mark of `key` when there is one; true when it is written now. Under meta_mutex.
bool settle_uploaded_locked(const std::filesystem::path& spool_dir, const std::string& key) {
  auto it = uploaded_unwritten().find(key);
  if (it == uploaded_unwritten().end()) return false;
  try {
    SpoolSessionMeta meta = it->second;
    meta.updated_at = rfc3339_utc_now();
    write_meta_locked(spool_dir, meta);
  } catch (const std::exception&) {
    return false;
  }
  uploaded_unwritten().erase(it);
  return true;
}

std::optional<SpoolSessionMeta> read_meta(const std::filesystem::path& path) {
  try {
    return spool_meta_from_json(parse_json_strict(read_file(path)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool path_exists_nofollow(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

SpoolWavLock::SpoolWavLock(SpoolWavLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      state_(std::exchange(other.state_, State::Missing)),
      upload_key_(std::exchange(other.upload_key_, {})) {}

SpoolWavLock& SpoolWavLock::operator=(SpoolWavLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    state_ = std::exchange(other.state_, State::Missing);
    upload_key_ = std::exchange(other.upload_key_, {});
  }
  return *this;
}

SpoolWavLock SpoolWavLock::try_lock(const std::filesystem::path& wav) {
  SpoolWavLock lock;
  const int fd = ::open(wav.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return lock;
  if (lock_refused_as_busy(fd)) {
    ::close(fd);
    lock.state_ = State::Busy;
    return lock;
  }
  lock.fd_ = fd;
  lock.state_ = State::Held;
  return lock;
}

void SpoolWavLock::release() noexcept {
  if (!upload_key_.empty()) {
    std::lock_guard<std::mutex> g(upload_locks_mutex());
    if (auto it = upload_locks().find(upload_key_); it != upload_locks().end()) upload_locks().erase(it);
    upload_key_.clear();
  }
  // Closing the only descriptor of the open file ends the lock.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  state_ = State::Missing;
}

SpoolWavLock try_lock_spool_for_upload(const std::filesystem::path& spool_dir, std::string_view id) {
  require_session_id(id);
  SpoolWavLock lock = SpoolWavLock::try_lock(spool_wav_path(spool_dir, id));
  if (lock.held()) {
    std::lock_guard<std::mutex> g(upload_locks_mutex());
    lock.upload_key_ = spool_wav_path(spool_dir, id).string();
    upload_locks().emplace(lock.upload_key_);
  }
  return lock;
}

bool spool_upload_lock_held_here(const std::filesystem::path& spool_dir, std::string_view id) {
  const std::string key = spool_wav_path(spool_dir, id).string();
  std::lock_guard<std::mutex> g(upload_locks_mutex());
  return upload_locks().find(key) != upload_locks().end();
}

SpoolDelete delete_unlocked_spool_files(const std::filesystem::path& spool_dir, std::string_view id) noexcept {
  if (!ids::is_meeting_id(id)) return SpoolDelete::Deleted;
  try {
    if (is_spool_session_active(id)) return SpoolDelete::InUse;
    // Held across the removal, so no writer or upload can take the file in between. This process's own
    // upload was stopped by the caller before; its reader may still hold the lock for a moment.
    SpoolWavLock lock = SpoolWavLock::try_lock(spool_wav_path(spool_dir, id));
    if (lock.state() == SpoolWavLock::State::Busy && !spool_upload_lock_held_here(spool_dir, id))
      return SpoolDelete::InUse;
    {
      std::lock_guard<std::mutex> g(meta_mutex());
      const std::filesystem::path meta_path = spool_meta_path(spool_dir, id);
      if (uploaded_unwritten().count(meta_path.string())) return SpoolDelete::InCloud;
      if (const auto meta = read_meta(meta_path); meta && meta->status == SpoolStatus::Uploaded)
        return SpoolDelete::InCloud;
      std::error_code ec;
      std::filesystem::remove(spool_wav_path(spool_dir, id), ec);
      std::filesystem::remove(meta_path, ec);
      sync_dir(spool_dir);
    }
    release_unwritten_spool_meta(id);
    return SpoolDelete::Deleted;
  } catch (...) {
    return SpoolDelete::InUse;
  }
}

void set_spool_session_active(std::string_view id, bool active) {
  std::lock_guard<std::mutex> g(active_mutex());
  if (active) {
    active_sessions().emplace(id);
  } else if (auto it = active_sessions().find(id); it != active_sessions().end()) {
    active_sessions().erase(it);
  }
}

bool is_spool_session_active(std::string_view id) {
  std::lock_guard<std::mutex> g(active_mutex());
  return active_sessions().find(id) != active_sessions().end();
}

void hold_unwritten_spool_meta(const SpoolSessionMeta& listed) {
  std::lock_guard<std::mutex> g(unwritten_mutex());
  unwritten_records().insert_or_assign(listed.session_id, listed);
}

void release_unwritten_spool_meta(std::string_view id) {
  std::lock_guard<std::mutex> g(unwritten_mutex());
  if (auto it = unwritten_records().find(id); it != unwritten_records().end()) unwritten_records().erase(it);
}

std::optional<SpoolSessionMeta> unwritten_spool_meta(std::string_view id) {
  std::lock_guard<std::mutex> g(unwritten_mutex());
  auto it = unwritten_records().find(id);
  if (it == unwritten_records().end()) return std::nullopt;
  return it->second;
}

std::filesystem::path ensure_spool_dir(const std::filesystem::path& data_dir) {
  std::filesystem::path dir = data_dir / "spool";
  create_private_dirs(dir);
  return dir;
}

std::filesystem::path spool_wav_path(const std::filesystem::path& spool_dir, std::string_view id) {
  return spool_dir / (std::string(id) + ".wav");
}

std::filesystem::path spool_meta_path(const std::filesystem::path& spool_dir, std::string_view id) {
  return spool_dir / (std::string(id) + std::string(kMetaSuffix));
}

void write_spool_meta(const std::filesystem::path& spool_dir, const SpoolSessionMeta& meta) {
  std::lock_guard<std::mutex> g(meta_mutex());
  const std::string key = spool_meta_path(spool_dir, meta.session_id).string();
  auto held = uploaded_unwritten().find(key);
  if (held == uploaded_unwritten().end()) {
    write_meta_locked(spool_dir, meta);
    return;
  }
  // The cloud has this recording: whatever else changes, the file never says it is still to upload.
  SpoolSessionMeta uploaded = meta;
  uploaded.status = SpoolStatus::Uploaded;
  uploaded.remote_transcript_id = held->second.remote_transcript_id;
  uploaded.owed = held->second.owed;
  write_meta_locked(spool_dir, uploaded);
  uploaded_unwritten().erase(held);
}

void forget_held_uploaded_marks_for_tests() {
  std::lock_guard<std::mutex> g(meta_mutex());
  uploaded_unwritten().clear();
}

bool spool_session_uploaded(const std::filesystem::path& spool_dir, std::string_view id) {
  std::lock_guard<std::mutex> g(meta_mutex());
  const std::filesystem::path path = spool_meta_path(spool_dir, id);
  if (uploaded_unwritten().count(path.string())) return true;
  const auto meta = read_meta(path);
  return meta && meta->status == SpoolStatus::Uploaded;
}

CrashSafeAudioSpool create_spool_session(const std::filesystem::path& spool_dir, std::string title,
                                                       std::string provider_name, std::uint32_t sample_rate,
                                                       std::uint16_t channels, std::optional<std::string> account,
                                                       std::optional<std::string> org_id) {
  // An existing file is never reopened: a clash with any earlier session (even one whose audio is gone and
  // only the metadata is left) draws a new id.
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    SpoolSessionMeta meta;
    meta.session_id = ids::new_meeting_id();
    const std::filesystem::path wav = spool_wav_path(spool_dir, meta.session_id);
    if (path_exists_nofollow(spool_meta_path(spool_dir, meta.session_id))) continue;
    const int fd = ::open(wav.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw_errno();
    }
    // Taken before the metadata exists, so no scan anywhere can see the session unlocked; it lasts until
    // the writer closes the file.
    (void)lock_refused_as_busy(fd);
    meta.title = std::move(title);
    meta.provider_name = std::move(provider_name);
    meta.created_at = rfc3339_utc_now();
    meta.updated_at = meta.created_at;
    meta.sample_rate_hz = sample_rate;
    meta.channels = channels;
    meta.status = SpoolStatus::Recording;
    meta.account = account;
    meta.org_id = org_id;
    try {
      const auto header = wav_header(0, sample_rate, channels);
      if (!write_all_fd(fd, std::string_view(reinterpret_cast<const char*>(header.data()), header.size())))
        throw_errno();
      if (::fsync(fd) != 0) throw_errno();
      write_spool_meta(spool_dir, meta);
    } catch (...) {
      ::close(fd);
      throw;
    }
    set_spool_session_active(meta.session_id, true);
    return CrashSafeAudioSpool(wav, spool_dir, std::move(meta), fd);
  }
  throw_errno(EEXIST);
}

void mark_spool_uploaded(const std::filesystem::path& spool_dir, std::string_view id, std::string_view remote_id,
                         const std::function<void(SpoolSessionMeta&)>& settle) {
  require_session_id(id);
  std::exception_ptr unwritten;
  {
    std::lock_guard<std::mutex> g(meta_mutex());
    const std::filesystem::path path = spool_meta_path(spool_dir, id);
    if (auto meta = read_meta(path); meta && meta->session_id == id) {
      if (settle) settle(*meta);
      meta->status = SpoolStatus::Uploaded;
      meta->updated_at = rfc3339_utc_now();
      meta->remote_transcript_id =
          remote_id.empty() ? std::nullopt : std::optional<std::string>(std::string(remote_id));
      try {
        write_meta_locked(spool_dir, *meta);
        uploaded_unwritten().erase(path.string());
      } catch (const std::exception&) {
        // Uploaded all the same: held here so that no scan lists it and no upload sends it again.
        uploaded_unwritten().insert_or_assign(path.string(), *meta);
        unwritten = std::current_exception();
      }
    }
  }
  // Removing needs no free space, so a full disk still loses the audio the cloud already has; a start
  // after a crash removes what is left (sweep_spool_leftovers) once the mark is written.
  std::error_code ec;
  if (std::filesystem::remove(spool_wav_path(spool_dir, id), ec)) sync_dir(spool_dir);
  if (unwritten) std::rethrow_exception(unwritten);
}

std::optional<SpoolSessionMeta> read_spool_record(const std::filesystem::path& spool_dir, std::string_view id) {
  require_session_id(id);
  std::lock_guard<std::mutex> g(meta_mutex());
  const std::filesystem::path path = spool_meta_path(spool_dir, id);
  if (auto held = uploaded_unwritten().find(path.string()); held != uploaded_unwritten().end()) return held->second;
  auto meta = read_meta(path);
  if (!meta || meta->session_id != id) return std::nullopt;
  return meta;
}

std::optional<SpoolSessionMeta> update_spool_record(const std::filesystem::path& spool_dir, std::string_view id,
                                                    const std::function<bool(SpoolSessionMeta&)>& change) {
  require_session_id(id);
  std::lock_guard<std::mutex> g(meta_mutex());
  const std::filesystem::path path = spool_meta_path(spool_dir, id);
  const std::string key = path.string();
  if (auto held = uploaded_unwritten().find(key); held != uploaded_unwritten().end()) {
    if (!change(held->second)) return held->second;
    held->second.updated_at = rfc3339_utc_now();
    const SpoolSessionMeta now = held->second;
    write_meta_locked(spool_dir, now);
    uploaded_unwritten().erase(key);
    return now;
  }
  auto meta = read_meta(path);
  if (!meta || meta->session_id != id) return std::nullopt;
  if (!change(*meta)) return meta;
  meta->updated_at = rfc3339_utc_now();
  write_meta_locked(spool_dir, *meta);
  return meta;
}

std::vector<SpoolSessionMeta> spool_sessions_owed(const std::filesystem::path& spool_dir) noexcept {
  std::vector<SpoolSessionMeta> out;
  try {
    std::lock_guard<std::mutex> g(meta_mutex());
    std::set<std::string> seen;
    for (const auto& [key, held] : uploaded_unwritten()) {
      if (std::filesystem::path(key).parent_path() != spool_dir) continue;
      seen.insert(held.session_id);
      if (!held.owed.empty()) out.push_back(held);
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(spool_dir, ec);
    if (ec) return out;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (!text::ends_with(name, kMetaSuffix)) continue;
      const std::string stem = name.substr(0, name.size() - kMetaSuffix.size());
      if (!ids::is_meeting_id(stem) || seen.count(stem)) continue;
      auto meta = read_meta(it->path());
      if (meta && meta->session_id == stem && meta->status == SpoolStatus::Uploaded && !meta->owed.empty())
        out.push_back(std::move(*meta));
    }
  } catch (...) {
  }
  return out;
}

void delete_spool_files(const std::filesystem::path& spool_dir, std::string_view id) noexcept {
  if (!ids::is_meeting_id(id)) return;
  release_unwritten_spool_meta(id);
  try {
    std::lock_guard<std::mutex> g(meta_mutex());
    uploaded_unwritten().erase(spool_meta_path(spool_dir, id).string());
    std::error_code ec;
    std::filesystem::remove(spool_wav_path(spool_dir, id), ec);
    std::filesystem::remove(spool_meta_path(spool_dir, id), ec);
    // A discarded meeting that a power cut brought back would go up as a new meeting at the next start.
    sync_dir(spool_dir);
  } catch (...) {
  }
}

std::size_t sweep_spool_leftovers(const std::filesystem::path& spool_dir, std::chrono::seconds min_age) noexcept {
  std::size_t removed =
      sweep_stale_temp_files(spool_dir, [](std::string_view stem) { return ids::is_meeting_id(stem); }, min_age);
  std::size_t wavs = 0;
  try {
    std::error_code ec;
    std::filesystem::directory_iterator it(spool_dir, ec);
    if (ec) return removed;
    const std::time_t now = std::time(nullptr);
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (!text::ends_with(name, ".wav")) continue;
      const std::string id = name.substr(0, name.size() - 4);
      if (!ids::is_meeting_id(id) || is_spool_session_active(id) || unwritten_spool_meta(id)) continue;
      const std::filesystem::path wav = it->path();
      struct stat st {};
      if (::lstat(wav.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      std::lock_guard<std::mutex> g(meta_mutex());
      // Held across the removal: a writer or an upload anywhere keeps its file.
      SpoolWavLock lock = SpoolWavLock::try_lock(wav);
      if (lock.state() != SpoolWavLock::State::Held) continue;
      const std::filesystem::path meta_path = spool_meta_path(spool_dir, id);
      bool leftover = false;
      struct stat meta_st {};
      if (::lstat(meta_path.c_str(), &meta_st) == 0) {
        const auto meta = read_meta(meta_path);
        leftover = meta && meta->session_id == id && meta->status == SpoolStatus::Uploaded;
      } else if (errno == ENOENT) {
        // No record at all, and never more than the empty header: no audio is lost.
        leftover = st.st_size <= static_cast<off_t>(kWavHeaderBytes) && now - st.st_mtime >= min_age.count();
      }
      if (leftover && ::unlink(wav.c_str()) == 0) ++wavs;
    }
  } catch (...) {
  }
  if (wavs > 0) sync_dir(spool_dir);
  return removed + wavs;
}

std::vector<SpoolSessionMeta> recover_spool_sessions(const std::filesystem::path& spool_dir,
                                                     std::string_view active_session_id) {
  std::vector<SpoolSessionMeta> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(spool_dir, ec);
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    try {
      const std::string name = it->path().filename().string();
      if (!text::ends_with(name, kMetaSuffix)) continue;
      const std::string stem = name.substr(0, name.size() - kMetaSuffix.size());
      // The id inside the file builds the paths below, so it must be ours and name this very file.
      if (!ids::is_meeting_id(stem)) continue;
      {
        // In the cloud already: never listed again; its mark is written as soon as the disk takes it.
        std::lock_guard<std::mutex> g(meta_mutex());
        const std::string key = it->path().string();
        if (uploaded_unwritten().count(key)) {
          (void)settle_uploaded_locked(spool_dir, key);
          continue;
        }
      }
      // Its owner holds a newer record than the file, and the audio is whole: listed as the owner has it.
      if (auto held = unwritten_spool_meta(stem)) {
        out.push_back(std::move(*held));
        continue;
      }
      if (stem == active_session_id || is_spool_session_active(stem)) continue;

      std::lock_guard<std::mutex> g(meta_mutex());
      auto meta = read_meta(it->path());
      if (!meta || meta->session_id != stem) continue;
      if (meta->status == SpoolStatus::Uploaded) continue;
      // Held until this session is done with, so nobody starts writing or uploading it meanwhile.
      const std::filesystem::path wav = spool_wav_path(spool_dir, meta->session_id);
      SpoolWavLock lock = SpoolWavLock::try_lock(wav);
      if (lock.state() == SpoolWavLock::State::Busy) {
        // Written or uploaded elsewhere: not touched. This process's own upload reads a finished file,
        // which stays listed while it goes up.
        std::error_code size_ec;
        const auto size = std::filesystem::file_size(wav, size_ec);
        if (spool_upload_lock_held_here(spool_dir, stem) && meta->status == SpoolStatus::PendingUpload && !size_ec &&
            size > kWavHeaderBytes) {
          out.push_back(std::move(*meta));
        }
        continue;
      }
      if (meta->last_error) {
        std::string summary = summarize_error_body(*meta->last_error);
        if (summary != *meta->last_error) {
          meta->last_error = std::move(summary);
          try {
            write_meta_locked(spool_dir, *meta);
          } catch (const std::exception&) {
          }
        }
      }
      std::uint64_t length = 0;
      try {
        length = repair_wav_header(wav);
      } catch (const std::exception&) {
        continue;
      }
      if (length < kWavHeaderBytes + 1) continue;
      if (meta->status == SpoolStatus::Recording) {
        meta->status = SpoolStatus::PendingUpload;
        meta->updated_at = rfc3339_utc_now();
        try {
          write_meta_locked(spool_dir, *meta);
        } catch (const std::exception&) {
        }
      }
      out.push_back(std::move(*meta));
    } catch (const std::exception&) {
      continue;
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SpoolSessionMeta& a, const SpoolSessionMeta& b) { return a.created_at > b.created_at; });
  return out;
}

std::vector<SpoolSessionMeta> recover_spool_sessions_or_none(const std::filesystem::path& spool_dir,
                                                             std::string_view active_session_id) noexcept {
  try {
    return recover_spool_sessions(spool_dir, active_session_id);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace tovren::audio_engine
