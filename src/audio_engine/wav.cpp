/*
 * Builds 16-bit PCM WAV data and keeps a growing spool file whose header may lag behind its audio.
 * An append writes at the offset given by the byte counter and advances the counter only once the
 * write is complete. When enough bytes have gathered, the two size fields are rewritten and the
 * file is fsynced, either inline or through a request that the caller runs later. Finishing a
 * spool brings the header up to date before the metadata says the recording awaits upload. Repair
 * instead works the sizes out from the file's length.
 */
#include "audio_engine/wav.h"

#include <bit>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "audio_engine/spool.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/time.h"

namespace tovren::audio_engine {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Stores the low byte first whatever the host's byte order, as WAV requires: 0x01020304 becomes 04
// 03 02 01.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The RIFF size counts everything after its own first 8 bytes: 36 remaining header bytes plus the
// audio, so 1000 data bytes give 1036. Above 4294967259 data bytes the sum would wrap, so it stays
// at the 32-bit maximum.
std::uint32_t riff_size(std::uint32_t data_bytes) {
  return data_bytes > kU32Max - 36 ? kU32Max : data_bytes + 36;
}

// Compares against the room left instead of adding first, since the sum itself could wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// Without an operations table, or with its pwrite entry unset, the write goes to the system call.
long do_pwrite(const SpoolFileOps* ops, int fd, const void* p, std::size_t n, off_t offset) {
  if (ops && ops->pwrite) return ops->pwrite(fd, p, n, static_cast<long>(offset));
  return static_cast<long>(::pwrite(fd, p, n, offset));
}

void do_fsync(const SpoolFileOps* ops, int fd) {
  const int r = ops && ops->fsync ? ops->fsync(fd) : ::fsync(fd);
  if (r != 0) throw_errno();
}

// pwrite until every byte is down; throws SystemError on the first failure.
void pwrite_all(const SpoolFileOps* ops, int fd, const std::uint8_t* p, std::size_t n, off_t offset) {
  while (n > 0) {
    const long w = do_pwrite(ops, fd, p, n, offset);
    if (w < 0) {
      // An interrupted call wrote nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      throw_errno();
    }
    // Zero bytes written is no progress and sets no errno; without an explicit error the loop
    // could spin forever.
    if (w == 0) throw_errno(EIO);
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += w;
  }
}

// Touches only the sizes at offsets 4 and 40. Positional writes leave the descriptor's file offset
// alone, so this can run while another thread appends through the same descriptor.
void write_size_fields(const SpoolFileOps* ops, int fd, std::uint32_t data_bytes) {
  std::uint8_t buf[4];
  put_u32(buf, riff_size(data_bytes));
  pwrite_all(ops, fd, buf, 4, 4);
  put_u32(buf, data_bytes);
  pwrite_all(ops, fd, buf, 4, 40);
}

}  // namespace

std::array<std::uint8_t, 44> wav_header(std::uint32_t data_bytes, std::uint32_t sample_rate, std::uint16_t channels) {
  const std::uint16_t ch = channels == 0 ? 1 : channels;
  // Multiplied in 64 bits so that it can be capped at the field's maximum below instead of
  // wrapping; 16000 Hz with 2 channels gives 64000.
  const std::uint64_t byte_rate = static_cast<std::uint64_t>(sample_rate) * ch * 2;
  // From 32768 channels on, doubling no longer fits 16 bits, so the field is capped at 65535.
  const std::uint16_t block_align = ch >= 0x8000 ? 0xFFFF : static_cast<std::uint16_t>(ch * 2);
  std::array<std::uint8_t, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, riff_size(data_bytes));
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  put_u32(h.data() + 16, 16);
  // Format 1 is uncompressed PCM.
  put_u16(h.data() + 20, 1);
  put_u16(h.data() + 22, ch);
  put_u32(h.data() + 24, sample_rate);
  put_u32(h.data() + 28, byte_rate > kU32Max ? kU32Max : static_cast<std::uint32_t>(byte_rate));
  put_u16(h.data() + 32, block_align);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_bytes);
  return h;
}

// Sizes the buffer once for header and audio, then stores each sample low byte first; three
// samples give 44 + 6 = 50 bytes.
std::vector<std::uint8_t> encode_wav_pcm16(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                           std::uint16_t channels) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  const auto header = wav_header(data_bytes, sample_rate, channels);
  std::vector<std::uint8_t> out(kWavHeaderBytes + samples.size() * 2);
  std::memcpy(out.data(), header.data(), kWavHeaderBytes);
  std::uint8_t* p = out.data() + kWavHeaderBytes;
  for (const std::int16_t s : samples) put_u16(p, static_cast<std::uint16_t>(s)), p += 2;
  return out;
}

