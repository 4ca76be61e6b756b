#include "audio_engine/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace tovren::audio_engine {
namespace {

std::vector<float> constant(std::size_t n, float v) { return std::vector<float>(n, v); }

TEST(ConvertTest, OutputLengths) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::uint16_t channels;
    std::uint32_t rate;
    std::size_t expected;
  };
  const Case cases[] = {
      {"48 kHz stereo, 480 frames", 960, 2, 48000, 160},
      {"32 kHz mono, 320 frames", 320, 1, 32000, 160},
      {"44.1 kHz mono, 441 frames", 441, 1, 44100, 160},
      {"16 kHz passes through", 300, 1, 16000, 300},
      {"rate 0 passes through", 7, 1, 0, 7},
      {"3 frames at 48 kHz", 3, 1, 48000, 1},
      {"2 frames at 48 kHz (at least one)", 2, 1, 48000, 1},
      {"fewer samples than channels", 1, 2, 48000, 0},
      {"trailing partial frame ignored", 7, 2, 16000, 3},
      {"channel count 0 counts as 1", 5, 0, 16000, 5},
      {"8 kHz upsampled", 80, 1, 8000, 160},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert_to_16k_mono(constant(c.samples, 0.1f), c.channels, c.rate).size(), c.expected) << c.name;
  }
}

TEST(ConvertTest, PassThroughRoundsHalfAwayFromZeroAndClamps) {
  const std::vector<float> in = {0.5f, -0.5f, 1.5f, -1.0f, -1.5f, 0.0f, 0.25f,
                                 std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity()};
  const std::vector<std::int16_t> want = {16384, -16384, 32767, -32767, -32767, 0, 8192, 0, 0, 0};
  EXPECT_EQ(convert_to_16k_mono(in, 1, 16000), want);
}

TEST(ConvertTest, DownmixIsTheMeanWithNonFiniteAsSilence) {
  const std::vector<float> in = {0.5f, 0.0f, std::numeric_limits<float>::quiet_NaN(), 0.5f, 1.0f, 1.0f};
  const std::vector<std::int16_t> want = {8192, 8192, 32767};
  EXPECT_EQ(convert_to_16k_mono(in, 2, 16000), want);
}

TEST(ConvertTest, IntegerFormatsToFloat) {
  const std::vector<std::int16_t> i16 = {-32768, -32767, 0, 32767};
  const auto f16 = i16_to_f32_samples(i16);
  EXPECT_LT(f16[0], -1.0f);
  EXPECT_EQ(f16[1], -1.0f);
  EXPECT_EQ(f16[3], 1.0f);
  // The sample below -1 is clamped by the downmix.
  EXPECT_EQ(convert_to_16k_mono(f16, 1, 16000)[0], -32767);

  const std::vector<std::int32_t> i32 = {std::numeric_limits<std::int32_t>::min(), 1 << 30, 0};
  EXPECT_EQ(i32_to_f32_samples(i32), (std::vector<float>{-1.0f, 0.5f, 0.0f}));

  const std::vector<std::uint16_t> u16 = {0, 16384, 32768, 65535};
  const auto fu = u16_to_f32_samples(u16);
  EXPECT_EQ(fu[0], -1.0f);
  EXPECT_EQ(fu[1], -0.5f);
  EXPECT_EQ(fu[2], 0.0f);
  EXPECT_FLOAT_EQ(fu[3], 32767.0f / 32768.0f);
}

TEST(ConvertTest, LowPassOnlyAbove16050Hz) {
  // A step from 0 to 1: without the filter the second output is the plain interpolation (1.0); with it
  // the one-pole filter is still rising.
  std::vector<float> step(200, 1.0f);
  step[0] = 0.0f;
  const auto unfiltered = convert_to_16k_mono(step, 1, 16040);
  const auto filtered = convert_to_16k_mono(step, 1, 16051);
  EXPECT_EQ(unfiltered[0], 0);
  EXPECT_EQ(unfiltered[1], 32767);
  EXPECT_EQ(filtered[0], 0);  // the filter starts at the block's first sample
  EXPECT_LT(filtered[1], 30000);
  EXPECT_GT(filtered[1], 20000);
  // A constant block stays constant through the filter.
  EXPECT_EQ(convert_to_16k_mono(constant(960, 0.25f), 2, 48000), std::vector<std::int16_t>(160, 8192));
}

