#pragma once
// Where each converted 16 kHz mono block goes: the 600 ms pre-roll ring, the dictation buffer and the
// meeting buses, which are drained in step into stereo frames (left microphone, right system audio).
// Everything here is plain data and pure functions; the engine calls them under its capture lock.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tovren::audio_engine {

// Keeps the newest `capacity` samples. A fixed circular buffer, so pushing never allocates.
class PreRollRing {
 public:
  PreRollRing(std::uint32_t sample_rate, std::uint32_t milliseconds);
  std::size_t capacity() const { return buf_.size(); }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  void push(std::span<const std::int16_t> block);
  void clear() { start_ = len_ = 0; }
  // Appends the content, oldest first, to `out`.
  void copy_to(std::vector<std::int16_t>& out) const;
  // Copies the content into `out` (replacing it) and leaves the ring empty.
  void drain_to(std::vector<std::int16_t>& out);

 private:
  std::vector<std::int16_t> buf_;
  std::size_t start_ = 0;
  std::size_t len_ = 0;
};

inline constexpr std::size_t kBarCount = 24;
inline constexpr std::size_t kDrainThreshold = 8000;      // 0.5 s at 16 kHz
inline constexpr std::uint64_t kSystemSilenceMs = 150;    // loopback quiet this long counts as silence
inline constexpr std::uint64_t kSystemLevelStaleMs = 350; // the system meter reads 0 after this
inline constexpr float kBtCommMinLevel = 0.003f;
// A system-audio bus that is never drained (the microphone delivers nothing) keeps only its newest 10 s.
inline constexpr std::size_t kSystemBusCap = 160000;

struct CaptureState {
  PreRollRing pre_roll{16000, 600};
  std::vector<std::int16_t> dictation_samples;
  std::vector<std::int16_t> mic_bus;
  std::vector<std::int16_t> system_bus;
  std::vector<std::int16_t> bt_comm_bus;
  std::string active_mic_name;
  std::array<float, kBarCount> bars = filled_bars();
  std::uint64_t bar_counter = 0;
  float mic_level = 0.0f;
  float system_level = 0.0f;
  // Drains issued to the spool writer so far; the meeting stop waits until each has been handed over.
  std::uint64_t drains_issued = 0;
  // Samples dropped from the system-audio buses by the cap during the current meeting.
  std::uint64_t system_samples_dropped = 0;

  static std::array<float, kBarCount> filled_bars() {
    std::array<float, kBarCount> b{};
    b.fill(0.04f);
    return b;
  }
};

// Room reserved in the meeting buses when a meeting starts, so the per-block appends, the silence
// padding and the drains do not allocate while it records: the microphone bus never holds much more
// than two drains' worth; the system buses are trimmed at their cap.
inline constexpr std::size_t kMeetingBusReserve = 4 * kDrainThreshold;
void reserve_meeting_buses(CaptureState& st);

// Adds `source` into `target` from its front with saturation, then empties `source`.
void mix_into_bus(std::vector<std::int16_t>& target, std::vector<std::int16_t>& source);
// Writes the frames into `out` (cleared first). Returns the frame count.
std::size_t interleave_stereo(std::span<const std::int16_t> left, std::span<const std::int16_t> right,
                              std::vector<std::int16_t>& out);
std::vector<std::int16_t> interleave_stereo(std::span<const std::int16_t> left, std::span<const std::int16_t> right);
// Takes aligned stereo frames out of the two buses into `out` (cleared first); see the engine notes.
void drain_aligned_buses(std::vector<std::int16_t>& mic, std::vector<std::int16_t>& system, bool final,
                         std::vector<std::int16_t>& out);
std::vector<std::int16_t> drain_aligned_buses(std::vector<std::int16_t>& mic, std::vector<std::int16_t>& system,
                                              bool final);

std::uint64_t saturating_ms_since(std::uint64_t now_ms, std::uint64_t then_ms);

// The meter rule of a microphone block (level floor 0.03, one new bar).
void apply_mic_level(CaptureState& st, float level);

// What a microphone block does under the capture lock. `meeting_active`: recording and not paused.
// Returns true when frames for the spool were drained into `frames`.
bool mic_block(CaptureState& st, std::span<const std::int16_t> block, float level, bool dictation_capturing,
               bool meeting_active, std::uint64_t now_ms, std::uint64_t last_system_audio_ms,
               std::vector<std::int16_t>& frames);
// The meeting part of a microphone block (also used for the silence that stands in for a missing
// microphone): appends it to the microphone bus and drains when due. Returns true when frames were drained.
bool meeting_mic_block(CaptureState& st, std::span<const std::int16_t> block, std::uint64_t now_ms,
                       std::uint64_t last_system_audio_ms, std::vector<std::int16_t>& frames);
// The primary loopback block. Returns the number of samples the cap dropped (0 normally).
std::size_t loopback_block(CaptureState& st, std::span<const std::int16_t> block, float level, bool meeting_active);
// A hands-free or communications loopback block that passed the level gate.
std::size_t bt_comm_block(CaptureState& st, std::span<const std::int16_t> block, float level, bool meeting_active);

}  // namespace tovren::audio_engine
