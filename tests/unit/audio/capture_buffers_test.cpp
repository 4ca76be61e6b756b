#include "audio_engine/capture_buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace tovren::audio_engine {
namespace {

std::vector<std::int16_t> iota_samples(std::size_t n, int first) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>((first + static_cast<int>(i)) % 30000);
  return v;
}

TEST(PreRollRingTest, CapacityAndNewestKept) {
  EXPECT_EQ(PreRollRing(16000, 600).capacity(), 9600u);
  EXPECT_EQ(PreRollRing(8000, 10).capacity(), 256u);

  PreRollRing ring(16000, 600);
  ring.push(iota_samples(9000, 0));
  ring.push(iota_samples(1000, 9000));
  std::vector<std::int16_t> out;
  ring.copy_to(out);
  EXPECT_EQ(out, iota_samples(9600, 400));  // the 400 oldest dropped
  EXPECT_EQ(ring.size(), 9600u);

  ring.push(iota_samples(12000, 100));
  ring.drain_to(out);
  EXPECT_EQ(out, iota_samples(9600, 100 + 2400));  // the block's last 9600
  EXPECT_TRUE(ring.empty());

  // Many small pushes wrap around the circular buffer and keep order.
  for (int i = 0; i < 100; ++i) ring.push(iota_samples(160, i * 160));
  ring.drain_to(out);
  EXPECT_EQ(out, iota_samples(9600, 16000 - 9600));
}

TEST(BusTest, MixSaturatesAndPads) {
  std::vector<std::int16_t> target = {10000, -20000};
  std::vector<std::int16_t> source = {30000, -20000, 5};
  mix_into_bus(target, source);
  EXPECT_EQ(target, (std::vector<std::int16_t>{32767, -32768, 5}));
  EXPECT_TRUE(source.empty());
}

TEST(BusTest, FinalDrainPadsTheShorterSide) {
  std::vector<std::int16_t> mic(100, 7);
  std::vector<std::int16_t> sys(40, -3);
  const auto frames = drain_aligned_buses(mic, sys, true);
  ASSERT_EQ(frames.size(), 200u);
  EXPECT_EQ(frames[2 * 39], 7);
  EXPECT_EQ(frames[2 * 39 + 1], -3);
  for (std::size_t i = 40; i < 100; ++i) EXPECT_EQ(frames[2 * i + 1], 0);
  EXPECT_TRUE(mic.empty());
  EXPECT_TRUE(sys.empty());
}

// A microphone block arriving while a meeting records: its append may reach the drain threshold.
TEST(BusTest, MicBlockDrainTable) {
  struct Case {
    const char* name;
    std::size_t mic_before;  // the block adds one more sample
    std::size_t sys;
    std::uint64_t loopback_age_ms;
    std::size_t aligned;     // frames with both channels from the buses
    std::size_t left_only;   // frames after them with a silent right channel
    std::size_t mic_left;
    std::size_t sys_left;
  };
  const Case cases[] = {
      {"7999 samples: nothing", 7998, 3000, 10, 0, 0, 7999, 3000},
      {"8000th sample drains", 7999, 8000, 10, 8000, 0, 0, 0},
      {"system behind, loopback 100 ms old", 7999, 6000, 100, 6000, 0, 2000, 0},
      {"system behind, loopback 151 ms old: padded", 7999, 6000, 151, 8000, 0, 0, 0},
      {"system empty, loopback quiet: silent right", 7999, 0, 151, 0, 8000, 0, 0},
      {"system empty, loopback 100 ms old: its block is awaited", 7999, 0, 100, 0, 0, 8000, 0},
      {"system empty, microphone over 1 s ahead: silent right", 16000, 0, 100, 0, 16001, 0, 0},
      {"microphone far ahead", 29999, 10000, 100, 10000, 8000, 12000, 0},
      {"system far ahead: its surplus goes, nothing left to lag", 8999, 20000, 100, 9000, 0, 0, 0},
      {"system 8000 ahead is only behind in its pairing", 8999, 17000, 100, 9000, 0, 0, 8000},
  };
  for (const auto& c : cases) {
    CaptureState st;
    st.mic_bus.assign(c.mic_before, 1);
    st.system_bus.assign(c.sys, 2);
    std::vector<std::int16_t> frames;
    const std::int16_t block[] = {1};
    const std::uint64_t now = 1'000'000;
    const bool drained = mic_block(st, block, 0.5f, false, true, now, now - c.loopback_age_ms, frames);
    EXPECT_EQ(drained, c.aligned + c.left_only > 0) << c.name;
    ASSERT_EQ(frames.size(), 2 * (c.aligned + c.left_only)) << c.name;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < c.aligned; ++i) bad += frames[2 * i] != 1 || frames[2 * i + 1] == 1;
    for (std::size_t i = c.aligned; i < c.aligned + c.left_only; ++i) bad += frames[2 * i] != 1 || frames[2 * i + 1] != 0;
    EXPECT_EQ(bad, 0u) << c.name;
    EXPECT_EQ(st.mic_bus.size(), c.mic_left) << c.name;
    EXPECT_EQ(st.system_bus.size(), c.sys_left) << c.name;
  }
}

