/*
 * Simulates the sound service in memory. Each built stream has a state block that its stream
 * object owns and the service only watches through a weak pointer. Blocks are produced when a
 * caller asks for frames or, in real-time mode, by the stream's own thread every 10 ms, and both
 * ways use the same generator. One mutex guards devices and settings, another the subscriptions,
 * and each stream has its own, held while its callbacks run. Where the service mutex and a stream
 * mutex are held together, the service one is taken first.
 */
#include "platform/fake/audio_fake.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <thread>

namespace tovren::platform {

FakeSource FakeSource::tone(double frequency_hz, float amplitude) {
  FakeSource s;
  s.kind = Kind::Tone;
  s.frequency_hz = frequency_hz;
  s.amplitude = amplitude;
  return s;
}

FakeSource FakeSource::from_samples(std::vector<float> mono) {
  FakeSource s;
  s.kind = Kind::Samples;
  s.samples = std::move(mono);
  return s;
}

namespace {

// Putting the value together byte by byte makes the result independent of the host's byte order
// and of the pointer's alignment.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

FakeSource FakeSource::wav_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("Cannot open WAV file " + path.string());
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    throw Error("Not a WAV file: " + path.string());
  }
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;
  std::size_t pos = 12;
  // Walks the chunks in file order; fewer than 8 bytes left cannot hold a chunk header and end the
  // walk.
  while (pos + 8 <= bytes.size()) {
    const std::uint32_t size = le32(&bytes[pos + 4]);
    const std::size_t body = pos + 8;
    // A chunk that claims more bytes than the file holds is cut to what is there, so a truncated
    // recording still loads.
    const std::size_t avail = std::min<std::size_t>(size, bytes.size() - body);
    if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && avail >= 16) {
      if (le16(&bytes[body]) != 1) throw Error("WAV file is not integer PCM: " + path.string());
      channels = le16(&bytes[body + 2]);
      bits = le16(&bytes[body + 14]);
    } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
      // Channels and bits are still 0 when no usable format chunk came earlier, so data ahead of
      // its format is refused here too.
      if (channels == 0 || bits != 16) throw Error("WAV file is not 16-bit PCM: " + path.string());
      // An incomplete last frame is dropped: 10 bytes of stereo give 10 / 4 = 2 frames.
      const std::size_t frames = avail / (2u * channels);
      std::vector<float> mono(frames);
      for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) {
          // The cast brings back the sign: bytes FF FF read as 65535 and become -1.
          const auto v = static_cast<std::int16_t>(le16(&bytes[body + (f * channels + c) * 2]));
          sum += static_cast<float>(v) / 32767.0f;
        }
        mono[f] = sum / static_cast<float>(channels);
      }
      return from_samples(std::move(mono));
    }
    // Chunks are padded to an even length, so one of 5 bytes moves the position on by 6.
    pos = body + size + (size & 1u);
  }
  throw Error("WAV file has no data: " + path.string());
}

// The part of a stream that its FakeStream and the service both reach. The callbacks, the source
// and the generator's position are used under `mutex`, so a delivery never sees a half-changed
// source.
struct FakeAudio::StreamState {
  std::string device_id;
  bool loopback = false;
  StreamFormat format;
  FakeSource source;
  CaptureDataCallback on_data;
  CaptureErrorCallback on_error;

  std::mutex mutex;
  bool started = false;
  bool alive = true;
  // Atomic because failed() reads it without taking the mutex, which lets a callback ask while the
  // mutex is held.
  std::atomic<bool> lost{false};  // the device went away: nothing is delivered any more
  double phase = 0.0;
  std::size_t pos = 0;
  // Sample buffers, kept between blocks to reuse their memory. The spans given to on_data point
  // into them, so the next block overwrites what an earlier span showed.
  std::vector<float> f32;
  std::vector<std::int16_t> i16;
  std::vector<std::int32_t> i32;
  std::vector<std::uint16_t> u16;

