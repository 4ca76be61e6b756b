// 60 minutes of 48 kHz stereo float capture in 480-frame blocks through the meeting pipeline: conversion
// of the microphone and loopback blocks, metering, the two buses, the aligned drain and the spool writes.
// In the same run the conversion alone is compared with libsoxr's quick mode (48 kHz to 16 kHz mono).
#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <numbers>
#include <random>
#include <vector>

#include "audio_engine/audio_engine.h"
#include "audio_engine/convert.h"
#include "platform/fake/audio_fake.h"
#include "support/temp_dir.h"

namespace {

// Switched on around the measured loop in main, so building the inputs, the comparison with soxr,
// the warm-up and the closing of the spool stay out of the count.
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Replaces the global operator new for the whole program, so an allocation made inside the engine
// or a library during the measured loop is counted too, whichever thread makes it. That is why
// both variables are atomic. A request for zero bytes becomes one byte, because malloc(0) may
// return null and that would be taken here for exhausted memory.
void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once.
void* operator new[](std::size_t n) { return operator new(n); }
// The storage came from malloc, so the matching deletes, sized ones included, have to hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
using namespace tovren;

constexpr std::size_t kRate = 48000;
constexpr std::size_t kBlockFrames = 480;
constexpr std::size_t kMinutes = 60;
constexpr std::size_t kBlocks = kMinutes * 60 * kRate / kBlockFrames;  // 360000
// Ten seconds hold a whole number of periods of the tones used in main (4400 at 440 Hz, 4450 at
// 445 Hz), so the sine does not jump where the input wraps round.
constexpr std::size_t kInputSeconds = 10;                               // cycled through

// Interleaved stereo: the tone f1 goes to the even indexes and f2 to the odd ones, each with a
// little noise on top. The fixed seed repeats the same noise from run to run with the same
// library.
std::vector<float> make_input(double f1, double f2, unsigned seed) {
  std::vector<float> v(kInputSeconds * kRate * 2);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (std::size_t i = 0; i < v.size() / 2; ++i) {
    const double t = static_cast<double>(i) / kRate;
    v[2 * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * f1 * t)) + noise(rng);
    v[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * f2 * t)) + noise(rng);
  }
  return v;
}

// Points into the input, so the vector must outlive the pointer; 960 floats can be read from it.
// The input of 960000 floats holds 1000 blocks: b = 1003 wraps to block 3, which starts at float
// 2880.
const float* block_at(const std::vector<float>& input, std::size_t b) {
  const std::size_t per_cycle = input.size() / (2 * kBlockFrames);
  return input.data() + (b % per_cycle) * kBlockFrames * 2;
}

