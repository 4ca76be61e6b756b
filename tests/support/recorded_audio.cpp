#include "support/recorded_audio.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

#include <spawn.h>

#include <string>

#include "audio_engine/wav.h"

extern char** environ;

namespace tovren::test {

void write_tone_wav(const std::filesystem::path& path, double hz, double seconds) {
  std::vector<std::int16_t> tone(static_cast<std::size_t>(48000 * seconds) * 2);
  for (std::size_t f = 0; f < tone.size() / 2; ++f) {
    const auto v = static_cast<std::int16_t>(12000.0 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(f) / 48000.0));
    tone[2 * f] = tone[2 * f + 1] = v;
  }
  const auto bytes = audio_engine::encode_wav_pcm16(tone, 48000, 2);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

pid_t play_wav(const std::filesystem::path& path) {
  std::string prog = "paplay";
  // A player buffer that survives a busy machine: a player put off for longer than its buffer holds
  // underruns, and the sink plays silence that no recording could have caught (the sound server logs an
  // "implicit underrun" for it). 100 ms underran under a full parallel test run. The monitor still
  // delivers in ~10 ms fragments because the program's record stream asks for them.
  std::string latency = "--latency-msec=1000";
  std::string file = path.string();
  char* argv[] = {prog.data(), latency.data(), file.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "paplay", nullptr, nullptr, argv, environ) != 0) return 0;
  return pid;
}

std::optional<StereoRecording> read_stereo_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() <= audio_engine::kWavHeaderBytes) return std::nullopt;
  StereoRecording r;
  r.channels = bytes[22];
  r.rate = static_cast<unsigned char>(bytes[24]) | static_cast<unsigned char>(bytes[25]) << 8;
  const std::size_t frames = (bytes.size() - audio_engine::kWavHeaderBytes) / 4;
  r.left.resize(frames);
  r.right.resize(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    std::int16_t lr[2];
    std::memcpy(lr, bytes.data() + audio_engine::kWavHeaderBytes + 4 * i, 4);
    r.left[i] = lr[0];
    r.right[i] = lr[1];
  }
  return r;
}

double tone_frequency(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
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

}  // namespace tovren::test
