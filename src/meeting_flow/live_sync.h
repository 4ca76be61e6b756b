#pragma once
// The live-session supervisor: while a meeting records and no socket streams it, it creates the missing
// cloud meeting or sends the audio recorded since the last send as WAV chunks to the append endpoint,
// skipping chunks that hold only silence.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"
#include "app_core/config.h"
#include "base/json.h"

namespace tovren::meeting_flow {

inline constexpr std::uint64_t kChunkMaxBytes = 16777216;   // about 4 min 22 s of stereo audio
inline constexpr std::uint64_t kChunkMinBytes = 384000;     // 6 s
inline constexpr std::uint64_t kVoicedBlockBytes = 6400;    // 0.1 s
inline constexpr double kVoicedRms = 0.008;

struct SpoolChunk {
  std::vector<std::uint8_t> wav;  // 44-byte header for 16 kHz stereo, then the audio read
  std::uint64_t new_offset = 0;
  double offset_seconds = 0;
  bool voiced = false;
};

// True when some 0.1 s block of the interleaved stereo PCM has a left or right RMS at or above 0.008.
bool pcm_stereo_voiced(const std::uint8_t* data, std::size_t size);

// Reads the spool's audio from `offset` (floored to a whole frame), at most 16 MiB. Throws Error "Failed
// opening active spool WAV {path}" when the file cannot be opened; read errors as they come.
SpoolChunk read_spool_chunk_wav(const std::filesystem::path& spool_dir, std::string_view session_id,
                                std::uint64_t offset, std::optional<std::uint64_t> settled = std::nullopt);

// POSTs one chunk to the append endpoint; returns the transcript of the reply ("transcript" or the whole).
// Errors: "Failed appending live meeting chunk" with the cause when no reply came; cloud errors as read.
boost::asio::awaitable<Json> cloud_append_live_chunk(app_core::AppStatePtr state, app_core::DesktopConfig config,
                                                     std::string cloud_id, double offset_seconds,
                                                     std::uint64_t chunk_index, std::vector<std::uint8_t> wav);

// One tick of the supervisor (exposed so tests can drive it without the period).
boost::asio::awaitable<void> live_meeting_sync_tick(app_core::AppStatePtr state);

// Whether the supervisor replaces the live document with a fetched transcript: only when it carries more
// retrospective patches than the document has.
bool has_more_retrospective_patches(const Json& fetched, const Json& document);

// Runs for the life of the process, one tick every `period` (first at once).
boost::asio::awaitable<void> run_live_meeting_sync(app_core::AppStatePtr state,
                                                   std::chrono::milliseconds period = std::chrono::seconds(2));
// Spawns run_live_meeting_sync on the runtime (start-up).
void spawn_live_meeting_sync(const app_core::AppStatePtr& state);

}  // namespace tovren::meeting_flow
