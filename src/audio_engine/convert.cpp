#include "audio_engine/convert.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

inline float clamp_unit(float v) { return std::min(std::max(v, -1.0f), 1.0f); }

// Infinities and NaN (all exponent bits set) count as silence.
inline float finite_or_zero(float v) {
  return (std::bit_cast<std::uint32_t>(v) & 0x7f800000u) == 0x7f800000u ? 0.0f : v;
}

// round_to_i16 of a mono sample in [-1, 1] scaled by 32767, with float and integer steps only. For
// |f| < 2^15 the fraction f - trunc(f) is exact, so the tie test is exact and the result equals rounding
// half away from zero.
inline std::int16_t round_unit(float v) {
  const float f = clamp_unit(v) * 32767.0f;
  const std::int32_t t = static_cast<std::int32_t>(f);
  const float d = f - static_cast<float>(t);
  return static_cast<std::int16_t>(t + static_cast<std::int32_t>(d >= 0.5f) - static_cast<std::int32_t>(d <= -0.5f));
}

// Four-lane forms of the same steps (GCC vector extensions, plain SSE2 on x86-64), giving the same
// result lane by lane as the scalar functions above.
using V4 = float __attribute__((vector_size(16)));
using V4i = std::int32_t __attribute__((vector_size(16)));
using V4s = std::int16_t __attribute__((vector_size(8)));

inline V4 load4(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }
inline V4 splat(float v) { return V4{v, v, v, v}; }

inline V4 clamp_unit4(V4 v) {
#if defined(__SSE2__)
  // maxps/minps give exactly std::max(v, -1) and std::min(v, 1) (the second operand wins on NaN).
  return _mm_min_ps(_mm_max_ps(v, splat(-1.0f)), splat(1.0f));
#else
  const V4 lo = splat(-1.0f), hi = splat(1.0f);
  v = v < lo ? lo : v;
  return hi < v ? hi : v;
#endif
}

inline V4 finite_or_zero4(V4 v) {
  const V4i bits = std::bit_cast<V4i>(v);
  const V4i keep = (bits & 0x7f800000) != 0x7f800000;  // all ones where finite
  return std::bit_cast<V4>(bits & keep);
}

inline void round_unit4(V4 v, std::int16_t* out) {
  const V4 f = clamp_unit4(v) * 32767.0f;
  const V4i t = __builtin_convertvector(f, V4i);  // truncates
  const V4 d = f - __builtin_convertvector(t, V4);
  // Comparisons give -1 in the lanes where they hold.
  const V4i r = t - (d >= 0.5f) + (d <= -0.5f);
  const V4s s = __builtin_convertvector(r, V4s);
  std::memcpy(out, &s, sizeof s);
}

std::uint64_t saturating_count(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

void downmix(std::span<const float> samples, std::size_t channels, std::size_t frames, float* mono) {
  const float* in = samples.data();
  if (channels == 1) {
    std::size_t f = 0;
    for (; f + 4 <= frames; f += 4) store4(mono + f, clamp_unit4(finite_or_zero4(load4(in + f))));
    for (; f < frames; ++f) mono[f] = clamp_unit(finite_or_zero(in[f]));
  } else if (channels == 2) {
    // Halving is exact, so multiplying by 0.5 gives the division's result. "0 +" makes -0 +0, as the
    // sum over the channels starting from 0 does.
    std::size_t f = 0;
    for (; f + 4 <= frames; f += 4) {
      const V4 a = finite_or_zero4(load4(in + 2 * f));
      const V4 b = finite_or_zero4(load4(in + 2 * f + 4));
      const V4 left = __builtin_shuffle(a, b, V4i{0, 2, 4, 6});
      const V4 right = __builtin_shuffle(a, b, V4i{1, 3, 5, 7});
      store4(mono + f, clamp_unit4(((0.0f + left) + right) * 0.5f));
    }
    for (; f < frames; ++f) {
      const float sum = (0.0f + finite_or_zero(in[2 * f])) + finite_or_zero(in[2 * f + 1]);
      mono[f] = clamp_unit(sum * 0.5f);
    }
  } else {
    // For a power-of-two channel count the reciprocal is exact, so multiplying equals dividing.
    const bool exact_reciprocal = std::has_single_bit(channels);
    const float divisor = static_cast<float>(channels);
    const float reciprocal = 1.0f / divisor;
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      const float* frame = in + f * channels;
      for (std::size_t c = 0; c < channels; ++c) sum += finite_or_zero(frame[c]);
      mono[f] = clamp_unit(exact_reciprocal ? sum * reciprocal : sum / divisor);
    }
  }
}

