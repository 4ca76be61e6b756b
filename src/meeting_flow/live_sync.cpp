#include "meeting_flow/live_sync.h"

#include <cmath>

#include "audio_engine/wav.h"
#include "meeting_flow/live_socket.h"

namespace tovren::meeting_flow {

bool pcm_stereo_voiced(const std::uint8_t* data, std::size_t size) {
  const double threshold_sq = kVoicedRms * kVoicedRms;
  for (std::size_t start = 0; start < size; start += kVoicedBlockBytes) {
    const std::size_t block = std::min<std::size_t>(kVoicedBlockBytes, size - start);
    if (block < 4) continue;
    const std::size_t frames = block / 4;
    double left = 0, right = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      const std::uint8_t* p = data + start + f * 4;
      const double l = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8))) / 32768.0;
      const double r = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2] | (p[3] << 8))) / 32768.0;
      left += l * l;
      right += r * r;
    }
    if (left / static_cast<double>(frames) >= threshold_sq || right / static_cast<double>(frames) >= threshold_sq)
      return true;
  }
  return false;
}

SpoolChunk read_spool_chunk_wav(const std::filesystem::path& spool_dir, std::string_view session_id,
                                std::uint64_t offset) {
  SpoolRead read = open_spool_wav(spool_dir, session_id, offset, kChunkMaxBytes);
  const std::uint64_t start = offset - offset % 4;
  SpoolChunk chunk;
  chunk.new_offset = read.new_offset;
  chunk.offset_seconds = static_cast<double>(start) / 64000.0;
  if (read.bytes.empty()) return chunk;
  chunk.voiced = pcm_stereo_voiced(read.bytes.data(), read.bytes.size());
  auto header = audio_engine::wav_header(static_cast<std::uint32_t>(read.bytes.size()), 16000, 2);
  chunk.wav.reserve(header.size() + read.bytes.size());
  chunk.wav.insert(chunk.wav.end(), header.begin(), header.end());
  chunk.wav.insert(chunk.wav.end(), read.bytes.begin(), read.bytes.end());
  return chunk;
}

boost::asio::awaitable<Json> cloud_append_live_chunk(app_core::AppStatePtr, app_core::DesktopConfig, std::string,
                                                     double, std::uint64_t, std::vector<std::uint8_t>) {
  co_return Json::object();  // TODO(live): append call
}

boost::asio::awaitable<void> live_meeting_sync_tick(app_core::AppStatePtr) { co_return; }

boost::asio::awaitable<void> run_live_meeting_sync(app_core::AppStatePtr, std::chrono::milliseconds) { co_return; }

}  // namespace tovren::meeting_flow
