#include "audio_engine/capture_buffers.h"

#include <algorithm>

namespace tovren::audio_engine {

PreRollRing::PreRollRing(std::uint32_t sample_rate, std::uint32_t milliseconds) {
  const std::uint64_t want = static_cast<std::uint64_t>(sample_rate) * milliseconds / 1000;
  buf_.assign(static_cast<std::size_t>(std::max<std::uint64_t>(256, want)), 0);
}

void PreRollRing::push(std::span<const std::int16_t> block) {
  const std::size_t cap = buf_.size();
  if (block.size() >= cap) {
    std::copy(block.end() - static_cast<std::ptrdiff_t>(cap), block.end(), buf_.begin());
    start_ = 0;
    len_ = cap;
    return;
  }
  const std::size_t overflow = len_ + block.size() > cap ? len_ + block.size() - cap : 0;
  start_ = (start_ + overflow) % cap;
  len_ -= overflow;
  std::size_t pos = (start_ + len_) % cap;
  for (std::int16_t s : block) {
    buf_[pos] = s;
    pos = pos + 1 == cap ? 0 : pos + 1;
  }
  len_ += block.size();
}

void PreRollRing::copy_to(std::vector<std::int16_t>& out) const {
  const std::size_t cap = buf_.size();
  const std::size_t first = std::min(len_, cap - start_);
  out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(start_),
             buf_.begin() + static_cast<std::ptrdiff_t>(start_ + first));
  out.insert(out.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(len_ - first));
}

void PreRollRing::drain_to(std::vector<std::int16_t>& out) {
  out.clear();
  copy_to(out);
  clear();
}

void reserve_meeting_buses(CaptureState& st) {
  st.mic_bus.reserve(kMeetingBusReserve);
  st.system_bus.reserve(kSystemBusCap + kMeetingBusReserve);
  st.bt_comm_bus.reserve(kSystemBusCap + kMeetingBusReserve);
}

void mix_into_bus(std::vector<std::int16_t>& target, std::vector<std::int16_t>& source) {
  if (source.empty()) return;
  if (target.size() < source.size()) target.resize(source.size(), 0);
  for (std::size_t i = 0; i < source.size(); ++i) {
    const int v = static_cast<int>(target[i]) + static_cast<int>(source[i]);
    target[i] = static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
  }
  source.clear();
}

std::size_t interleave_stereo(std::span<const std::int16_t> left, std::span<const std::int16_t> right,
                              std::vector<std::int16_t>& out) {
  out.clear();
  const std::size_t frames = std::max(left.size(), right.size());
  out.resize(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    out[2 * i] = i < left.size() ? left[i] : 0;
    out[2 * i + 1] = i < right.size() ? right[i] : 0;
  }
  return frames;
}

std::vector<std::int16_t> interleave_stereo(std::span<const std::int16_t> left, std::span<const std::int16_t> right) {
  std::vector<std::int16_t> out;
  interleave_stereo(left, right, out);
  return out;
}

namespace {

void erase_front(std::vector<std::int16_t>& v, std::size_t n) {
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
}

// Appends frames with the given left samples and a silent right channel.
void append_left_only(std::span<const std::int16_t> left, std::vector<std::int16_t>& out) {
  const std::size_t base = out.size();
  out.resize(base + left.size() * 2);
  for (std::size_t i = 0; i < left.size(); ++i) {
    out[base + 2 * i] = left[i];
    out[base + 2 * i + 1] = 0;
  }
}

}  // namespace

void drain_aligned_buses(std::vector<std::int16_t>& mic, std::vector<std::int16_t>& system, bool final,
                         std::vector<std::int16_t>& out) {
  out.clear();
  if (final) {
    interleave_stereo(mic, system, out);
    mic.clear();
    system.clear();
    return;
  }
  const std::size_t m = mic.size();
  if (m < kDrainThreshold) return;
  if (system.empty()) {
    append_left_only(mic, out);
    mic.clear();
    return;
  }
  // Both buses end at the newest audio. A system bus more than 8000 samples longer than the microphone's
  // holds audio whose microphone side never came (a microphone that stalled): its oldest samples go, so
  // that what is paired is of the same moment and nothing of the surplus is left to lag behind.
  if (system.size() > m + 8000) erase_front(system, system.size() - m);
  const std::size_t n = std::min(m, system.size());
  interleave_stereo(std::span(mic).first(n), std::span(system).first(n), out);
  erase_front(mic, n);
  erase_front(system, n);
  if (mic.size() > 16000) {
    append_left_only(std::span(mic).first(8000), out);
    erase_front(mic, 8000);
  }
}