// The one-pole low-pass y[n] = y[n-1] + alpha * (x[n] - y[n-1]), y[-1] = y0, in place.
//
// Written as y[n] = a * y[n-1] + alpha * x[n] (a = 1 - alpha), eight samples at a time: each group of
// four gets its response from zero by a two-step scan inside one vector, which does not depend on the
// previous samples; only the carry y[b-1] from one group of eight to the next is serial (one multiply
// and one add per eight samples). The result equals the sample-by-sample recurrence up to float
// rounding (a few units in the last place).
void one_pole_low_pass(float* x, std::size_t n, float alpha, float y0) {
  if (n == 0) return;
  float carry = y0;
  const double a = 1.0 - static_cast<double>(alpha);  // exact: alpha is a float in (0, 1)
  const auto af = [](double v) { return static_cast<float>(v); };
  const double a2 = a * a, a3 = a2 * a, a4 = a2 * a2, a8 = a4 * a4;
  const V4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
  const V4 alpha4 = {alpha, alpha, alpha, alpha};
  const V4 a_1 = {af(a), af(a), af(a), af(a)};
  const V4 a_2 = {af(a2), af(a2), af(a2), af(a2)};
  const V4 pow4 = {af(a), af(a2), af(a3), af(a4)};
  const float a4f = af(a4), a8f = af(a8);
  const V4i shift1 = {4, 0, 1, 2};  // lanes from the zero vector where the index is 4 or more
  const V4i shift2 = {4, 5, 0, 1};

  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    V4 lo = alpha4 * load4(x + i);
    V4 hi = alpha4 * load4(x + i + 4);
    lo += a_1 * __builtin_shuffle(lo, zero, shift1);
    hi += a_1 * __builtin_shuffle(hi, zero, shift1);
    lo += a_2 * __builtin_shuffle(lo, zero, shift2);
    hi += a_2 * __builtin_shuffle(hi, zero, shift2);
    // lo[j] and hi[j] are now the responses from zero of each group of four.
    const float mid = a4f * carry + lo[3];
    const float next = a8f * carry + (a4f * lo[3] + hi[3]);
    store4(x + i, lo + pow4 * carry);
    store4(x + i + 4, hi + pow4 * mid);
    carry = next;
  }
  float y = carry;
  for (; i < n; ++i) {
    y = y + alpha * (x[i] - y);
    x[i] = y;
  }
}

// The coefficient of the low-pass ahead of downsampling; 0 when the source is not filtered (up to 50 Hz
// above the target).
float low_pass_alpha(std::uint32_t source_rate, std::uint32_t target_rate) {
  if (static_cast<std::uint64_t>(source_rate) <= static_cast<std::uint64_t>(target_rate) + 50) return 0.0f;
  const double fc = std::min(0.45 * static_cast<double>(source_rate), 7200.0);
  const double dt = 1.0 / static_cast<double>(source_rate);
  const double rc = 1.0 / (2.0 * std::numbers::pi * fc);
  return static_cast<float>(dt / (rc + dt));
}

// Output j takes mono sample j * R exactly (the position has no fraction).
template <std::size_t R>
void decimate(const float* mono, std::size_t step, std::size_t count, std::int16_t* out) {
  const std::size_t r = R ? R : step;
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const float* m = mono + j * r;
    round_unit4(V4{m[0], m[r], m[2 * r], m[3 * r]}, out + j);
  }
  for (; j < count; ++j) out[j] = round_unit(mono[j * r]);
}

}  // namespace