TEST(ConvertTest, LinearInterpolationPositions) {
  // 16040 Hz (no filter), a ramp i/1000: output j interpolates at p = 1.0025 j.
  std::vector<float> ramp(1000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 1000.0f;
  const auto out = convert_to_16k_mono(ramp, 1, 16040);
  ASSERT_EQ(out.size(), 997u);  // floor(1000 / 1.0025)
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[200], 6570);   // p = 200.5: halfway between 0.200 and 0.201
  EXPECT_EQ(out[400], 13140);  // p = 401 exactly
}

TEST(ConvertTest, AStreamKeepsItsClockAtEveryRate) {
  // Ten minutes of a 1 Hz triangle wave, delivered in 10 ms device blocks (110 frames at 11025 Hz, 220
  // at 22050: lengths whose output count has a fraction). Every output sample must land where the
  // source's clock puts it (the triangle is linear, so interpolation and the low-pass leave it within a
  // few steps), and the length must be exact to within one block, so that a microphone at any of these
  // rates stays in step with system audio at 48000 Hz.
  constexpr std::uint64_t kSeconds = 600;
  constexpr std::uint64_t kExact = kSeconds * 16000;
  constexpr std::int64_t kBlock = 160;
  const auto triangle = [](double t) {
    const double u = t - std::floor(t);
    return u < 0.5 ? 2.0 * u - 0.5 : 1.5 - 2.0 * u;
  };
  const std::uint32_t rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};
  for (const std::uint32_t rate : rates) {
    StreamConverter converter(2, rate);
    const std::uint64_t total = kSeconds * rate;
    const std::size_t block_frames = rate / 100;
    std::vector<float> block;
    std::vector<std::int16_t> out;
    std::uint64_t produced = 0;
    int worst = 0;
    std::uint64_t worst_at = 0;
    for (std::uint64_t frame = 0; frame < total;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block_frames, total - frame));
      block.resize(2 * n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<float>(triangle(static_cast<double>(frame + i) / rate));
        block[2 * i] = block[2 * i + 1] = v;
      }
      frame += n;
      converter.convert(block, out);
      for (const std::int16_t got : out) {
        const double t = static_cast<double>(produced) / 16000.0;
        const double u = t * 2.0 - std::floor(t * 2.0);
        // Away from the corners, where the filter and the interpolation round the wave off.
        if (u > 0.004 && u < 0.996) {
          const int want = static_cast<int>(std::lround(triangle(t) * 32767.0));
          if (std::abs(got - want) > worst) worst = std::abs(got - want), worst_at = produced;
        }
        ++produced;
      }
    }
    EXPECT_LE(std::llabs(static_cast<long long>(produced) - static_cast<long long>(kExact)), kBlock)
        << rate << " Hz: " << produced << " samples";
    EXPECT_LE(worst, 4) << rate << " Hz: output " << worst_at << " is off the source's clock";
  }
}

