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
  float r = std::round(scaled);  // halves away from zero
  if (r >= 32767.0f) return 32767;
  if (r <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(r);
}

namespace {

float clamp_unit(float v) { return std::clamp(v, -1.0f, 1.0f); }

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
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    const float* frame = samples.data() + f * channels;
    for (std::size_t c = 0; c < channels; ++c) {
      float v = frame[c];
      if (std::isfinite(v)) sum += v;
    }
    mono[f] = clamp_unit(sum / divisor);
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
    for (std::size_t i = 0; i < frames; ++i) out[i] = round_to_i16(mono[i] * 32767.0f);
    return;
  }

  const double ratio = static_cast<double>(source_rate) / static_cast<double>(target_rate);
  std::uint64_t count = saturating_count(std::floor(static_cast<double>(frames) / ratio));
  if (count == 0) count = 1;
  out.resize(static_cast<std::size_t>(count));
  const std::size_t last = frames - 1;
  for (std::uint64_t j = 0; j < count; ++j) {
    const double p = ratio * static_cast<double>(j);
    const double fl = std::floor(p);
    std::size_t i0 = fl >= static_cast<double>(last) ? last : static_cast<std::size_t>(fl);
    std::size_t i1 = std::min(i0 + 1, last);
    const float frac = static_cast<float>(p - static_cast<double>(i0));
    const float value = clamp_unit(mono[i1] * frac + mono[i0] * (1.0f - frac));
    out[j] = round_to_i16(value * 32767.0f);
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