TEST(BusTest, AfterAMicrophoneStallBothChannelsCarryTheSameMoment) {
  // 10 ms blocks from both streams, each sample the block's time in 10 ms steps; the microphone delivers
  // nothing for 1.5 s while the loopback goes on. From the first drain after it comes back, every frame
  // pairs the microphone and the system audio of the same moment.
  CaptureState st;
  std::vector<std::int16_t> frames;
  std::vector<std::pair<std::int16_t, std::int16_t>> out;
  for (std::uint64_t t = 10; t <= 5000; t += 10) {
    const std::vector<std::int16_t> block(160, static_cast<std::int16_t>(t / 10));
    loopback_block(st, block, 0.5f, true);
    if (t > 1000 && t <= 2500) continue;
    if (mic_block(st, block, 0.5f, false, true, t, t, frames)) {
      for (std::size_t i = 0; i < frames.size(); i += 2) out.emplace_back(frames[i], frames[i + 1]);
    }
  }
  const auto resumed = std::find_if(out.begin(), out.end(), [](const auto& f) { return f.first > 100; });
  ASSERT_NE(resumed, out.end());
  std::size_t apart = 0;
  for (auto it = resumed; it != out.end(); ++it) apart += it->first != it->second;
  EXPECT_EQ(apart, 0u) << "the system channel lags after the stall, first pair " << resumed->first << "/"
                       << resumed->second << ", last " << out.back().first << "/" << out.back().second;
  EXPECT_GT(out.end() - resumed, 16000);
}

TEST(BusTest, SystemAlignedFramesKeepTheirOrderAfterPadding) {
  // Right channel: 6000 real samples then zeros for the silent stretch.
  CaptureState st;
  st.mic_bus.assign(7999, 1);
  st.system_bus.assign(6000, 2);
  std::vector<std::int16_t> frames;
  const std::int16_t block[] = {1};
  ASSERT_TRUE(mic_block(st, block, 0.1f, false, true, 1000, 0, frames));
  EXPECT_EQ(frames[2 * 5999 + 1], 2);
  EXPECT_EQ(frames[2 * 6000 + 1], 0);
}

