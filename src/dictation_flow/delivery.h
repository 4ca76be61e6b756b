#pragma once
// What keeps dictated text from being lost or misplaced on its way: the order in which replies are
// delivered (the order the dictations were made in), the audio of dictations not delivered yet (kept in
// the data folder for a Retry, also across a restart), and the space between two dictations into the
// same window.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/history.h"

namespace tovren::dictation_flow {

// Replies are delivered in the order their dictations were committed: a reply whose turn has not come
// waits until every earlier one has been delivered, failed or been dropped.
class DeliveryOrder {
 public:
  // A place in the line, taken at commit.
  std::uint64_t enter();
  // Hands in what delivering `turn` does (also for a failure or a drop: the line must move on). Runs, on
  // the calling thread, every delivery whose turn has come, in order; returns at once when another thread
  // runs them already (it runs this one too when its turn comes).
  void finish(std::uint64_t turn, std::function<void()> deliver);
  // Places taken and not delivered yet, the one being delivered included.
  std::uint64_t waiting();

 private:
  std::mutex mutex_;
  std::uint64_t next_place_ = 0;
  std::uint64_t next_turn_ = 0;
  bool running_ = false;
  std::map<std::uint64_t, std::function<void()>> ready_;
};

// The kept audio: "<data>/dictation_retry/<id>.wav" beside "<id>.json" (the entry), at most this many,
// and a recording over the size is not kept (it is sent once, as before).
inline constexpr std::size_t kKeptDictationLimit = 5;
inline constexpr std::size_t kKeptDictationMaxBytes = 32u * 1024 * 1024;
inline constexpr std::string_view kKeptDictationFolder = "dictation_retry";

// Newest first. Entries that cannot be read are skipped (and left where they are); audio without an
// entry, or an entry without audio, is removed.
std::vector<app_core::KeptDictation> load_kept_dictations(const std::filesystem::path& data_dir);
// Writes the audio, then the entry. Throws on a write failure (nothing half-written stays).
void write_kept_dictation(const std::filesystem::path& data_dir, const app_core::KeptDictation& entry,
                          const std::vector<std::uint8_t>& wav);
// Rewrites the entry (a new failure reason). Failures are ignored.
void update_kept_dictation(const std::filesystem::path& data_dir, const app_core::KeptDictation& entry);
std::optional<std::vector<std::uint8_t>> read_kept_audio(const std::filesystem::path& data_dir, std::string_view id);
// Removes the audio and the entry. Never throws.
void forget_kept_dictation(const std::filesystem::path& data_dir, std::string_view id);
// The ids past the limit in a newest-first list: those to forget.
std::vector<std::string> kept_past_limit(const std::vector<app_core::KeptDictation>& newest_first);
// Seconds of 16 kHz mono 16-bit audio in a WAV of this many bytes.
double wav_seconds(std::size_t bytes);

// Two dictations into the same window within a minute: when the earlier text ended a sentence and the
// new one starts with a letter or digit, a space goes between them.
inline constexpr std::chrono::seconds kJoinWindow{60};
struct LastDelivery {
  std::uint64_t window = 0;
  std::chrono::steady_clock::time_point at{};
  bool ended_sentence = false;
};
bool ends_sentence(std::string_view text);
std::string join_after(const std::optional<LastDelivery>& last, std::uint64_t window,
                       std::chrono::steady_clock::time_point now, const std::string& text);

}  // namespace tovren::dictation_flow
