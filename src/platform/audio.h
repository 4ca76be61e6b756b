#pragma once
// Sound devices and capture streams: enumeration of inputs and outputs, their default stream formats,
// microphone capture and loopback capture of an output device, and device-change notification.
//
// Every call that talks to a sound server has a deadline, so a hung server or device makes the call fail
// with an error instead of blocking its caller. With no sound server at all, listings are empty and the
// defaults are absent.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tovren::platform {

enum class SampleFormat { I16, I32, U16, F32, U8, I24, F64, Unknown };

// Short name of a format, as shown in errors ("I16", "U8", "F64").
std::string_view sample_format_name(SampleFormat f);

struct StreamFormat {
  SampleFormat format = SampleFormat::F32;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
};

struct AudioDevice {
  std::string id;                   // the backend's own identifier (stable while the device exists)
  std::optional<std::string> name;  // the human name; none when it cannot be read
};

// A failure of the sound facility; the message is the facility's own text.
class AudioError : public Error {
 public:
  using Error::Error;
};

// One delivered block of interleaved samples in the stream's own format. The spans are valid only during
// the callback.
using CaptureData = std::variant<std::span<const float>, std::span<const std::int16_t>,
                                 std::span<const std::int32_t>, std::span<const std::uint16_t>>;
using CaptureDataCallback = std::function<void(const CaptureData&)>;
using CaptureErrorCallback = std::function<void(const std::string& error)>;

// A built capture stream. Data callbacks run on a capture thread of the stream's own, only after start()
// and never after the stream is destroyed (the destructor stops the stream and joins its thread).
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Throws AudioError.
  virtual void start() = 0;
  // True once the stream has stopped delivering for good: its device went away or the sound server
  // ended. A failed stream is never moved to another device; the owner closes it and opens a new one.
  // The error callback runs when this becomes true (it also runs for warnings that are not failures).
  virtual bool failed() const { return false; }
};

class AudioService {
 public:
  virtual ~AudioService() = default;

  // Listings in the backend's order. Throw AudioError when the listing itself fails.
  virtual std::vector<AudioDevice> input_devices() = 0;
  virtual std::vector<AudioDevice> output_devices() = 0;
  virtual std::optional<AudioDevice> default_input_device() = 0;
  virtual std::optional<AudioDevice> default_output_device() = 0;

  // Throw AudioError.
  virtual StreamFormat default_input_format(const AudioDevice& device) = 0;
  virtual StreamFormat default_output_format(const AudioDevice& device) = 0;

  // Build a stream (not yet delivering). Throw AudioError. `format` is normally the device's default.
  virtual std::unique_ptr<CaptureStream> build_input_stream(const AudioDevice& device, const StreamFormat& format,
                                                            CaptureDataCallback on_data,
                                                            CaptureErrorCallback on_error) = 0;
  // Records what an output device plays.
  virtual std::unique_ptr<CaptureStream> build_loopback_stream(const AudioDevice& output, const StreamFormat& format,
                                                               CaptureDataCallback on_data,
                                                               CaptureErrorCallback on_error) = 0;

  // `on_change` runs on a backend thread whenever devices appear, vanish or the defaults change, and when
  // the connection to the sound server is lost or comes back (the subscription outlives a restart of the
  // server); it must return quickly and must not call back into the service. Returns an id for
  // unsubscribe.
  virtual std::uint64_t subscribe_device_changes(std::function<void()> on_change) = 0;
  // After it returns, the callback of `id` is not running and never runs again.
  virtual void unsubscribe_device_changes(std::uint64_t id) = 0;
};

}  // namespace tovren::platform
