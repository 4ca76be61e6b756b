#pragma once
// Conversion of captured blocks to the program's one internal format (16 kHz mono signed 16-bit) and the
// level meter. A capture stream converts through its own StreamConverter, which carries the resampling
// position and the filter from block to block; convert_to_16k_mono converts one block on its own.
#include <cstdint>
#include <span>
#include <vector>

namespace tovren::audio_engine {

inline constexpr std::uint32_t kInternalRate = 16000;

std::vector<float> i16_to_f32_samples(std::span<const std::int16_t> in);
std::vector<float> i32_to_f32_samples(std::span<const std::int32_t> in);
std::vector<float> u16_to_f32_samples(std::span<const std::uint16_t> in);

// Interleaved float samples to mono at `target_rate`: downmix, one-pole low-pass when downsampling, linear
// interpolation. Non-finite samples count as silence.
std::vector<std::int16_t> convert_to_16k_mono(std::span<const float> samples, std::uint16_t channels,
                                              std::uint32_t source_rate, std::uint32_t target_rate = kInternalRate);
// The same, writing into `out` (cleared first) and using `scratch` for the mono block, so that a caller
// that keeps both vectors allocates nothing once they have grown.
void convert_to_16k_mono_into(std::span<const float> samples, std::uint16_t channels, std::uint32_t source_rate,
                              std::uint32_t target_rate, std::vector<float>& scratch, std::vector<std::int16_t>& out);

// The conversion of one capture stream, block after block. Whatever the block length, the output keeps
// the source's clock: a block whose length in output samples has a fraction leaves that fraction to the
// next one, so a recording is as long as the audio that went in (to within one output sample) and two
// streams of different rates stay in step. Used by one thread at a time.
class StreamConverter {
 public:
  StreamConverter(std::uint16_t channels, std::uint32_t source_rate, std::uint32_t target_rate = kInternalRate);
  // Converts the next block of interleaved samples into `out` (cleared first); a trailing partial frame
  // is ignored. Allocates nothing once its buffers have grown to the block length.
  void convert(std::span<const float> samples, std::vector<std::int16_t>& out);

 private:
  std::size_t channels_;
  std::uint32_t source_rate_;
  std::uint32_t target_rate_;
  float alpha_ = 0.0f;  // the low-pass coefficient; 0 when the source is not filtered
  bool started_ = false;
  float filter_y_ = 0.0f;
  // mono_[0] is the previous block's last sample, so an output can fall between two blocks.
  std::vector<float> mono_;
  // Where the next output sample lies, counted in source frames from the start of the current block:
  // next_ + phase_ / target_rate_. next_ is -1 when it lies between the previous block and this one.
  std::int64_t next_ = 0;
  std::uint64_t phase_ = 0;
};

// Meter level of a non-empty block, in [0, 1] (an empty block gives 0).
float rms_level(std::span<const std::int16_t> samples);

// Round half away from zero and saturate to the 16-bit range.
std::int16_t round_to_i16(float scaled);

}  // namespace tovren::audio_engine
