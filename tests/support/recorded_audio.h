#pragma once
// For the tests that record from a real sound server: a tone to play into it, and the two channels of a
// recording read back and measured.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <sys/types.h>

namespace tovren::test {

// `seconds` of a sine at `hz`, 48 kHz stereo with both channels alike, written as a WAV file.
void write_tone_wav(const std::filesystem::path& path, double hz, double seconds);

// Starts paplay on the file (found on PATH, with this process's environment, so PULSE_SERVER as set
// now); its process id, or 0 when it could not start.
pid_t play_wav(const std::filesystem::path& path);

// A 16-bit stereo WAV file as recorded: its header's channel count and rate, and the two channels. None
// when the file holds no more than a header.
struct StereoRecording {
  int channels = 0;
  std::uint32_t rate = 0;
  std::vector<std::int16_t> left, right;
};
std::optional<StereoRecording> read_stereo_wav(const std::filesystem::path& path);

// Frequency of 16 kHz samples [from, to), from their positive-going zero crossings; 0 with fewer than two.
double tone_frequency(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to);

}  // namespace tovren::test