  float next_sample() {
    switch (source.kind) {
      case FakeSource::Kind::Silence: return 0.0f;
      case FakeSource::Kind::Tone: {
        const float v = source.amplitude * static_cast<float>(std::sin(phase));
        // The step is one sample's share of a turn: 480 Hz at 48000 Hz advances by a hundredth, so
        // a cycle takes 100 samples. A sample rate of 0 counts as 1 to avoid dividing by zero.
        phase += 2.0 * std::numbers::pi * source.frequency_hz / static_cast<double>(std::max(1u, format.sample_rate));
        if (phase > 2.0 * std::numbers::pi) phase -= 2.0 * std::numbers::pi;
        return v;
      }
      case FakeSource::Kind::Samples: {
        if (source.samples.empty()) return 0.0f;
        // The recording repeats from its start when it runs out; the empty case above must come
        // first, as a remainder by zero is undefined.
        const float v = source.samples[pos % source.samples.size()];
        ++pos;
        return v;
      }
    }
    return 0.0f;
  }

  // Caller holds `mutex`.
  bool deliver_generated(std::size_t frames) {
    if (!started || !alive || lost) return false;
    const std::size_t ch = std::max<std::size_t>(1, format.channels);
    f32.resize(frames * ch);
    for (std::size_t f = 0; f < frames; ++f) {
      const float v = next_sample();
      // The source is mono; every channel of a frame gets the same value.
      for (std::size_t c = 0; c < ch; ++c) f32[f * ch + c] = v;
    }
    switch (format.format) {
      case SampleFormat::I16:
        i16.resize(f32.size());
        for (std::size_t i = 0; i < f32.size(); ++i) {
          // Clamping first keeps loud samples from overflowing: 0.5 gives 16384, and 1.5 gives the
          // same 32767 as 1.0.
          i16[i] = static_cast<std::int16_t>(std::lround(std::clamp(f32[i], -1.0f, 1.0f) * 32767.0f));
        }
        on_data(std::span<const std::int16_t>(i16));
        break;
      case SampleFormat::I32:
        i32.resize(f32.size());
        for (std::size_t i = 0; i < f32.size(); ++i) {
          // The factor is a double because a float cannot hold 2147483647 and would round it up to
          // a value that does not fit.
          i32[i] = static_cast<std::int32_t>(std::llround(std::clamp(f32[i], -1.0f, 1.0f) * 2147483647.0));
        }
        on_data(std::span<const std::int32_t>(i32));
        break;
      case SampleFormat::U16:
        u16.resize(f32.size());
        for (std::size_t i = 0; i < f32.size(); ++i) {
          // Unsigned samples are centred on 32768: silence gives 32768 and -1.0 gives 0, while 1.0
          // would give 65536 and is cut to 65535.
          u16[i] = static_cast<std::uint16_t>(
              std::clamp(std::lround(std::clamp(f32[i], -1.0f, 1.0f) * 32768.0f) + 32768L, 0L, 65535L));
        }
        on_data(std::span<const std::uint16_t>(u16));
        break;
      // CaptureData has no alternative for the remaining formats, so they are delivered as floats
      // like F32.
      default:
        on_data(std::span<const float>(f32));
        break;
    }
    return true;
  }
};

namespace {

// The stream object handed to the owner. It holds the state's lasting reference; the service takes
// others only for the length of a call.
class FakeStream : public CaptureStream {
 public:
  FakeStream(std::shared_ptr<FakeAudio::StreamState> st, bool realtime, bool fail_start)
      : st_(std::move(st)), realtime_(realtime), fail_start_(fail_start) {}

  ~FakeStream() override {
    // The thread is joined before the mutex is taken: it locks that mutex in each round, so
    // joining with it held could wait forever.
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
    // Taking the mutex waits for a block that another thread is delivering by hand; once `alive`
    // is false, no further callback starts.
    std::lock_guard<std::mutex> g(st_->mutex);
    st_->alive = false;
  }

