/*
 * Turns a position in a recording's audio into a short, frame-aligned read of its WAV file.
 * read_spool asks the engine how many bytes are settled, then open_spool_wav caps the file's
 * length with that figure and reads on the blocking pool. A caller continues by passing the
 * returned new_offset as the next offset.
 */
#include "meeting_flow/spool_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "audio_engine/audio_engine.h"
#include "audio_engine/spool.h"
#include "audio_engine/wav.h"
#include "base/async.h"
#include "base/atomic_file.h"
#include "base/error.h"

namespace tovren::meeting_flow {

std::optional<std::uint64_t> settled_spool_bytes(const app_core::AppState& state, std::string_view session_id) {
  if (!state.audio_engine) return std::nullopt;
  return state.audio_engine->settled_spool_bytes(session_id);
}

SpoolRead open_spool_wav(const std::filesystem::path& spool_dir, std::string_view session_id, std::uint64_t offset,
                         std::uint64_t max_bytes, std::optional<std::uint64_t> settled) {
  const std::filesystem::path path = audio_engine::spool_wav_path(spool_dir, session_id);
  OwnedFd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    // Thrown only to be caught here: rethrow_with_context adds its text to the exception in
    // flight.
    try {
      throw_errno();
    } catch (...) {
      rethrow_with_context("Failed opening active spool WAV " + path.string());
    }
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw_errno();
  std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  // Bytes a failed write left for a moment: they are cut back and other frames written in their place.
  if (settled) length = std::min(length, audio_engine::kWavHeaderBytes + *settled);
  SpoolRead out;
  // Frames are 4 bytes, so offset 10 becomes 8, and new_offset may come back lower than the offset
  // asked for.
  offset -= offset % 4;
  out.new_offset = offset;
  const std::uint64_t header = audio_engine::kWavHeaderBytes;
  // Nothing new yet gives empty bytes, not an error. This check also keeps the unsigned
  // subtraction below from wrapping.
  if (offset >= length || header + offset >= length) return out;
  std::uint64_t n = std::min<std::uint64_t>(std::max<std::uint64_t>(max_bytes, 4), length - header - offset);
  // A frame still half written is left for the next read: with 10 bytes available, 8 are taken.
  n -= n % 4;
  if (n == 0) return out;
  out.bytes.resize(static_cast<std::size_t>(n));
  const ssize_t got = pread_full(f.fd, out.bytes.data(), out.bytes.size(), header + offset);
  if (got < 0) throw_errno();
  if (static_cast<std::uint64_t>(got) < n) throw Error("Unexpected end of active spool WAV");
  out.new_offset = offset + n;
  return out;
}

boost::asio::awaitable<std::optional<SpoolRead>> read_spool(app_core::AppStatePtr state, std::string session_id,
                                                            std::uint64_t offset, std::uint64_t max_bytes) {
  // A named job: g++ 12 mishandles a lambda with non-trivial captures passed straight to a coroutine.
  std::function<SpoolRead()> job = [state, session_id, offset, max_bytes] {
    // Taken before the file's length: whatever the writer settles later is only more.
    const std::optional<std::uint64_t> settled = settled_spool_bytes(*state, session_id);
    return open_spool_wav(state->spool_dir, session_id, offset, max_bytes, settled);
  };
  try {
    SpoolRead r = co_await run_blocking(state->runtime->blocking_pool(), std::move(job));
    co_return r;
  } catch (...) {
    // Failure gives nullopt, while a read that found no new audio gives a SpoolRead with empty
    // bytes.
    co_return std::nullopt;
  }
}

}  // namespace tovren::meeting_flow
