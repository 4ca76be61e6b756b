#pragma once
// 16-bit PCM WAV files with the plain 44-byte header, and the crash-safe writer of a meeting spool.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio_engine/spool_meta.h"

namespace tovren::audio_engine {

inline constexpr std::size_t kWavHeaderBytes = 44;
inline constexpr std::uint64_t kSpoolHeaderRefreshBytes = 131072;

std::vector<std::uint8_t> encode_wav_pcm16(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                           std::uint16_t channels);
// The 44-byte header alone, for a given data size.
std::array<std::uint8_t, 44> wav_header(std::uint32_t data_bytes, std::uint32_t sample_rate, std::uint16_t channels);

// The two file operations a spool writer makes, with the system calls' contract (a byte count or -1 with
// errno set; 0 or -1 with errno set). An empty member means the system call itself; tests put in
// operations that fail (a full disk, a sync that does not reach the disk).
struct SpoolFileOps {
  std::function<long(int fd, const void* data, std::size_t size, long offset)> pwrite;
  std::function<int(int fd)> fsync;
};

// A header refresh that is due: the size fields for `data_bytes` bytes that have already been written,
// then a forced write to disk.
struct SpoolSyncRequest {
  int fd = -1;
  std::uint64_t data_bytes = 0;
  std::shared_ptr<const SpoolFileOps> ops;
};

// Writer of one meeting's spool file. Appends go to the end of the file; the header's size fields are
// rewritten and the file forced to disk every 128 KiB, so a crash leaves a playable file.
class CrashSafeAudioSpool {
 public:
  CrashSafeAudioSpool(std::filesystem::path wav_path, std::filesystem::path spool_dir, SpoolSessionMeta meta,
                      int fd);
  ~CrashSafeAudioSpool();  // closes without finishing (as a crash would leave it)
  CrashSafeAudioSpool(CrashSafeAudioSpool&&) noexcept;
  CrashSafeAudioSpool& operator=(CrashSafeAudioSpool&&) noexcept;
  CrashSafeAudioSpool(const CrashSafeAudioSpool&) = delete;
  CrashSafeAudioSpool& operator=(const CrashSafeAudioSpool&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& spool_dir() const { return spool_dir_; }
  const SpoolSessionMeta& meta() const { return meta_; }
  SpoolSessionMeta& meta() { return meta_; }
  std::uint64_t data_bytes() const { return data_bytes_; }
  std::uint64_t bytes_since_refresh() const { return bytes_since_refresh_; }
  void set_file_ops(std::shared_ptr<const SpoolFileOps> ops) { ops_ = std::move(ops); }

 private:
  friend void append_spool_data(CrashSafeAudioSpool&, std::span<const std::int16_t>);
  friend void append_spool_samples(CrashSafeAudioSpool&, std::span<const std::int16_t>);
  friend std::optional<SpoolSyncRequest> append_spool_samples_deferred(CrashSafeAudioSpool&,
                                                                       std::span<const std::int16_t>, bool);
  friend void refresh_spool_header(CrashSafeAudioSpool&);
  friend SpoolSessionMeta finish_spool(CrashSafeAudioSpool&&);
  std::filesystem::path path_;
  std::filesystem::path spool_dir_;
  SpoolSessionMeta meta_;
  int fd_ = -1;
  std::uint64_t data_bytes_ = 0;
  std::uint64_t bytes_since_refresh_ = 0;
  std::shared_ptr<const SpoolFileOps> ops_;
};

// Each throws SystemError on an input/output failure (no context sentence).
void append_spool_samples(CrashSafeAudioSpool& spool, std::span<const std::int16_t> samples);

// Appends as append_spool_samples does, but hands the periodic refresh to the caller, which may run it
// on another thread with sync_spool_header while appends go on (while the spool stays open).
// `refresh_now`: the caller's last refresh failed, so this append asks for one whatever the count says
// (the count was reset when that refresh was handed out).
std::optional<SpoolSyncRequest> append_spool_samples_deferred(CrashSafeAudioSpool& spool,
                                                              std::span<const std::int16_t> samples,
                                                              bool refresh_now = false);
void sync_spool_header(const SpoolSyncRequest& request);
void refresh_spool_header(CrashSafeAudioSpool& spool);
// When the header cannot be finished the metadata is still written (status "recording", so the next
// start repairs the file) before the error is thrown: the record the writer holds is never lost.
SpoolSessionMeta finish_spool(CrashSafeAudioSpool&& spool);
// Returns the file's length in bytes. Throws Error with the context sentences of the spool folder.
std::uint64_t repair_wav_header(const std::filesystem::path& path);

}  // namespace tovren::audio_engine