CrashSafeAudioSpool::CrashSafeAudioSpool(std::filesystem::path wav_path, std::filesystem::path spool_dir,
                                         SpoolSessionMeta meta, int fd)
    : path_(std::move(wav_path)), spool_dir_(std::move(spool_dir)), meta_(std::move(meta)), fd_(fd) {}

// A non-negative fd_ marks ownership. A moved-from or finished spool holds -1, so destroying it
// neither closes a file nor clears the active mark.
CrashSafeAudioSpool::~CrashSafeAudioSpool() {
  if (fd_ >= 0) {
    ::close(fd_);
    set_spool_session_active(meta_.session_id, false);
  }
}

// Leaves -1 in the source, so just one object closes the descriptor and the session stays marked
// active across the move.
CrashSafeAudioSpool::CrashSafeAudioSpool(CrashSafeAudioSpool&& o) noexcept
    : path_(std::move(o.path_)),
      spool_dir_(std::move(o.spool_dir_)),
      meta_(std::move(o.meta_)),
      fd_(std::exchange(o.fd_, -1)),
      data_bytes_(o.data_bytes_),
      bytes_since_refresh_(o.bytes_since_refresh_),
      ops_(std::move(o.ops_)) {}

CrashSafeAudioSpool& CrashSafeAudioSpool::operator=(CrashSafeAudioSpool&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) {
      ::close(fd_);
      // Must come before meta_ is replaced, or the incoming session would lose its mark instead of
      // the one closed here.
      set_spool_session_active(meta_.session_id, false);
    }
    path_ = std::move(o.path_);
    spool_dir_ = std::move(o.spool_dir_);
    meta_ = std::move(o.meta_);
    fd_ = std::exchange(o.fd_, -1);
    data_bytes_ = o.data_bytes_;
    bytes_since_refresh_ = o.bytes_since_refresh_;
    ops_ = std::move(o.ops_);
  }
  return *this;
}

// With 1000 data bytes counted, the next block goes to offset 1044. If only part of it lands, the
// counters still say 1000 and the following block starts at 1044 again.
void append_spool_data(CrashSafeAudioSpool& spool, std::span<const std::int16_t> samples) {
  if (spool.fd_ < 0) throw_errno(EBADF);
  // On a little-endian machine the samples already are the file's bytes: no copy, no allocation per
  // append (this runs for every block of a recording).
  std::vector<std::uint8_t> swapped;
  const std::uint8_t* data = reinterpret_cast<const std::uint8_t*>(samples.data());
  const std::size_t size = samples.size() * 2;
  if constexpr (std::endian::native != std::endian::little) {
    swapped.resize(size);
    for (std::size_t i = 0; i < samples.size(); ++i)
      put_u16(swapped.data() + 2 * i, static_cast<std::uint16_t>(samples[i]));
    data = swapped.data();
  }
  // Every append lands right after the bytes the counters describe, so a short write or a failed
  // truncate can never leave a gap or stray bytes in the middle of the audio.
  const auto end = static_cast<off_t>(kWavHeaderBytes + spool.data_bytes_);
  try {
    pwrite_all(spool.ops_.get(), spool.fd_, data, size, end);
  } catch (const SystemError&) {
    // Cut a partial write back to what the counters (and later the header) describe.
    (void)::ftruncate(spool.fd_, end);
    throw;
  }
  spool.data_bytes_ = saturating_add(spool.data_bytes_, size);
  spool.bytes_since_refresh_ = saturating_add(spool.bytes_since_refresh_, size);
}

void append_spool_samples(CrashSafeAudioSpool& spool, std::span<const std::int16_t> samples) {
  if (samples.empty()) return;
  append_spool_data(spool, samples);
  if (spool.bytes_since_refresh_ >= kSpoolHeaderRefreshBytes) {
    refresh_spool_header(spool);
    // Reset only after the refresh succeeds. If it throws, the audio is already counted and the
    // next non-empty append tries the refresh again.
    spool.bytes_since_refresh_ = 0;
  }
}

