// A meeting recorded on a real sound server: the private PulseAudio daemon of scripts/test, whose default
// input is a 440 Hz sine source and whose default output is a null sink. A different tone is played into
// the sink while the meeting records; the spool must carry the microphone on the left and the played tone
// on the right, without gaps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <thread>

#include "audio_engine/audio_engine.h"
#include "audio_engine/spool.h"
#include "audio_engine/wav.h"
#include "platform/linux/audio_pulse.h"
#include "support/recorded_audio.h"
#include "support/temp_dir.h"

namespace tovren::audio_engine {
namespace {

constexpr double kPlayedHz = 1000.0;

// Longest run of silent samples in [from, to).
std::size_t longest_silence(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  std::size_t best = 0;
  std::size_t run = 0;
  for (std::size_t i = from; i < to; ++i) {
    run = std::abs(s[i]) <= 2 ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

TEST(PulseMeetingTest, RecordsMicrophoneLeftAndPlayedToneRight) {
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no private sound server (PULSE_SERVER unset)";
  test::TempDir dir;

  const auto tone_path = dir / "tone.wav";
  test::write_tone_wav(tone_path, kPlayedHz, 4);

  auto audio = platform::make_pulse_audio_service();
  ASSERT_TRUE(audio->default_input_device().has_value()) << "the sound server has no default microphone";
  ASSERT_TRUE(audio->default_output_device().has_value());
  const auto spool_dir = dir / "spool";
  std::filesystem::create_directories(spool_dir);

  AudioEngine engine(audio);
  const auto meta = engine.start_meeting_capture(spool_dir, "Real device", "Test", true, std::nullopt);
  EXPECT_TRUE(engine.loopback_active);
  const pid_t player = test::play_wav(tone_path);
  ASSERT_NE(player, 0) << "paplay could not be started";
  // Recorded for 3 s, and on until 1.5 s of the played tone is in: on a busy machine the player can take
  // seconds to start streaming, which a fixed 3 s would count as tone lost.
  const auto wav = audio_engine::spool_wav_path(spool_dir, meta.session_id);
  const auto started = std::chrono::steady_clock::now();
  auto tone_frames_so_far = [&]() -> std::size_t {
    const auto so_far = test::read_stereo_wav(wav);
    if (!so_far) return 0;
    std::size_t from = 0;
    while (from < so_far->right.size() && std::abs(so_far->right[from]) < 1000) ++from;
    return so_far->right.size() - from;
  };
  std::this_thread::sleep_for(std::chrono::seconds(3));
  while (tone_frames_so_far() < 16000u * 3 / 2 && std::chrono::steady_clock::now() - started < std::chrono::seconds(15))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto done = engine.stop_meeting_capture();
  kill(player, SIGTERM);
  int status = 0;
  waitpid(player, &status, 0);
  ASSERT_TRUE(done.has_value());

  const auto recording = test::read_stereo_wav(audio_engine::spool_wav_path(spool_dir, meta.session_id));
  ASSERT_TRUE(recording);
  EXPECT_EQ(recording->channels, 2);
  EXPECT_EQ(recording->rate, 16000u);
  const std::vector<std::int16_t>& left = recording->left;
  const std::vector<std::int16_t>& right = recording->right;
  const std::size_t frames = left.size();
  ASSERT_GT(frames, 16000u * 5 / 2) << "under 2.5 s of audio in a 3 s recording";

  // Microphone: the whole recording after the first 100 ms, up to its last sample (the stop pads the
  // shorter channel with silence at the very end).
  std::size_t mic_end = frames;
  while (mic_end > 1600 && std::abs(left[mic_end - 1]) <= 2) --mic_end;
  const double mic_hz = test::tone_frequency(left, 1600, mic_end);
  EXPECT_NEAR(mic_hz, 440.0, 440.0 * 0.02);
  EXPECT_LE(longest_silence(left, 1600, mic_end), 320u) << "a gap over 20 ms on the microphone channel";

  // Played tone: from where it starts to where it ends.
  std::size_t first = 0;
  while (first < frames && std::abs(right[first]) < 1000) ++first;
  std::size_t last = frames;
  while (last > first && std::abs(right[last - 1]) < 1000) --last;
  ASSERT_GT(last - first, 16000u) << "under 1 s of the played tone arrived";
  const double sys_hz = test::tone_frequency(right, first + 800, last - 800);
  std::printf("frames %zu, microphone %.1f Hz, played tone %.1f Hz over samples %zu..%zu\n", frames, mic_hz, sys_hz,
              first, last);
  EXPECT_NEAR(sys_hz, kPlayedHz, kPlayedHz * 0.02);
  EXPECT_LE(longest_silence(right, first, last), 320u) << "a gap over 20 ms on the system channel";
}

TEST(PulseMeetingTest, TheMeterTestLeavesAMicrophoneOnlyMeetingAsItWas) {
  // The settings' level check during a meeting that records the microphone only: the tone played to the
  // speakers must stay out of the recording, and the microphone channel must run on without a gap.
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no private sound server (PULSE_SERVER unset)";
  test::TempDir dir;
  const auto tone_path = dir / "tone.wav";
  test::write_tone_wav(tone_path, kPlayedHz, 4);
  auto audio = platform::make_pulse_audio_service();
  ASSERT_TRUE(audio->default_input_device().has_value()) << "the sound server has no default microphone";
  const auto spool_dir = dir / "spool";
  std::filesystem::create_directories(spool_dir);

  AudioEngine engine(audio);
  const auto meta = engine.start_meeting_capture(spool_dir, "Microphone only", "Test", false, std::nullopt);
  const pid_t player = test::play_wav(tone_path);
  ASSERT_NE(player, 0) << "paplay could not be started";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  engine.start_meter_test(std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_GT(engine.audio_levels_snapshot().mic, 0.03f) << "the check reads the microphone's level";
  engine.stop_meter_test();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto done = engine.stop_meeting_capture();
  kill(player, SIGTERM);
  int status = 0;
  waitpid(player, &status, 0);
  ASSERT_TRUE(done.has_value());

  const auto recording = test::read_stereo_wav(audio_engine::spool_wav_path(spool_dir, meta.session_id));
  ASSERT_TRUE(recording);
  const std::vector<std::int16_t>& left = recording->left;
  const std::vector<std::int16_t>& right = recording->right;
  const std::size_t frames = left.size();
  ASSERT_GT(frames, 16000u * 2) << "under 2 s of audio in a 2.5 s recording";
  const auto loud = std::count_if(right.begin(), right.end(), [](std::int16_t v) { return std::abs(v) > 2; });
  EXPECT_EQ(loud, 0) << "system audio in the right channel of a microphone-only meeting";
  std::size_t mic_end = frames;
  while (mic_end > 1600 && std::abs(left[mic_end - 1]) <= 2) --mic_end;
  EXPECT_NEAR(test::tone_frequency(left, 1600, mic_end), 440.0, 440.0 * 0.02);
  EXPECT_LE(longest_silence(left, 1600, mic_end), 320u) << "a gap over 20 ms on the microphone channel";
}

}  // namespace
}  // namespace tovren::audio_engine
