// A meeting recorded on a real sound server: the private PulseAudio daemon of scripts/test, whose default
// input is a 440 Hz sine source and whose default output is a null sink. A different tone is played into
// the sink while the meeting records; the spool must carry the microphone on the left and the played tone
// on the right, without gaps.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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
#include "support/temp_dir.h"

extern char** environ;

namespace tovren::audio_engine {
namespace {

constexpr double kPlayedHz = 1000.0;

struct Channel {
  std::vector<std::int16_t> s;
};

// Frequency from the positive-going zero crossings of samples [from, to).
double frequency(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  double first = -1;
  double last = -1;
  std::size_t crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      const double t = static_cast<double>(i - 1) + static_cast<double>(-s[i - 1]) / (s[i] - s[i - 1]);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return static_cast<double>(crossings - 1) / ((last - first) / 16000.0);
}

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

pid_t play(const std::filesystem::path& wav) {
  std::string prog = "paplay";
  // A player buffer that survives a busy machine; the monitor still delivers in ~10 ms fragments
  // because our record stream asks for them.
  std::string latency = "--latency-msec=100";
  std::string file = wav.string();
  char* argv[] = {prog.data(), latency.data(), file.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "paplay", nullptr, nullptr, argv, environ) != 0) return 0;
  return pid;
}

TEST(PulseMeetingTest, RecordsMicrophoneLeftAndPlayedToneRight) {
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no private sound server (PULSE_SERVER unset)";
  test::TempDir dir;

  // 4 s of a 1000 Hz tone, 48 kHz stereo.
  std::vector<std::int16_t> tone(48000 * 4 * 2);
  for (std::size_t f = 0; f < tone.size() / 2; ++f) {
    const auto v = static_cast<std::int16_t>(12000.0 * std::sin(2.0 * std::numbers::pi * kPlayedHz * f / 48000.0));
    tone[2 * f] = tone[2 * f + 1] = v;
  }
  const auto tone_path = dir / "tone.wav";
  {
    const auto bytes = encode_wav_pcm16(tone, 48000, 2);
    std::ofstream(tone_path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
  }

  auto audio = platform::make_pulse_audio_service();
  ASSERT_TRUE(audio->default_input_device().has_value()) << "the sound server has no default microphone";
  ASSERT_TRUE(audio->default_output_device().has_value());
  const auto spool_dir = dir / "spool";
  std::filesystem::create_directories(spool_dir);

  AudioEngine engine(audio);
  const auto meta = engine.start_meeting_capture(spool_dir, "Real device", "Test", true, std::nullopt);
  EXPECT_TRUE(engine.loopback_active);
  const pid_t player = play(tone_path);
  ASSERT_NE(player, 0) << "paplay could not be started";
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto done = engine.stop_meeting_capture();
  kill(player, SIGTERM);
  int status = 0;
  waitpid(player, &status, 0);
  ASSERT_TRUE(done.has_value());

  std::ifstream in(audio_engine::spool_wav_path(spool_dir, meta.session_id), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), kWavHeaderBytes);
  EXPECT_EQ(bytes[22], 2);                                                    // channels
  EXPECT_EQ(static_cast<unsigned char>(bytes[24]) | bytes[25] << 8, 16000);  // rate
  const std::size_t frames = (bytes.size() - kWavHeaderBytes) / 4;
  Channel left, right;
  left.s.resize(frames);
  right.s.resize(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    std::int16_t lr[2];
    std::memcpy(lr, bytes.data() + kWavHeaderBytes + 4 * i, 4);
    left.s[i] = lr[0];
    right.s[i] = lr[1];
  }
  ASSERT_GT(frames, 16000u * 5 / 2) << "under 2.5 s of audio in a 3 s recording";

  // Microphone: the whole recording after the first 100 ms, up to its last sample (the stop pads the
  // shorter channel with silence at the very end).
  std::size_t mic_end = frames;
  while (mic_end > 1600 && std::abs(left.s[mic_end - 1]) <= 2) --mic_end;
  const double mic_hz = frequency(left.s, 1600, mic_end);
  EXPECT_NEAR(mic_hz, 440.0, 440.0 * 0.02);
  EXPECT_LE(longest_silence(left.s, 1600, mic_end), 320u) << "a gap over 20 ms on the microphone channel";

  // Played tone: from where it starts to where it ends.
  std::size_t first = 0;
  while (first < frames && std::abs(right.s[first]) < 1000) ++first;
  std::size_t last = frames;
  while (last > first && std::abs(right.s[last - 1]) < 1000) --last;
  ASSERT_GT(last - first, 16000u) << "under 1 s of the played tone arrived";
  const double sys_hz = frequency(right.s, first + 800, last - 800);
  std::printf("frames %zu, microphone %.1f Hz, played tone %.1f Hz over samples %zu..%zu\n", frames, mic_hz, sys_hz,
              first, last);
  EXPECT_NEAR(sys_hz, kPlayedHz, kPlayedHz * 0.02);
  EXPECT_LE(longest_silence(right.s, first, last), 320u) << "a gap over 20 ms on the system channel";
}

}  // namespace
}  // namespace tovren::audio_engine