  void start() override {
    // Refuses before anything is marked, so the stream stays unstarted and delivers nothing.
    if (fail_start_) throw AudioError("Fake device refused to start");
    {
      std::lock_guard<std::mutex> g(st_->mutex);
      st_->started = true;
    }
    // The thread starts after `started` is set, so its first round already delivers. Without
    // real-time mode, blocks come only from deliver and deliver_block.
    if (realtime_) {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
  }

  bool failed() const override { return st_->lost; }

 private:
  void run(std::stop_token stop) {
    using clock = std::chrono::steady_clock;
    // One hundredth of a second of frames: 480 at 48000 Hz, 441 at 44100 Hz, and at least one for
    // very low rates.
    const std::size_t frames = std::max<std::size_t>(1, st_->format.sample_rate / 100);
    auto next = clock::now();
    std::mutex m;
    while (!stop.stop_requested()) {
      {
        std::lock_guard<std::mutex> g(st_->mutex);
        st_->deliver_generated(frames);
      }
      // The deadline moves on from the previous deadline, not from the present time, so the time
      // spent in callbacks does not add up to drift; a late round is followed by shorter waits.
      next += std::chrono::milliseconds(10);
      std::unique_lock<std::mutex> lk(m);
      // The condition is never true, so the wait ends at the deadline or at once on a stop
      // request. The local mutex guards no data; the wait just needs a lock.
      cv_.wait_until(lk, stop, next, [] { return false; });
    }
  }

  std::shared_ptr<FakeAudio::StreamState> st_;
  bool realtime_;
  bool fail_start_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

AudioDevice to_device(const FakeAudioDevice& d) { return AudioDevice{d.id, d.name}; }

}  // namespace

FakeAudio::FakeAudio() {
  inputs_.push_back(FakeAudioDevice{"fake-mic", std::string("Fake Microphone"), {SampleFormat::F32, 1, 48000}, {}});
  outputs_.push_back(FakeAudioDevice{"fake-speakers", std::string("Fake Speakers"), {SampleFormat::F32, 2, 48000}, {}});
  default_input_ = "fake-mic";
  default_output_ = "fake-speakers";
}

FakeAudio::~FakeAudio() = default;

// Changes only what later lookups see. Open streams carry their own copy of format and source and
// go on until they are closed or lose_streams is called.
void FakeAudio::set_inputs(std::vector<FakeAudioDevice> devices) {
  std::lock_guard<std::mutex> g(mutex_);
  inputs_ = std::move(devices);
}
void FakeAudio::set_outputs(std::vector<FakeAudioDevice> devices) {
  std::lock_guard<std::mutex> g(mutex_);
  outputs_ = std::move(devices);
}
void FakeAudio::set_default_input(std::optional<std::string> id) {
  std::lock_guard<std::mutex> g(mutex_);
  default_input_ = std::move(id);
}
void FakeAudio::set_default_output(std::optional<std::string> id) {
  std::lock_guard<std::mutex> g(mutex_);
  default_output_ = std::move(id);
}
void FakeAudio::set_listing_fails(bool fails) {
  std::lock_guard<std::mutex> g(mutex_);
  listing_fails_ = fails;
}
// Read once when a stream is built, so a change leaves streams that exist already as they are.
void FakeAudio::set_realtime(bool on) {
  std::lock_guard<std::mutex> g(mutex_);
  realtime_ = on;
}

// Stores the source in the device record for streams built later, then in the streams already
// open.
void FakeAudio::set_source(const std::string& device_id, FakeSource source) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto* list : {&inputs_, &outputs_}) {
      for (auto& d : *list) {
        if (d.id == device_id) d.source = source;
      }
    }
  }
  // The service mutex is released by now because streams_of locks it again, and it is not
  // recursive.
  for (auto& st : streams_of(device_id)) {
    std::lock_guard<std::mutex> g(st->mutex);
    st->source = source;
    // New samples play from their first one; a tone keeps its phase.
    st->pos = 0;
  }
}

void FakeAudio::notify_device_change() {
  std::vector<std::function<void()>> subs;
  {
    std::lock_guard<std::mutex> g(subs_mutex_);
    // The callbacks are copied and then run with no lock held, so one that subscribes or
    // unsubscribes does not deadlock.
    for (auto& [id, f] : subs_) subs.push_back(f);
  }
  for (auto& f : subs) f();
}

