#pragma once
// Reading a recording's audio back from its spool file while it is still being written, to send it to
// the cloud: whole frames from a byte position of the audio data, the file opened anew for each read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_core/app_state.h"

namespace tovren::meeting_flow {

struct SpoolRead {
  std::vector<std::uint8_t> bytes;
  std::uint64_t new_offset = 0;
};
// Reads up to `max_bytes` (at least 4) whole frames of a spool's audio from byte `offset` of its data
// (floored to a whole frame), and none past `settled` bytes of audio when given (what the spool writer
// holds for good). The file is opened anew each call. Throws Error "Failed opening active spool WAV
// {path}" when it cannot be opened; read errors as they come.
SpoolRead open_spool_wav(const std::filesystem::path& spool_dir, std::string_view session_id, std::uint64_t offset,
                         std::uint64_t max_bytes, std::optional<std::uint64_t> settled = std::nullopt);
// What of recording `session_id` a reader may take: the settled bytes while the engine writes it.
std::optional<std::uint64_t> settled_spool_bytes(const app_core::AppState& state, std::string_view session_id);

// open_spool_wav on the blocking pool; none when the read failed.
boost::asio::awaitable<std::optional<SpoolRead>> read_spool(app_core::AppStatePtr state, std::string session_id,
                                                            std::uint64_t offset, std::uint64_t max_bytes);

}  // namespace tovren::meeting_flow