TEST(ConvertTest, RmsLevel) {
  struct Case {
    std::vector<std::int16_t> block;
    float expected;
  };
  const Case cases[] = {
      {{0, 0, 0}, 0.0f},
      {{32767, -32767}, 1.0f},  // 3.4 clamped to 1
      {std::vector<std::int16_t>(100, 1000), static_cast<float>(1000.0 / 32767.0) * 3.4f},
      {{}, 0.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(rms_level(c.block), c.expected);
}

// The conversion written the plain way, sample by sample, to hold the vectorised one against.
std::vector<std::int16_t> reference_convert(const std::vector<float>& samples, std::uint16_t channels_in,
                                            std::uint32_t rate) {
  const std::size_t channels = channels_in == 0 ? 1 : channels_in;
  const std::size_t frames = samples.size() / channels;
  if (frames == 0) return {};
  std::vector<float> mono(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) {
      const float v = samples[f * channels + c];
      sum += std::isfinite(v) ? v : 0.0f;
    }
    mono[f] = std::clamp(sum / static_cast<float>(channels), -1.0f, 1.0f);
  }
  if (rate > 16050) {
    const double fc = std::min(0.45 * rate, 7200.0);
    const double dt = 1.0 / rate;
    const double rc = 1.0 / (2.0 * std::numbers::pi * fc);
    const auto alpha = static_cast<float>(dt / (rc + dt));
    float y = mono[0];
    for (float& x : mono) x = y = y + alpha * (x - y);
  }
  auto to_i16 = [](float v) { return static_cast<std::int16_t>(std::round(std::clamp(v, -1.0f, 1.0f) * 32767.0f)); };
  std::vector<std::int16_t> out;
  if (rate == 0 || rate == 16000) {
    for (float v : mono) out.push_back(to_i16(v));
    return out;
  }
  const double ratio = rate / 16000.0;
  const auto count = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(frames / ratio)));
  for (std::size_t j = 0; j < count; ++j) {
    const double p = ratio * static_cast<double>(j);
    const std::size_t i0 = std::min(static_cast<std::size_t>(std::floor(p)), frames - 1);
    const std::size_t i1 = std::min(i0 + 1, frames - 1);
    const auto frac = static_cast<float>(p - static_cast<double>(i0));
    out.push_back(to_i16(mono[i1] * frac + mono[i0] * (1.0f - frac)));
  }
  return out;
}

TEST(ConvertTest, MatchesSampleBySampleConversion) {
  // Block lengths around the groups of four and eight the conversion works in, every channel layout
  // and the usual device rates. Without the low-pass the result is the same to the bit; with it the
  // filter's float rounding may move an output by one step, never more.
  struct Case {
    std::uint16_t channels;
    std::uint32_t rate;
    std::size_t frames;
  };
  const Case cases[] = {
      {2, 48000, 480}, {2, 48000, 481}, {2, 48000, 7},   {1, 48000, 1},  {1, 48000, 8},  {1, 48000, 9},
      {1, 44100, 441}, {2, 44100, 443}, {6, 48000, 483}, {4, 96000, 961}, {3, 32000, 327}, {8, 192000, 1923},
      {2, 22050, 225}, {1, 16051, 171}, {2, 16040, 161}, {2, 16000, 163}, {1, 8000, 83},   {1, 0, 13},
  };
  std::mt19937 rng(7);
  std::normal_distribution<float> sound(0.0f, 0.4f);  // some samples beyond full scale
  std::uniform_int_distribution<int> rare(0, 199);
  for (const auto& c : cases) {
    std::vector<float> in(c.frames * c.channels);
    for (float& v : in) {
      const int r = rare(rng);
      v = r == 0 ? std::numeric_limits<float>::quiet_NaN() : r == 1 ? std::numeric_limits<float>::infinity() : sound(rng);
    }
    const auto want = reference_convert(in, c.channels, c.rate);
    const auto got = convert_to_16k_mono(in, c.channels, c.rate);
    ASSERT_EQ(got.size(), want.size()) << c.rate << " Hz, " << c.frames << " frames";
    const int tolerance = c.rate > 16050 ? 1 : 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_LE(std::abs(got[i] - want[i]), tolerance) << c.rate << " Hz, " << c.frames << " frames, output " << i;
    }
  }
}

TEST(ConvertTest, RmsLevelMatchesTheDoubleSum) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  for (std::size_t n : {1u, 7u, 160u, 441u}) {
    std::vector<std::int16_t> block(n);
    for (auto& s : block) s = static_cast<std::int16_t>(sample(rng) / (n % 3 + 1) / 4);
    double sum = 0.0;
    for (std::int16_t s : block) sum += (s / 32767.0) * (s / 32767.0);
    const float want = std::clamp(static_cast<float>(std::sqrt(sum / static_cast<double>(n))) * 3.4f, 0.0f, 1.0f);
    EXPECT_EQ(rms_level(block), want) << n;
  }
}

}  // namespace
}  // namespace tovren::audio_engine