// Returns owning pointers, so the states outlive the lock even if a stream is closed meanwhile.
// Forgets closed streams on the way. Matching is by id alone, so an input and an output sharing an
// id are both found.
std::vector<std::shared_ptr<FakeAudio::StreamState>> FakeAudio::streams_of(const std::string& device_id) {
  std::vector<std::shared_ptr<StreamState>> out;
  std::lock_guard<std::mutex> g(mutex_);
  std::erase_if(streams_, [](const std::weak_ptr<StreamState>& w) { return w.expired(); });
  for (auto& w : streams_) {
    if (auto st = w.lock(); st && st->device_id == device_id) out.push_back(st);
  }
  return out;
}

// Returns how many streams took the block; each draws the frames from its own source position.
std::size_t FakeAudio::deliver(const std::string& device_id, std::size_t frames) {
  std::size_t n = 0;
  for (auto& st : streams_of(device_id)) {
    std::lock_guard<std::mutex> g(st->mutex);
    if (st->deliver_generated(frames)) ++n;
  }
  return n;
}

// Passes the caller's block on unchanged: the stream's source does not advance, and the sample
// type is not compared with the stream's format.
std::size_t FakeAudio::deliver_block(const std::string& device_id, const CaptureData& data) {
  std::size_t n = 0;
  for (auto& st : streams_of(device_id)) {
    std::lock_guard<std::mutex> g(st->mutex);
    if (!st->started || !st->alive || st->lost) continue;
    st->on_data(data);
    ++n;
  }
  return n;
}

void FakeAudio::lose_streams(const std::string& device_id, const std::string& error) {
  for (auto& st : streams_of(device_id)) {
    std::lock_guard<std::mutex> g(st->mutex);
    if (!st->alive || st->lost) continue;
    // Set before the callback, so failed() already returns true inside it; the check above keeps a
    // second call from reporting the loss again.
    st->lost = true;
    if (st->on_error) st->on_error(error);
  }
}

// Reports an error without ending the stream, like a warning: failed() does not change and
// delivery goes on. Streams not yet started are told as well.
void FakeAudio::fail_streams(const std::string& device_id, const std::string& error) {
  for (auto& st : streams_of(device_id)) {
    std::lock_guard<std::mutex> g(st->mutex);
    if (st->alive && st->on_error) st->on_error(error);
  }
}

// Counts streams from build to destruction, whether or not they were started or have lost their
// device.
std::size_t FakeAudio::open_stream_count() {
  std::lock_guard<std::mutex> g(mutex_);
  std::size_t n = 0;
  for (auto& w : streams_) {
    if (auto st = w.lock()) {
      std::lock_guard<std::mutex> sg(st->mutex);
      if (st->alive) ++n;
    }
  }
  return n;
}

// Lists started streams in the order they were built, such as "in:fake-mic" or
// "loop:fake-speakers"; a device with two streams appears twice.
std::vector<std::string> FakeAudio::started_stream_devices() {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<std::string> out;
  for (auto& w : streams_) {
    if (auto st = w.lock()) {
      std::lock_guard<std::mutex> sg(st->mutex);
      if (st->alive && st->started) out.push_back((st->loopback ? "loop:" : "in:") + st->device_id);
    }
  }
  return out;
}

void FakeAudio::set_query_delay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(mutex_);
  query_delay_ = delay;
}

