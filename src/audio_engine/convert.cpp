#include "audio_engine/convert.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tovren::audio_engine {

std::vector<float> i16_to_f32_samples(std::span<const std::int16_t> in) {
  std::vector<float> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i]) / 32767.0f;
  return out;
}

std::vector<float> i32_to_f32_samples(std::span<const std::int32_t> in) {
  constexpr float kScale = 1.0f / 2147483648.0f;  // 2^-31, exact
  std::vector<float> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i]) * kScale;
  return out;
}

std::vector<float> u16_to_f32_samples(std::span<const std::uint16_t> in) {
  constexpr float kScale = 1.0f / 32768.0f;  // 2^-15, exact
  std::vector<float> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    out[i] = static_cast<float>(static_cast<std::int32_t>(in[i]) - 32768) * kScale;
  }
  return out;
}

std::int16_t round_to_i16(float scaled) {
  if (std::isnan(scaled)) return 0;
  // Halves away from zero. In double, adding 0.5 to a float is exact, so truncating the sum rounds
  // exactly as std::round would, without a library call per sample.
  const double d = static_cast<double>(scaled);
  if (d >= 32767.0) return 32767;
  if (d <= -32768.0) return -32768;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(d >= 0.0 ? d + 0.5 : d - 0.5));
}

namespace {

float clamp_unit(float v) { return std::clamp(v, -1.0f, 1.0f); }

// round_to_i16 for a value already clamped to [-1, 1] times 32767 (finite, in range): the same result
// without the checks.
inline std::int16_t round_in_range(float scaled) {
  const double d = static_cast<double>(scaled);
  return static_cast<std::int16_t>(static_cast<std::int32_t>(d + std::copysign(0.5, d)));
}

std::uint64_t saturating_count(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

void convert_to_16k_mono_into(std::span<const float> samples, std::uint16_t channels_in, std::uint32_t source_rate,
                              std::uint32_t target_rate, std::vector<float>& mono, std::vector<std::int16_t>& out) {
  out.clear();
  const std::size_t channels = channels_in == 0 ? 1 : channels_in;
  const std::size_t frames = samples.size() / channels;
  if (frames == 0) return;

  // Downmix: the mean of each frame, a non-finite sample counting as silence.
  mono.resize(frames);
  const float divisor = static_cast<float>(channels);
  const float* in = samples.data();
  auto finite_or_zero = [](float v) { return std::isfinite(v) ? v : 0.0f; };
  if (channels == 1) {
    for (std::size_t f = 0; f < frames; ++f) mono[f] = clamp_unit(finite_or_zero(in[f]));
  } else if (channels == 2) {
    // Halving is exact, so multiplying by 0.5 gives the division's result.
    for (std::size_t f = 0; f < frames; ++f) {
      const float sum = (0.0f + finite_or_zero(in[2 * f])) + finite_or_zero(in[2 * f + 1]);
      mono[f] = clamp_unit(sum * 0.5f);
    }
  } else {
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      const float* frame = in + f * channels;
      for (std::size_t c = 0; c < channels; ++c) sum += finite_or_zero(frame[c]);
      mono[f] = clamp_unit(sum / divisor);
    }
  }

  // One-pole low-pass ahead of downsampling.
  if (static_cast<std::uint64_t>(source_rate) > static_cast<std::uint64_t>(target_rate) + 50) {
    const double fc = std::min(0.45 * static_cast<double>(source_rate), 7200.0);
    const double dt = 1.0 / static_cast<double>(source_rate);
    const double rc = 1.0 / (2.0 * std::numbers::pi * fc);
    const float alpha = static_cast<float>(dt / (rc + dt));
    float y = mono[0];
    for (std::size_t i = 0; i < frames; ++i) {
      y = y + alpha * (mono[i] - y);
      mono[i] = y;
    }
  }

  if (source_rate == 0 || source_rate == target_rate) {
    out.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) out[i] = round_in_range(mono[i] * 32767.0f);
    return;
  }

  const double ratio = static_cast<double>(source_rate) / static_cast<double>(target_rate);
  std::uint64_t count = saturating_count(std::floor(static_cast<double>(frames) / ratio));
  if (count == 0) count = 1;
  out.resize(static_cast<std::size_t>(count));
  const std::size_t last = frames - 1;
  for (std::uint64_t j = 0; j < count; ++j) {
    const double p = ratio * static_cast<double>(j);
    // p is never negative, so truncation is the floor.
    std::size_t i0 = p >= static_cast<double>(last) ? last : static_cast<std::size_t>(p);
    std::size_t i1 = std::min(i0 + 1, last);
    const float frac = static_cast<float>(p - static_cast<double>(i0));
    const float value = clamp_unit(mono[i1] * frac + mono[i0] * (1.0f - frac));
    out[j] = round_in_range(value * 32767.0f);
  }
}

std::vector<std::int16_t> convert_to_16k_mono(std::span<const float> samples, std::uint16_t channels,
                                              std::uint32_t source_rate, std::uint32_t target_rate) {
  std::vector<float> scratch;
  std::vector<std::int16_t> out;
  convert_to_16k_mono_into(samples, channels, source_rate, target_rate, scratch, out);
  return out;
}

float rms_level(std::span<const std::int16_t> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (std::int16_t s : samples) {
    const double v = static_cast<double>(s) / 32767.0;
    sum += v * v;
  }
  const float rms = static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
  return std::clamp(rms * 3.4f, 0.0f, 1.0f);
}

}  // namespace tovren::audio_engine