std::vector<std::int16_t> drain_aligned_buses(std::vector<std::int16_t>& mic, std::vector<std::int16_t>& system,
                                              bool final) {
  std::vector<std::int16_t> out;
  drain_aligned_buses(mic, system, final, out);
  return out;
}

std::uint64_t saturating_ms_since(std::uint64_t now_ms, std::uint64_t then_ms) {
  return now_ms > then_ms ? now_ms - then_ms : 0;
}

void apply_mic_level(CaptureState& st, float level) {
  st.mic_level = std::max(level, 0.03f);
  float b = std::max(st.system_level, st.mic_level);
  b = std::max(b, 0.04f);
  b = std::min(b, 1.0f);
  st.bars[st.bar_counter % kBarCount] = b;
  st.bar_counter += 1;
}

bool mic_block(CaptureState& st, std::span<const std::int16_t> block, float level, bool dictation_capturing,
               bool meeting_active, std::uint64_t now_ms, std::uint64_t last_system_audio_ms,
               std::vector<std::int16_t>& frames) {
  frames.clear();
  apply_mic_level(st, level);
  if (dictation_capturing) {
    st.dictation_samples.insert(st.dictation_samples.end(), block.begin(), block.end());
  } else {
    st.pre_roll.push(block);
  }
  if (!meeting_active) return false;
  return meeting_mic_block(st, block, now_ms, last_system_audio_ms, frames);
}

bool meeting_mic_block(CaptureState& st, std::span<const std::int16_t> block, std::uint64_t now_ms,
                       std::uint64_t last_system_audio_ms, std::vector<std::int16_t>& frames) {
  frames.clear();
  st.mic_bus.insert(st.mic_bus.end(), block.begin(), block.end());
  if (st.mic_bus.size() < kDrainThreshold) return false;
  mix_into_bus(st.system_bus, st.bt_comm_bus);
  const bool system_quiet = saturating_ms_since(now_ms, last_system_audio_ms) > kSystemSilenceMs;
  if (system_quiet && st.system_bus.size() < st.mic_bus.size()) {
    st.system_bus.resize(st.mic_bus.size(), 0);
  }
  // System audio that came within the silence limit is only behind: an empty bus now means its next block
  // is not in yet. Draining would write the microphone's stretch with a silent right channel and put
  // that block after it, half a second late; the microphone waits for it instead (up to the bound the
  // drain keeps on a microphone bus that runs ahead).
  if (!system_quiet && st.system_bus.empty() && st.mic_bus.size() <= 2 * kDrainThreshold) return false;
  drain_aligned_buses(st.mic_bus, st.system_bus, false, frames);
  return !frames.empty();
}

namespace {

std::size_t cap_bus(std::vector<std::int16_t>& bus) {
  if (bus.size() <= kSystemBusCap) return 0;
  // Drop a second more than needed, so a bus that stays undrained is trimmed once a second, not per block.
  const std::size_t drop = bus.size() - (kSystemBusCap - 16000);
  erase_front(bus, drop);
  return drop;
}

}  // namespace

std::size_t loopback_block(CaptureState& st, std::span<const std::int16_t> block, float level, bool meeting_active) {
  st.system_level = level;
  if (!meeting_active) return 0;
  st.system_bus.insert(st.system_bus.end(), block.begin(), block.end());
  const std::size_t dropped = cap_bus(st.system_bus);
  st.system_samples_dropped += dropped;
  return dropped;
}

std::size_t bt_comm_block(CaptureState& st, std::span<const std::int16_t> block, float level, bool meeting_active) {
  st.system_level = std::max(st.system_level, level);
  if (!meeting_active) return 0;
  st.bt_comm_bus.insert(st.bt_comm_bus.end(), block.begin(), block.end());
  const std::size_t dropped = cap_bus(st.bt_comm_bus);
  st.system_samples_dropped += dropped;
  return dropped;
}

}  // namespace tovren::audio_engine
