#pragma once
// The meeting spool folder: creation, metadata writes, upload marking, deletion and crash recovery.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/spool_meta.h"
#include "audio_engine/wav.h"

namespace tovren::audio_engine {

std::filesystem::path ensure_spool_dir(const std::filesystem::path& data_dir);
std::filesystem::path spool_wav_path(const std::filesystem::path& spool_dir, std::string_view id);
std::filesystem::path spool_meta_path(const std::filesystem::path& spool_dir, std::string_view id);

void write_spool_meta(const std::filesystem::path& spool_dir, const SpoolSessionMeta& meta);
CrashSafeAudioSpool create_spool_session(const std::filesystem::path& spool_dir, std::string title,
                                                       std::string provider_name, std::uint32_t sample_rate,
                                                       std::uint16_t channels,
                                                       std::optional<std::string> account = std::nullopt,
                                                       std::optional<std::string> org_id = std::nullopt);
// Marks the session uploaded and removes its WAV. When the mark cannot be written (a full disk) the WAV is
// removed all the same, the session is held here as uploaded for the rest of this run (no scan lists it,
// write_spool_meta never writes it as pending, the next scan writes the mark when it can), and the write's
// error is thrown.
// `settle` runs on the record under the metadata lock just before the mark is written, so whatever an edit
// of the record does under that lock (update_spool_record) comes wholly before the mark or after it.
void mark_spool_uploaded(const std::filesystem::path& spool_dir, std::string_view id, std::string_view remote_id,
                         const std::function<void(SpoolSessionMeta&)>& settle = {});
// The record of `id` as this run knows it: a mark held here (one the disk did not take) before the file.
// None when there is no readable record of it.
std::optional<SpoolSessionMeta> read_spool_record(const std::filesystem::path& spool_dir, std::string_view id);
// Changes the record of `id` under the metadata lock: `change` gets the record as read_spool_record has it
// and returns whether anything changed; a change is then stamped and written (a held mark is changed where
// it is held, and written when the disk takes it). The record as it stands after, or none when there is no
// record. A failed write throws, the change kept where a held mark keeps it.
std::optional<SpoolSessionMeta> update_spool_record(const std::filesystem::path& spool_dir, std::string_view id,
                                                    const std::function<bool(SpoolSessionMeta&)>& change);
// Uploaded recordings whose cloud meetings are still owed something (SpoolSessionMeta::owed).
std::vector<SpoolSessionMeta> spool_sessions_owed(const std::filesystem::path& spool_dir) noexcept;
// The cloud has this session: it is marked uploaded on disk, or held so in this run.
bool spool_session_uploaded(const std::filesystem::path& spool_dir, std::string_view id);
// Test seam: forgets what this run holds in memory about uploads, as a new process would start.
void forget_held_uploaded_marks_for_tests();
void delete_spool_files(const std::filesystem::path& spool_dir, std::string_view id) noexcept;

// An advisory lock (flock) on a recording's WAV, seen by every process on the data folder. The writer holds
// it for as long as it appends and an upload while it reads; the scan, the spool routes and other uploads
// leave a locked recording alone, so a second program never repairs, lists, deletes or uploads a
// recording that is still being written, and one recording is never uploaded twice.
class SpoolWavLock {
 public:
  enum class State { Held, Busy, Missing };

  SpoolWavLock() = default;
  SpoolWavLock(SpoolWavLock&& other) noexcept;
  SpoolWavLock& operator=(SpoolWavLock&& other) noexcept;
  SpoolWavLock(const SpoolWavLock&) = delete;
  SpoolWavLock& operator=(const SpoolWavLock&) = delete;
  ~SpoolWavLock() { release(); }

  // Takes the lock without waiting: Busy while any other open file (this process included) holds it,
  // Missing when the WAV cannot be opened. A file system without flock counts as Held.
  static SpoolWavLock try_lock(const std::filesystem::path& wav);

  State state() const { return state_; }
  bool held() const { return state_ == State::Held; }
  void release() noexcept;

 private:
  friend SpoolWavLock try_lock_spool_for_upload(const std::filesystem::path& spool_dir, std::string_view id);
  int fd_ = -1;
  State state_ = State::Missing;
  std::string upload_key_;  // the WAV path while this process's upload holds the lock
};

// The lock an upload holds while it reads. While held, this process's own scans still list the session
// (its header is final) and a delete of it may go ahead once the upload was stopped.
SpoolWavLock try_lock_spool_for_upload(const std::filesystem::path& spool_dir, std::string_view id);
bool spool_upload_lock_held_here(const std::filesystem::path& spool_dir, std::string_view id);

// `delete_spool_files` unless the recording is locked by its writer or by an upload of another process
// (InUse), or the cloud has it (InCloud: marked uploaded, on disk or held here; asked under the lock the
// mark is written under, so a mark never lands between the look and the removal): then nothing is removed.
enum class SpoolDelete { Deleted, InUse, InCloud };
SpoolDelete delete_unlocked_spool_files(const std::filesystem::path& spool_dir, std::string_view id) noexcept;

// Sessions whose writer is open in this process. The writer marks itself; a scan never touches them.
void set_spool_session_active(std::string_view id, bool active);
bool is_spool_session_active(std::string_view id);

// A finished recording whose final metadata could not be written (a full disk, a failing sync): its owner
// keeps the record until a write succeeds, and the scans list that record, with its error, in place of the
// file on disk, without touching the files. Deleting the session's files drops it.
void hold_unwritten_spool_meta(const SpoolSessionMeta& listed);
void release_unwritten_spool_meta(std::string_view id);
std::optional<SpoolSessionMeta> unwritten_spool_meta(std::string_view id);

// What a crash left in the spool folder that no record owns: the WAV of a session marked uploaded (a crash
// between the mark and the removal), a header-only WAV without metadata (a create that failed or was cut
// off), and the metadata writes' temporary files. Only files of the spool's own name forms go, none that is
// locked or open here, and none written within `min_age` (a create or a write still under way). The folder
// is synced after. Never throws; the count removed.
inline constexpr std::chrono::seconds kSpoolLeftoverAge{600};
std::size_t sweep_spool_leftovers(const std::filesystem::path& spool_dir,
                                  std::chrono::seconds min_age = kSpoolLeftoverAge) noexcept;

// `active_session_id`: the session being recorded right now, left alone by the scan (sessions with an open
// writer in this process, and sessions whose WAV another process holds locked, are left alone as well).
std::vector<SpoolSessionMeta> recover_spool_sessions(const std::filesystem::path& spool_dir,
                                                     std::string_view active_session_id = {});
// The same scan for callers that go on without it: a scan that fails lists none.
std::vector<SpoolSessionMeta> recover_spool_sessions_or_none(const std::filesystem::path& spool_dir,
                                                             std::string_view active_session_id = {}) noexcept;

}  // namespace tovren::audio_engine
