#pragma once
// Conversion of captured blocks to the program's one internal format (16 kHz mono signed 16-bit) and the
// level meter. Per block and stateless: no filter state or resampling position carries over between blocks.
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

// Meter level of a non-empty block, in [0, 1] (an empty block gives 0).
float rms_level(std::span<const std::int16_t> samples);

// Round half away from zero and saturate to the 16-bit range.
std::int16_t round_to_i16(float scaled);

}  // namespace tovren::audio_engine
