#pragma once
// Sending a recording for transcription: files up to 4 MiB in one multipart request, larger ones uploaded
// in chunks (each retried) and then transcribed by reference to the upload.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api_client/http_client.h"
#include "app_core/config.h"
#include "base/json.h"

namespace boost::asio {
class thread_pool;
}

namespace tovren::api_client {

inline constexpr std::uint64_t kSingleRequestLimit = 4'194'304;
inline constexpr std::uint64_t kDefaultChunkBytes = 1'048'576;
inline constexpr std::uint64_t kMinChunkBytes = 524'288;
inline constexpr std::uint64_t kMaxChunkBytes = 1'048'576;
inline constexpr int kChunkAttempts = 3;

struct TranscriptRecord {
  std::string transcript_id;
  std::string title;
  std::string preview;  // first 140 characters of the record's "text"
  Json record;
};

// (bytes done, bytes total)
using UploadProgress = std::function<void(std::uint64_t, std::uint64_t)>;

struct UploadOptions {
  std::chrono::milliseconds init_timeout{30'000};
  std::chrono::milliseconds chunk_timeout{120'000};
  std::chrono::milliseconds complete_timeout{45'000};
  // Waits before the second and the third attempt of a chunk.
  std::chrono::milliseconds first_retry_wait{600};
  std::chrono::milliseconds second_retry_wait{1'200};
  // The wait itself; empty: a timer on the awaiting coroutine's executor. Tests record the waits instead.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait;
  // Where file reads run (the runtime's blocking pool); none: on the awaiting coroutine's thread.
  boost::asio::thread_pool* blocking_pool = nullptr;
  // The request that finalizes a live meeting with the upload: the time limit of its reply (the client's
  // own by default), and how long that reply may take before the progress says the server is awaited.
  std::chrono::milliseconds finalize_timeout{240'000};
  std::chrono::milliseconds finalize_waiting_after{10'000};
};

std::pair<std::string, std::string> upload_name_and_mime(const std::filesystem::path& path);

// "chunkBytes" of the init reply clamped to [512 KiB, 1 MiB]; 1 MiB when missing or not a non-negative integer.
std::uint64_t chunk_size_from_reply(const Json& reply);

// Returns the upload id.
boost::asio::awaitable<std::string> upload_file_chunked(HttpClients client, app_core::DesktopConfig config,
                                                        std::filesystem::path path, std::string file_name,
                                                        std::string mime, std::uint64_t total_size,
                                                        UploadProgress progress, UploadOptions options = {});

boost::asio::awaitable<TranscriptRecord> upload_meeting_recording(HttpClients client, app_core::DesktopConfig config,
                                                                  std::filesystem::path path, std::string title,
                                                                  std::string source_platform,
                                                                  UploadProgress progress,
                                                                  UploadOptions options = {});

// Reads a transcription reply: one JSON document, or JSON lines up to the first {"type":"done"} line.
TranscriptRecord read_transcript_reply(const HttpReply& reply, std::string_view title_sent);

}  // namespace tovren::api_client