void FakeAudio::wait_query_delay() {
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard<std::mutex> g(mutex_);
    // The delay is copied out so that the sleep holds no lock and other calls can go on meanwhile.
    delay = query_delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

std::vector<AudioDevice> FakeAudio::input_devices() {
  wait_query_delay();
  std::lock_guard<std::mutex> g(mutex_);
  if (listing_fails_) throw AudioError("Fake device listing failed");
  std::vector<AudioDevice> out;
  for (auto& d : inputs_) out.push_back(to_device(d));
  return out;
}

std::vector<AudioDevice> FakeAudio::output_devices() {
  std::lock_guard<std::mutex> g(mutex_);
  if (listing_fails_) throw AudioError("Fake device listing failed");
  std::vector<AudioDevice> out;
  for (auto& d : outputs_) out.push_back(to_device(d));
  return out;
}

// A default id that matches no listed input counts as no default, as after set_inputs has removed
// that device.
std::optional<AudioDevice> FakeAudio::default_input_device() {
  wait_query_delay();
  std::lock_guard<std::mutex> g(mutex_);
  if (!default_input_) return std::nullopt;
  for (auto& d : inputs_) {
    if (d.id == *default_input_) return to_device(d);
  }
  return std::nullopt;
}

std::optional<AudioDevice> FakeAudio::default_output_device() {
  std::lock_guard<std::mutex> g(mutex_);
  if (!default_output_) return std::nullopt;
  for (auto& d : outputs_) {
    if (d.id == *default_output_) return to_device(d);
  }
  return std::nullopt;
}

// Returns a copy, so callers can go on using the record after the lock is gone, even if the list
// is replaced.
std::optional<FakeAudioDevice> FakeAudio::find(bool output, const std::string& id) {
  std::lock_guard<std::mutex> g(mutex_);
  for (auto& d : output ? outputs_ : inputs_) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

StreamFormat FakeAudio::default_input_format(const AudioDevice& device) {
  auto d = find(false, device.id);
  if (!d) throw AudioError("The audio device is no longer available");
  if (d->fail_format) throw AudioError("Fake device format query failed");
  return d->format;
}

StreamFormat FakeAudio::default_output_format(const AudioDevice& device) {
  auto d = find(true, device.id);
  if (!d) throw AudioError("The audio device is no longer available");
  if (d->fail_format) throw AudioError("Fake device format query failed");
  return d->format;
}

std::unique_ptr<CaptureStream> FakeAudio::build(bool loopback, const AudioDevice& device, const StreamFormat& format,
                                                CaptureDataCallback on_data, CaptureErrorCallback on_error) {
  auto d = find(loopback, device.id);
  if (!d) throw AudioError("The audio device is no longer available");
  // The delay works on the copied record with no lock held, so a device removed during it does not
  // stop this build.
  if (d->open_delay.count() > 0) std::this_thread::sleep_for(d->open_delay);
  if (d->fail_build) throw AudioError("Fake device refused the stream");
  auto st = std::make_shared<StreamState>();
  st->device_id = d->id;
  st->loopback = loopback;
  // The stream delivers in the format asked for, even where it differs from the device's own
  // default.
  st->format = format;
  st->source = d->source;
  st->on_data = std::move(on_data);
  st->on_error = std::move(on_error);
  bool realtime = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    streams_.push_back(st);
    realtime = realtime_;
  }
  // Reached only when the device was found and did not refuse, so failed attempts are not counted.
  built_.fetch_add(1);
  return std::make_unique<FakeStream>(std::move(st), realtime, d->fail_start);
}

std::unique_ptr<CaptureStream> FakeAudio::build_input_stream(const AudioDevice& device, const StreamFormat& format,
                                                             CaptureDataCallback on_data,
                                                             CaptureErrorCallback on_error) {
  return build(false, device, format, std::move(on_data), std::move(on_error));
}

std::unique_ptr<CaptureStream> FakeAudio::build_loopback_stream(const AudioDevice& output, const StreamFormat& format,
                                                                CaptureDataCallback on_data,
                                                                CaptureErrorCallback on_error) {
  return build(true, output, format, std::move(on_data), std::move(on_error));
}

std::uint64_t FakeAudio::subscribe_device_changes(std::function<void()> on_change) {
  std::lock_guard<std::mutex> g(subs_mutex_);
  // Ids are handed out in rising order and not reused, so an old id cannot remove a newer
  // subscription.
  const std::uint64_t id = next_sub_++;
  subs_[id] = std::move(on_change);
  return id;
}

void FakeAudio::unsubscribe_device_changes(std::uint64_t id) {
  std::lock_guard<std::mutex> g(subs_mutex_);
  subs_.erase(id);
}

}  // namespace tovren::platform
