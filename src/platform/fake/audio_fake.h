#pragma once
// A scriptable sound facility: input and output devices that deliver silence, a tone or the samples of a
// WAV file, in real time on a thread per stream, or synchronously when a test calls deliver().
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace tovren::platform {

struct FakeSource {
  enum class Kind { Silence, Tone, Samples };
  Kind kind = Kind::Silence;
  double frequency_hz = 440.0;
  float amplitude = 0.5f;
  std::vector<float> samples;  // mono, played in a loop on every channel

  static FakeSource silence() { return {}; }
  static FakeSource tone(double frequency_hz, float amplitude = 0.5f);
  static FakeSource from_samples(std::vector<float> mono);
  // A 16-bit PCM WAV file (channels averaged). Throws Error on a file that is not one.
  static FakeSource wav_file(const std::filesystem::path& path);
};

struct FakeAudioDevice {
  std::string id;
  std::optional<std::string> name;
  StreamFormat format{SampleFormat::F32, 1, 48000};
  FakeSource source;
  bool fail_format = false;
  bool fail_build = false;
  bool fail_start = false;
  std::chrono::milliseconds open_delay{0};  // building a stream blocks this long (a hung device)
};

class FakeAudio : public AudioService {
 public:
  // One input "Fake Microphone" (silence, mono float 48 kHz) and one output "Fake Speakers" (silence,
  // stereo float 48 kHz), both the defaults; real-time delivery on.
  FakeAudio();
  ~FakeAudio() override;

  void set_inputs(std::vector<FakeAudioDevice> devices);
  void set_outputs(std::vector<FakeAudioDevice> devices);
  void set_default_input(std::optional<std::string> id);
  void set_default_output(std::optional<std::string> id);
  void set_source(const std::string& device_id, FakeSource source);
  void set_listing_fails(bool fails);
  // Every device query first waits this long (a sound server that is slow to answer).
  void set_query_delay(std::chrono::milliseconds delay);
  // Off: started streams deliver only when deliver() is called.
  void set_realtime(bool on);
  // Runs the device-change callbacks (as a backend would after a hot-plug).
  void notify_device_change();

  // Generates `frames` frames from the device's source and hands them to every started stream on it.
  // Returns the number of streams that received them.
  std::size_t deliver(const std::string& device_id, std::size_t frames);
  std::size_t deliver_block(const std::string& device_id, const CaptureData& data);
  // A run-time warning of every stream on the device; the streams go on.
  void fail_streams(const std::string& device_id, const std::string& error);
  // Every stream on the device stops for good (the device was unplugged): it reports `error` once and
  // says it failed.
  void lose_streams(const std::string& device_id, const std::string& error);

  std::size_t open_stream_count();
  std::vector<std::string> started_stream_devices();  // "in:id" / "loop:id", in opening order
  std::uint64_t streams_built() const { return built_.load(); }

  // AudioService
  std::vector<AudioDevice> input_devices() override;
  std::vector<AudioDevice> output_devices() override;
  std::optional<AudioDevice> default_input_device() override;
  std::optional<AudioDevice> default_output_device() override;
  StreamFormat default_input_format(const AudioDevice& device) override;
  StreamFormat default_output_format(const AudioDevice& device) override;
  std::unique_ptr<CaptureStream> build_input_stream(const AudioDevice& device, const StreamFormat& format,
                                                    CaptureDataCallback on_data,
                                                    CaptureErrorCallback on_error) override;
  std::unique_ptr<CaptureStream> build_loopback_stream(const AudioDevice& output, const StreamFormat& format,
                                                       CaptureDataCallback on_data,
                                                       CaptureErrorCallback on_error) override;
  std::uint64_t subscribe_device_changes(std::function<void()> on_change) override;
  void unsubscribe_device_changes(std::uint64_t id) override;

  struct StreamState;

 private:
  std::unique_ptr<CaptureStream> build(bool loopback, const AudioDevice& device, const StreamFormat& format,
                                       CaptureDataCallback on_data, CaptureErrorCallback on_error);
  std::optional<FakeAudioDevice> find(bool output, const std::string& id);
  std::vector<std::shared_ptr<StreamState>> streams_of(const std::string& device_id);

  std::mutex mutex_;
  std::vector<FakeAudioDevice> inputs_;
  std::vector<FakeAudioDevice> outputs_;
  std::optional<std::string> default_input_;
  std::optional<std::string> default_output_;
  bool listing_fails_ = false;
  std::chrono::milliseconds query_delay_{0};
  void wait_query_delay();
  bool realtime_ = true;
  std::vector<std::weak_ptr<StreamState>> streams_;
  std::atomic<std::uint64_t> built_{0};

  std::mutex subs_mutex_;
  std::map<std::uint64_t, std::function<void()>> subs_;
  std::uint64_t next_sub_ = 1;
};

}  // namespace tovren::platform