void convert_to_16k_mono_into(std::span<const float> samples, std::uint16_t channels_in, std::uint32_t source_rate,
                              std::uint32_t target_rate, std::vector<float>& mono, std::vector<std::int16_t>& out) {
  out.clear();
  const std::size_t channels = channels_in == 0 ? 1 : channels_in;
  const std::size_t frames = samples.size() / channels;
  if (frames == 0) return;

  mono.resize(frames);
  downmix(samples, channels, frames, mono.data());

  // One-pole low-pass ahead of downsampling.
  if (const float alpha = low_pass_alpha(source_rate, target_rate); alpha > 0.0f) {
    one_pole_low_pass(mono.data(), frames, alpha, mono[0]);
  }

  if (source_rate == 0 || source_rate == target_rate) {
    out.resize(frames);
    std::size_t i = 0;
    for (; i + 4 <= frames; i += 4) round_unit4(load4(mono.data() + i), out.data() + i);
    for (; i < frames; ++i) out[i] = round_unit(mono[i]);
    return;
  }

  const double ratio = static_cast<double>(source_rate) / static_cast<double>(target_rate);
  std::uint64_t count = saturating_count(std::floor(static_cast<double>(frames) / ratio));
  if (count == 0) count = 1;
  out.resize(static_cast<std::size_t>(count));

  if (target_rate != 0 && source_rate % target_rate == 0) {
    // A whole ratio: every position p = ratio * j is a whole sample index with no fraction, and since
    // count <= frames / ratio (or count is 1), it never passes the last frame. The interpolation's
    // weights are then 1 and 0, so the output is the sample itself.
    const std::size_t step = source_rate / target_rate;
    switch (step) {
      case 2: decimate<2>(mono.data(), step, out.size(), out.data()); break;
      case 3: decimate<3>(mono.data(), step, out.size(), out.data()); break;
      case 6: decimate<6>(mono.data(), step, out.size(), out.data()); break;
      default: decimate<0>(mono.data(), step, out.size(), out.data()); break;
    }
    return;
  }

  const std::size_t last = frames - 1;
  for (std::uint64_t j = 0; j < count; ++j) {
    const double p = ratio * static_cast<double>(j);
    // p is never negative, so truncation is the floor.
    const std::size_t i0 = p >= static_cast<double>(last) ? last : static_cast<std::size_t>(p);
    const std::size_t i1 = std::min(i0 + 1, last);
    const float frac = static_cast<float>(p - static_cast<double>(i0));
    out[j] = round_unit(mono[i1] * frac + mono[i0] * (1.0f - frac));
  }
}

StreamConverter::StreamConverter(std::uint16_t channels, std::uint32_t source_rate, std::uint32_t target_rate)
    : channels_(channels == 0 ? 1 : channels),
      source_rate_(source_rate),
      target_rate_(target_rate),
      alpha_(low_pass_alpha(source_rate, target_rate)) {}

void StreamConverter::convert(std::span<const float> samples, std::vector<std::int16_t>& out) {
  out.clear();
  const std::size_t frames = samples.size() / channels_;
  if (frames == 0) return;
  mono_.resize(frames + 1);
  float* const mono = mono_.data() + 1;
  downmix(samples, channels_, frames, mono);
  if (alpha_ > 0.0f) {
    one_pole_low_pass(mono, frames, alpha_, started_ ? filter_y_ : mono[0]);
    filter_y_ = mono[frames - 1];
  }
  if (!started_) mono_[0] = mono[0];  // never read: the first output lies on the first sample
  started_ = true;

  if (source_rate_ == 0 || target_rate_ == 0 || source_rate_ == target_rate_) {
    out.resize(frames);
    std::size_t i = 0;
    for (; i + 4 <= frames; i += 4) round_unit4(load4(mono + i), out.data() + i);
    for (; i < frames; ++i) out[i] = round_unit(mono[i]);
    mono_[0] = mono[frames - 1];
    return;
  }

  // Every output lies at a whole number of target periods from the stream's first sample; its position
  // is kept as a whole frame index and a remainder in 1/target_rate frames, so it never drifts.
  const auto last = static_cast<std::int64_t>(frames) - 1;
  const auto rate = static_cast<double>(target_rate_);
  while (next_ < last || (next_ == last && phase_ == 0)) {
    const float a = mono[next_];  // next_ >= -1: mono[-1] is the previous block's last sample
    if (phase_ == 0) {
      out.push_back(round_unit(a));
    } else {
      const auto frac = static_cast<float>(static_cast<double>(phase_) / rate);
      out.push_back(round_unit(mono[next_ + 1] * frac + a * (1.0f - frac)));
    }
    phase_ += source_rate_;
    next_ += static_cast<std::int64_t>(phase_ / target_rate_);
    phase_ %= target_rate_;
  }
  next_ -= static_cast<std::int64_t>(frames);
  mono_[0] = mono[frames - 1];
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
  // The sum of squares is an exact integer (at most 2^30 per sample), so scaling it once by 32767^2
  // gives the sum of (s / 32767)^2 without a division per sample.
  std::uint64_t sum = 0;
  for (std::int16_t s : samples) {
    const std::int32_t v = s;
    sum += static_cast<std::uint32_t>(v * v);
  }
  const double mean = static_cast<double>(sum) / (32767.0 * 32767.0) / static_cast<double>(samples.size());
  const float rms = static_cast<float>(std::sqrt(mean));
  return std::clamp(rms * 3.4f, 0.0f, 1.0f);
}

}  // namespace tovren::audio_engine