TEST(BusTest, ALoopbackBlockBehindItsMicrophoneBlockLeavesNoGap) {
  // 10 ms blocks from both streams. The loopback starts at the moment of a drain, so the microphone bus
  // stays near full and drains at every block; then one loopback block comes 10 ms late, after the
  // microphone's next block. The system channel must run on without a hole.
  CaptureState st;
  const std::vector<std::int16_t> mic(160, 1);
  const std::vector<std::int16_t> sys(160, 2);
  std::vector<std::int16_t> right;
  std::vector<std::int16_t> frames;
  std::uint64_t last_system = 0;
  std::size_t system_sent = 0;
  for (std::uint64_t t = 10; t <= 3000; t += 10) {
    const int loopback_blocks = t < 1500 || t == 2010 ? 0 : t == 2020 ? 2 : 1;
    for (int k = 0; k < loopback_blocks; ++k) {
      loopback_block(st, sys, 0.5f, true);
      last_system = t;
      system_sent += sys.size();
    }
    if (mic_block(st, mic, 0.5f, false, true, t, last_system, frames)) {
      for (std::size_t i = 0; i < frames.size(); i += 2) right.push_back(frames[i + 1]);
    }
  }
  const auto first = std::find(right.begin(), right.end(), 2);
  ASSERT_NE(first, right.end());
  EXPECT_EQ(std::count(first, right.end(), 0), 0) << "silence inside the system audio";
  EXPECT_EQ(static_cast<std::size_t>(std::count(first, right.end(), 2)) + st.system_bus.size(), system_sent);
}

TEST(BusTest, HandsFreeAudioIsMixedBeforeTheDrain) {
  CaptureState st;
  st.mic_bus.assign(7999, 1);
  st.system_bus.assign(8000, 10000);
  st.bt_comm_bus.assign(100, 30000);
  std::vector<std::int16_t> frames;
  const std::int16_t block[] = {1};
  ASSERT_TRUE(mic_block(st, block, 0.1f, false, true, 1000, 990, frames));
  EXPECT_EQ(frames[1], 32767);
  EXPECT_EQ(frames[2 * 100 + 1], 10000);
}

TEST(BusTest, MicBlockFeedsPreRollOrDictationAndBars) {
  CaptureState st;
  std::vector<std::int16_t> frames;
  const std::vector<std::int16_t> block(160, 5);
  mic_block(st, block, 0.0f, false, false, 0, 0, frames);
  EXPECT_EQ(st.pre_roll.size(), 160u);
  EXPECT_TRUE(st.mic_bus.empty());  // no meeting
  EXPECT_FLOAT_EQ(st.mic_level, 0.03f);
  EXPECT_FLOAT_EQ(st.bars[0], 0.04f);
  EXPECT_EQ(st.bar_counter, 1u);

  mic_block(st, block, 0.5f, true, false, 0, 0, frames);
  EXPECT_EQ(st.dictation_samples.size(), 160u);
  EXPECT_EQ(st.pre_roll.size(), 160u);

  // The bar takes the louder of the two meters; the ring of 24 wraps.
  st.system_level = 0.9f;
  for (int i = 0; i < 23; ++i) apply_mic_level(st, 0.2f);
  EXPECT_EQ(st.bar_counter, 25u);
  EXPECT_FLOAT_EQ(st.bars[0], 0.9f);
  EXPECT_FLOAT_EQ(st.bars[1], 0.5f);  // the dictation block's bar, system level was 0 then
}

TEST(BusTest, SystemBusesAreCappedWhenNothingDrainsThem) {
  CaptureState st;
  const std::vector<std::int16_t> block(1600, 3);
  std::size_t dropped = 0;
  for (int i = 0; i < 200; ++i) {  // 20 s of loopback with no microphone block at all
    dropped += loopback_block(st, block, 0.2f, true);
    dropped += bt_comm_block(st, block, 0.2f, true);
  }
  EXPECT_LE(st.system_bus.size(), kSystemBusCap);
  EXPECT_LE(st.bt_comm_bus.size(), kSystemBusCap);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(st.system_samples_dropped, dropped);
  // Not recording: nothing is kept, the level still moves.
  CaptureState idle;
  loopback_block(idle, block, 0.4f, false);
  EXPECT_TRUE(idle.system_bus.empty());
  EXPECT_FLOAT_EQ(idle.system_level, 0.4f);
}

}  // namespace
}  // namespace tovren::audio_engine