double conversion_seconds_ours(const std::vector<float>& input) {
  // The buffers live outside the loop so their capacity can be reused from block to block.
  std::vector<float> mono;
  std::vector<std::int16_t> out;
  std::uint64_t sink = 0;
  const auto t0 = Clock::now();
  for (std::size_t b = 0; b < kBlocks; ++b) {
    audio_engine::convert_to_16k_mono_into(std::span(block_at(input, b), kBlockFrames * 2), 2, kRate, 16000, mono,
                                           out);
    // Reading one sample of each result keeps the optimiser from dropping the conversion. A block
    // of 480 frames comes down to about 160 samples at 16 kHz, so index 7 is well inside.
    sink += static_cast<std::uint16_t>(out[7]);
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // The comparison makes the sum count as used; its outcome does not matter.
  if (sink == 42) std::puts("");
  return s;
}

double conversion_seconds_soxr(const std::vector<float>& input) {
  soxr_error_t err = nullptr;
  // Float in and float out, while our conversion writes 16-bit integers.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_QQ, 0);
  soxr_t soxr = soxr_create(48000, 16000, 1, &err, &io, &q, nullptr);
  if (!soxr || err) {
    std::fprintf(stderr, "soxr_create failed: %s\n", err ? err : "?");
    std::exit(1);
  }
  std::vector<float> mono(kBlockFrames);
  std::vector<float> out(kBlockFrames);
  double sink = 0;
  const auto t0 = Clock::now();
  for (std::size_t b = 0; b < kBlocks; ++b) {
    const float* in = block_at(input, b);
    // The resampler was created for one channel, so the stereo pair is averaged first. This is
    // inside the timed loop because our conversion is timed with its downmix as well.
    for (std::size_t i = 0; i < kBlockFrames; ++i) mono[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
    std::size_t done_in = 0, done_out = 0;
    soxr_process(soxr, mono.data(), kBlockFrames, &done_in, out.data(), out.size(), &done_out);
    // The resampler keeps state between calls and may give nothing for a block while it fills up,
    // so the output is read when it reports some.
    if (done_out) sink += out[0];
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  soxr_delete(soxr);
  if (sink == 42.0) std::puts("");
  return s;
}

}  // namespace

int main() {
  const auto mic_input = make_input(440.0, 445.0, 1);
  const auto sys_input = make_input(1000.0, 1200.0, 2);

  // Conversion against the reference, best of three each so a noisy neighbour does not decide it.
  double ours = 1e9, soxr = 1e9;
  for (int i = 0; i < 3; ++i) {
    ours = std::min(ours, conversion_seconds_ours(mic_input));
    soxr = std::min(soxr, conversion_seconds_soxr(mic_input));
  }

  // The pipeline through the engine, its spool in a temporary folder.
  test::TempDir dir;
  auto audio = std::make_shared<platform::FakeAudio>();
  audio->set_realtime(false);
  audio_engine::AudioEngine engine(audio);
  engine.start_meeting_capture(dir.path(), "Benchmark", "bench", true, std::nullopt);

  std::vector<float> mono_mic, mono_sys;
  std::vector<std::int16_t> out_mic, out_sys;
  // Sized before the measured loop, so storing a block's time allocates nothing.
  std::vector<std::uint32_t> block_ns(kBlocks);
  // Warm up the scratch buffers and the buses before counting allocations.
  for (std::size_t b = 0; b < 200; ++b) {
    audio_engine::convert_to_16k_mono_into(std::span(block_at(sys_input, b), kBlockFrames * 2), 2, kRate, 16000,
                                           mono_sys, out_sys);
    engine.on_loopback_samples(out_sys);
    audio_engine::convert_to_16k_mono_into(std::span(block_at(mic_input, b), kBlockFrames * 2), 2, kRate, 16000,
                                           mono_mic, out_mic);
    engine.on_mic_samples(out_mic);
  }
  // The count is cleared before the flag goes up, and the flag comes down before the capture is
  // stopped.
  g_allocations = 0;
  g_counting = true;
  const auto t0 = Clock::now();
  for (std::size_t b = 0; b < kBlocks; ++b) {
    const auto b0 = Clock::now();
    audio_engine::convert_to_16k_mono_into(std::span(block_at(sys_input, b), kBlockFrames * 2), 2, kRate, 16000,
                                           mono_sys, out_sys);
    engine.on_loopback_samples(out_sys);
    audio_engine::convert_to_16k_mono_into(std::span(block_at(mic_input, b), kBlockFrames * 2), 2, kRate, 16000,
                                           mono_mic, out_mic);
    engine.on_mic_samples(out_mic);
    // One figure covers both conversions and both engine calls of the block. 32 bits of
    // nanoseconds reach about 4.29 seconds.
    block_ns[b] = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - b0).count());
  }
  const double pipeline = std::chrono::duration<double>(Clock::now() - t0).count();
  g_counting = false;
  const std::uint64_t allocations = g_allocations.load();
  auto done = engine.stop_meeting_capture();
  // Without a finished session there is no file name to look up, and the size is reported as 0.
  const double spool_mb = done ? static_cast<double>(std::filesystem::file_size(
                                     dir.path() / (done->session_id + ".wav"))) / 1e6
                               : 0.0;

  std::sort(block_ns.begin(), block_ns.end());
  // The times are sorted by now: the median is at index 180000 and the 99.9 % point at 359640,
  // which leaves 360 blocks from there to the slowest. Dividing by 1000 turns nanoseconds into
  // microseconds.
  const double p50 = block_ns[kBlocks / 2] / 1000.0;
  const double p999 = block_ns[kBlocks * 999 / 1000] / 1000.0;
  // Counts input samples of both channels: 360000 blocks of 960 make 345600000.
  const double samples = static_cast<double>(kBlocks * kBlockFrames * 2);

  std::printf("blocks: %zu (480 frames, 48 kHz stereo float, %zu minutes)\n", kBlocks, kMinutes);
  std::printf("conversion_ours_msamples_per_s: %.1f\n", samples / ours / 1e6);
  std::printf("conversion_soxr_msamples_per_s: %.1f\n", samples / soxr / 1e6);
  std::printf("pipeline_seconds: %.3f\n", pipeline);
  std::printf("block_p50_us: %.1f\n", p50);
  std::printf("spool_mb: %.1f\n", spool_mb);
  std::printf("allocations: %llu\n", static_cast<unsigned long long>(allocations));
  // Time over time, so above 1 means our conversion is faster: 0.5 s against soxr's 1.0 s prints
  // 2.000.
  std::printf("conversion_vs_soxr_ratio: %.3f\n", soxr / ours);
  std::printf("pipeline_x_realtime: %.0f\n", static_cast<double>(kMinutes * 60) / pipeline);
  std::printf("block_p999_us: %.1f\n", p999);
  std::printf("allocations_per_block: %.4f\n", static_cast<double>(allocations) / kBlocks);
  return 0;
}