// Appends like append_spool_samples but returns the header work instead of doing it, so the caller
// isn't held up by the fsync. `refresh_now` asks for it before the threshold is reached.
std::optional<SpoolSyncRequest> append_spool_samples_deferred(CrashSafeAudioSpool& spool,
                                                              std::span<const std::int16_t> samples,
                                                              bool refresh_now) {
  if (samples.empty()) return std::nullopt;
  append_spool_data(spool, samples);
  if (!refresh_now && spool.bytes_since_refresh_ < kSpoolHeaderRefreshBytes) return std::nullopt;
  // Reset when the request is made, not when it is carried out, so a caller whose refresh failed
  // has to ask again through `refresh_now`.
  spool.bytes_since_refresh_ = 0;
  // The byte count is a snapshot covering only audio already written. The descriptor stays owned
  // by the spool, which must not close it until the request is done.
  return SpoolSyncRequest{spool.fd_, spool.data_bytes_, spool.ops_};
}

void sync_spool_header(const SpoolSyncRequest& request) {
  if (request.fd < 0) throw_errno(EBADF);
  write_size_fields(request.ops.get(), request.fd,
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(request.data_bytes, kU32Max)));
  // Flushes the appended audio along with the sizes, since fsync covers the whole file.
  do_fsync(request.ops.get(), request.fd);
}

void refresh_spool_header(CrashSafeAudioSpool& spool) {
  if (spool.fd_ < 0) throw_errno(EBADF);
  // Clamped before the cast, which would otherwise wrap to a small size once the audio passes 4
  // GiB.
  const auto d = static_cast<std::uint32_t>(std::min<std::uint64_t>(spool.data_bytes_, kU32Max));
  write_size_fields(spool.ops_.get(), spool.fd_, d);
  do_fsync(spool.ops_.get(), spool.fd_);
}

// Consumes the spool. The status changes only after the header is written and fsynced; if that
// fails, the metadata is saved with its old status and a new time.
SpoolSessionMeta finish_spool(CrashSafeAudioSpool&& spool) {
  CrashSafeAudioSpool s(std::move(spool));  // closes on every path out of here
  try {
    refresh_spool_header(s);
  } catch (...) {
    s.meta_.updated_at = rfc3339_utc_now();
    try {
      write_spool_meta(s.spool_dir_, s.meta_);
    } catch (const std::exception&) {
      // The header's error is the one reported.
    }
    throw;
  }
  s.meta_.status = SpoolStatus::PendingUpload;
  s.meta_.updated_at = rfc3339_utc_now();
  write_spool_meta(s.spool_dir_, s.meta_);
  // Taken out of the spool first, so that the destructor can't close the same number again if the
  // close below throws.
  const int fd = std::exchange(s.fd_, -1);
  set_spool_session_active(s.meta_.session_id, false);
  if (::close(fd) != 0 && errno != EINTR) throw_errno();
  return s.meta_;
}

// Returns the file's length whether or not it had to write. The file is first opened read-only, so
// one with correct sizes is left untouched.
std::uint64_t repair_wav_header(const std::filesystem::path& path) {
  OwnedFd in;
  std::uint64_t length = 0;
  try {
    in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) throw_errno();
  } catch (...) {
    rethrow_with_context("Failed opening WAV spool " + path.string());
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) throw_errno();
  length = static_cast<std::uint64_t>(st.st_size);
  if (length <= 43) throw Error("WAV file shorter than 44-byte RIFF header");
  // Everything after the header counts as audio: a 1044-byte file gives 1000 here and a RIFF size
  // of 1036.
  const auto d = static_cast<std::uint32_t>(std::min<std::uint64_t>(length - kWavHeaderBytes, kU32Max));
  const std::uint32_t r = riff_size(d);
  std::uint8_t header[kWavHeaderBytes];
  const ssize_t got = pread_full(in.fd, header, sizeof header, 0);
  // Compares only the two size fields; a short read counts as a mismatch and leads to a rewrite.
  if (got == static_cast<ssize_t>(sizeof header) && get_u32(header + 4) == r && get_u32(header + 40) == d) return length;
  ::close(std::exchange(in.fd, -1));

  OwnedFd out;
  try {
    // Opened without truncation, because the audio has to stay in place.
    out.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (out.fd < 0) throw_errno();
  } catch (...) {
    rethrow_with_context("Failed opening WAV spool for repair " + path.string());
  }
  write_size_fields(nullptr, out.fd, d);
  if (::fsync(out.fd) != 0) throw_errno();
  return length;
}

}  // namespace tovren::audio_engine
