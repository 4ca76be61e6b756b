#include "platform/linux/audio_pulse.h"

#include <pulse/pulseaudio.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace tovren::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConnectDeadline = std::chrono::milliseconds(2000);
constexpr auto kOperationDeadline = std::chrono::milliseconds(2000);
constexpr auto kStreamDeadline = std::chrono::milliseconds(3000);
// Between attempts to reach a sound server that is not answering (it may be restarting).
constexpr auto kReconnectPause = std::chrono::milliseconds(500);
constexpr std::uint32_t kFragmentUsec = 10000;  // ~10 ms fragments, so levels and drains arrive on time
constexpr double kRingSeconds = 4.0;
// Backlog checks for the pacing of blocks (see run_capture).
constexpr auto kBacklogWindow = std::chrono::seconds(5);

struct SourceRow {
  std::string name;
  std::optional<std::string> description;
  bool monitor = false;
  pa_sample_spec spec{};
};

struct SinkRow {
  std::string name;
  std::optional<std::string> description;
  std::string monitor_source;
  pa_sample_spec spec{};
};

StreamFormat format_of(const pa_sample_spec& ss) {
  StreamFormat f;
  switch (ss.format) {
    case PA_SAMPLE_S16LE: f.format = SampleFormat::I16; break;
    case PA_SAMPLE_S32LE: f.format = SampleFormat::I32; break;
    default: f.format = SampleFormat::F32; break;  // the server converts anything else to float for us
  }
  f.channels = ss.channels;
  f.sample_rate = ss.rate;
  return f;
}

std::size_t bytes_per_sample(SampleFormat f) { return f == SampleFormat::I16 || f == SampleFormat::U16 ? 2 : 4; }

pa_sample_format_t pa_format_of(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16: return PA_SAMPLE_S16LE;
    case SampleFormat::I32: return PA_SAMPLE_S32LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    default: return PA_SAMPLE_INVALID;
  }
}

// Bytes handed from the server's callback to the stream's capture thread.
struct Ring {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::uint8_t> buf;
  std::size_t start = 0;
  std::size_t len = 0;
  std::uint64_t overflow_bytes = 0;
  bool stop = false;
  std::optional<std::string> error;

  explicit Ring(std::size_t capacity) : buf(std::max<std::size_t>(capacity, 4096)) {}

  // Caller holds mutex. Keeps the newest bytes when the capture thread falls behind.
  void push(const std::uint8_t* data, std::size_t n) {
    const std::size_t cap = buf.size();
    if (n > cap) {
      overflow_bytes += n - cap;
      data += n - cap;
      n = cap;
    }
    if (len + n > cap) {
      const std::size_t drop = len + n - cap;
      start = (start + drop) % cap;
      len -= drop;
      overflow_bytes += drop;
    }
    std::size_t pos = (start + len) % cap;
    for (std::size_t i = 0; i < n;) {
      const std::size_t chunk = std::min(n - i, cap - pos);
      if (data) {
        std::memcpy(buf.data() + pos, data + i, chunk);
      } else {
        std::memset(buf.data() + pos, 0, chunk);
      }
      i += chunk;
      pos = (pos + chunk) % cap;
    }
    len += n;
  }

  void pop(std::uint8_t* out, std::size_t n) {
    const std::size_t cap = buf.size();
    for (std::size_t i = 0; i < n;) {
      const std::size_t chunk = std::min(n - i, cap - start);
      std::memcpy(out + i, buf.data() + start, chunk);
      i += chunk;
      start = (start + chunk) % cap;
    }
    len -= n;
  }
};

class PulseCore : public std::enable_shared_from_this<PulseCore> {
 public:
  PulseCore() {
    ml_ = pa_threaded_mainloop_new();
    if (ml_ && pa_threaded_mainloop_start(ml_) < 0) {
      pa_threaded_mainloop_free(ml_);
      ml_ = nullptr;
    }
  }

  ~PulseCore() {
    if (!ml_) return;
    pa_threaded_mainloop_lock(ml_);
    closing_ = true;
    if (retry_event_) {
      pa_threaded_mainloop_get_api(ml_)->time_free(retry_event_);
      retry_event_ = nullptr;
    }
    drop_context_locked();
    pa_threaded_mainloop_unlock(ml_);
    pa_threaded_mainloop_stop(ml_);
    pa_threaded_mainloop_free(ml_);
  }

  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
    ~Lock() { pa_threaded_mainloop_unlock(ml_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* ml_;
  };

  pa_threaded_mainloop* mainloop() const { return ml_; }

  // Caller holds the lock (and is not the main loop thread). Returns the ready context, connecting first
  // when needed; nullptr when no server answers. After a failed attempt callers do not wait again for a
  // short pause: the main loop keeps trying on its own meanwhile (see schedule_retry_locked).
  pa_context* context_locked() {
    if (!ml_) return nullptr;
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return ctx_;
    const bool connecting = ctx_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_));
    if (!connecting) {
      if (Clock::now() < next_attempt_) return nullptr;
      start_connect_locked();
      if (!ctx_) return nullptr;
    }
    const bool ok = wait_locked(
        [this] {
          if (!ctx_) return true;
          const auto s = pa_context_get_state(ctx_);
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        kConnectDeadline);
    if (!ok || !ctx_ || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      next_attempt_ = Clock::now() + kReconnectPause;
      return nullptr;
    }
    return ctx_;
  }

  // Caller holds the lock. Waits for `done` with a deadline; the main loop thread signals on every event
  // we care about, and a timer event ends the wait at the deadline.
  template <class Done>
  bool wait_locked(Done done, std::chrono::milliseconds deadline) {
    struct Timer {
      pa_threaded_mainloop* ml;
      bool fired = false;
    } timer{ml_};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(ml_);
    timeval tv{};
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(deadline).count()));
    pa_time_event* te = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
          auto* t = static_cast<Timer*>(ud);
          t->fired = true;
          pa_threaded_mainloop_signal(t->ml, 0);
        },
        &timer);
    while (!done() && !timer.fired) pa_threaded_mainloop_wait(ml_);
    api->time_free(te);
    return done();
  }

  // Caller holds the lock. Runs one query operation to completion or cancels it at the deadline.
  bool run_operation_locked(pa_operation* op, const bool& done) {
    if (!op) return false;
    const bool ok = wait_locked([&] { return done; }, kOperationDeadline);
    if (!ok) pa_operation_cancel(op);  // its callback never runs after this
    pa_operation_unref(op);
    return ok;
  }

  void signal() { pa_threaded_mainloop_signal(ml_, 0); }

  std::uint64_t subscribe(std::function<void()> f) {
    std::lock_guard<std::mutex> g(subs_mutex_);
    const std::uint64_t id = next_sub_++;
    subs_[id] = std::move(f);
    return id;
  }

  void unsubscribe(std::uint64_t id) {
    // Notifications run on the main loop thread with its lock held: taking the lock waits out a running one.
    std::optional<Lock> lock;
    if (ml_ && !pa_threaded_mainloop_in_thread(ml_)) lock.emplace(ml_);
    std::lock_guard<std::mutex> g(subs_mutex_);
    subs_.erase(id);
  }

 private:
  void drop_context_locked() {
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  // Caller holds the lock. Replaces any old context with a new one that connects in the background; its
  // state callback takes it from there. Never waits, so the main loop thread may call it too.
  void start_connect_locked() {
    drop_context_locked();
    next_attempt_ = Clock::now() + kReconnectPause;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tovren Desktop");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "app.tovren.desktop");
    ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(ml_), "Tovren Desktop", props);
    pa_proplist_free(props);
    if (!ctx_) {
      schedule_retry_locked();
      return;
    }
    pa_context_set_state_callback(ctx_, &PulseCore::on_context_state, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      drop_context_locked();
      schedule_retry_locked();
    }
  }

  // Caller holds the lock. Once the server has gone, the main loop tries to reach it again every pause,
  // so the device list and the change notifications come back by themselves when it returns.
  void schedule_retry_locked() {
    if (closing_ || retry_event_) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(ml_);
    timeval tv{};
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>(kReconnectPause).count()));
    retry_event_ = api->time_new(
        api, &tv,
        [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* ud) {
          auto* self = static_cast<PulseCore*>(ud);
          a->time_free(e);
          self->retry_event_ = nullptr;
          if (self->closing_) return;
          if (self->ctx_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(self->ctx_))) return;  // already on it
          self->start_connect_locked();
        },
        this);
  }

  static void on_context_state(pa_context* c, void* ud) {
    auto* self = static_cast<PulseCore*>(ud);
    const auto s = pa_context_get_state(c);
    if (s == PA_CONTEXT_READY) {
      pa_context_set_subscribe_callback(c, &PulseCore::on_subscribe_event, self);
      if (pa_operation* op = pa_context_subscribe(
              c,
              static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                  PA_SUBSCRIPTION_MASK_SERVER),
              nullptr, nullptr)) {
        pa_operation_unref(op);
      }
      self->notify_subscribers();  // the devices are back (or there for the first time)
    } else if (!PA_CONTEXT_IS_GOOD(s)) {
      // The failed context stays until the retry replaces it: it must not be freed inside its own callback.
      self->schedule_retry_locked();
      self->notify_subscribers();  // every device is gone with the server
    }
    self->signal();
  }

  void notify_subscribers() {
    std::lock_guard<std::mutex> g(subs_mutex_);
    for (auto& [id, f] : subs_) f();
  }

  static void on_subscribe_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* ud) {
    static_cast<PulseCore*>(ud)->notify_subscribers();
  }

  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_time_event* retry_event_ = nullptr;
  bool closing_ = false;
  Clock::time_point next_attempt_{};
  std::mutex subs_mutex_;
  std::map<std::uint64_t, std::function<void()>> subs_;
  std::uint64_t next_sub_ = 1;
};

SourceRow source_row(const pa_source_info& info) {
  SourceRow r;
  r.name = info.name ? info.name : "";
  if (info.description) r.description = info.description;
  r.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  r.spec = info.sample_spec;
  return r;
}

SinkRow sink_row(const pa_sink_info& info) {
  SinkRow r;
  r.name = info.name ? info.name : "";
  if (info.description) r.description = info.description;
  r.monitor_source = info.monitor_source_name ? info.monitor_source_name : "";
  r.spec = info.sample_spec;
  return r;
}

// One listing of the server's sources or sinks (`list` is the library's list query), each entry made a row
// by `row_of`. Empty when no server answers; AudioError `failure` when the server fails the query or
// misses the deadline.
template <class Row, class Info>
std::vector<Row> list_server_rows(PulseCore& core,
                                  pa_operation* (*list)(pa_context*, void (*)(pa_context*, const Info*, int, void*),
                                                        void*),
                                  Row (*row_of)(const Info&), const char* failure) {
  struct Q {
    PulseCore* core = nullptr;
    Row (*row_of)(const Info&) = nullptr;
    std::vector<Row> rows;
    bool done = false;
    bool failed = false;
  } q;
  q.core = &core;
  q.row_of = row_of;
  if (!core.mainloop()) return {};
  PulseCore::Lock lock(core.mainloop());
  pa_context* ctx = core.context_locked();
  if (!ctx) return {};
  pa_operation* op = list(
      ctx,
      [](pa_context*, const Info* info, int eol, void* ud) {
        auto* x = static_cast<Q*>(ud);
        if (eol != 0) {
          x->failed = eol < 0;
          x->done = true;
          x->core->signal();
          return;
        }
        x->rows.push_back(x->row_of(*info));
      },
      &q);
  if (!core.run_operation_locked(op, q.done) || q.failed) throw AudioError(failure);
  return q.rows;
}

class PulseCaptureStream : public CaptureStream {
 public:
  // `paced`: release blocks one block-time apart (microphones; see run_capture).
  PulseCaptureStream(std::shared_ptr<PulseCore> core, const std::string& source, const StreamFormat& format,
                     bool paced, CaptureDataCallback on_data, CaptureErrorCallback on_error)
      : core_(std::move(core)),
        format_(format),
        paced_(paced),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {
    pa_sample_spec ss{};
    ss.format = pa_format_of(format.format);
    ss.rate = format.sample_rate;
    ss.channels = static_cast<std::uint8_t>(std::clamp<unsigned>(format.channels, 1, PA_CHANNELS_MAX));
    if (ss.format == PA_SAMPLE_INVALID || !pa_sample_spec_valid(&ss)) {
      throw AudioError("Unsupported stream format for the sound server");
    }
    frame_bytes_ = pa_frame_size(&ss);
    block_bytes_ = frame_bytes_ * std::max<std::size_t>(1, ss.rate / 100);
    ring_ = std::make_shared<Ring>(static_cast<std::size_t>(kRingSeconds * ss.rate) * frame_bytes_);

    PulseCore::Lock lock(core_->mainloop());
    pa_context* ctx = core_->context_locked();
    if (!ctx) throw AudioError("No sound server is running");
    stream_ = pa_stream_new(ctx, "Tovren capture", &ss, nullptr);
    if (!stream_) throw AudioError(pa_strerror(pa_context_errno(ctx)));
    pa_stream_set_state_callback(stream_, &PulseCaptureStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseCaptureStream::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &ss));
    // DONT_MOVE: when the device goes away the server must end the stream rather than move it to another
    // source (it would pick a monitor, recording the speakers as the microphone); the owner then opens
    // the device its own rules choose.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      std::string err = pa_strerror(pa_context_errno(ctx));
      release_locked();
      throw AudioError(err);
    }
    const bool ready = core_->wait_locked(
        [this] {
          const auto s = pa_stream_get_state(stream_);
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        },
        kStreamDeadline);
    if (!ready || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      std::string err = ready ? pa_strerror(pa_context_errno(ctx)) : "The audio device did not open in time";
      release_locked();
      throw AudioError(err);
    }
  }

  ~PulseCaptureStream() override {
    {
      PulseCore::Lock lock(core_->mainloop());
      release_locked();
    }
    {
      std::lock_guard<std::mutex> g(ring_->mutex);
      ring_->stop = true;
    }
    ring_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void start() override {
    thread_ = std::jthread([this] { run_capture(); });
    PulseCore::Lock lock(core_->mainloop());
    if (!stream_) throw AudioError("The audio stream is closed");
    struct Done {
      PulseCore* core = nullptr;
      bool done = false;
      bool ok = false;
    } d{core_.get()};
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* ud) {
          auto* x = static_cast<Done*>(ud);
          x->ok = success != 0;
          x->done = true;
          x->core->signal();
        },
        &d);
    if (!core_->run_operation_locked(op, d.done) || !d.ok) throw AudioError("The audio stream did not start");
  }

  bool failed() const override {
    std::lock_guard<std::mutex> g(ring_->mutex);
    return ring_->error.has_value();
  }

 private:
  // Caller holds the main loop lock.
  void release_locked() {
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseCaptureStream*>(ud);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED || pa_stream_get_state(s) == PA_STREAM_TERMINATED) {
      {
        std::lock_guard<std::mutex> g(self->ring_->mutex);
        if (!self->ring_->error) {
          self->ring_->error = pa_strerror(pa_context_errno(pa_stream_get_context(s)));
        }
      }
      self->ring_->cv.notify_all();
    }
    self->core_->signal();
  }

  // Only copies: the capture thread does the rest.
  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<PulseCaptureStream*>(ud);
    bool any = false;
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      {
        std::lock_guard<std::mutex> g(self->ring_->mutex);
        // A hole (data == nullptr) is kept as silence so the timing stays right.
        self->ring_->push(static_cast<const std::uint8_t*>(data), n);
      }
      pa_stream_drop(s);
      any = true;
    }
    if (any) self->ring_->cv.notify_one();
  }

  // Re-chunks into blocks of whole frames (10 ms) and hands them to the data callback. Some sources
  // deliver in lumps of up to two seconds. The microphone paces the meeting drains, so a paced stream
  // releases its blocks one block-time apart instead of a whole lump at once; when its backlog never
  // drains over a whole window (a device clock faster than ours), the surplus is released at once.
  // Loopback streams hand lumps on as they come: the drain trims a system-audio bus that ran ahead.
  void run_capture() {
    std::vector<std::uint32_t> storage((block_bytes_ + 3) / 4);  // 4-byte aligned for every sample type
    auto* bytes = reinterpret_cast<std::uint8_t*>(storage.data());
    const std::size_t count = block_bytes_ / bytes_per_sample(format_.format);
    const auto block_time = std::chrono::nanoseconds(
        static_cast<std::int64_t>(1e9 * static_cast<double>(block_bytes_ / frame_bytes_) / format_.sample_rate));
    bool reported = false;
    std::uint64_t reported_overflow = 0;
    Clock::time_point next_due{};
    Clock::time_point window_start = Clock::now();
    std::size_t window_min = SIZE_MAX;
    std::size_t catch_up = 0;
    for (;;) {
      std::optional<std::string> error;
      std::uint64_t overflow = 0;
      {
        std::unique_lock<std::mutex> g(ring_->mutex);
        ring_->cv.wait(g, [&] { return ring_->stop || ring_->len >= block_bytes_ || (ring_->error && !reported); });
        if (ring_->stop) return;
        if (ring_->error && !reported) {
          error = ring_->error;
        } else {
          if (paced_ && catch_up == 0 && Clock::now() < next_due) {
            ring_->cv.wait_until(g, next_due, [&] { return ring_->stop; });
            if (ring_->stop) return;
          }
          ring_->pop(bytes, block_bytes_);
          const auto now = Clock::now();
          if (catch_up > 0) --catch_up;
          if (next_due + 2 * block_time < now) next_due = now;  // nothing was waiting: restart the pace
          next_due += block_time;
          window_min = std::min(window_min, ring_->len);
          if (now - window_start >= kBacklogWindow) {
            if (window_min >= 3 * block_bytes_) catch_up = window_min / block_bytes_ - 1;
            window_min = SIZE_MAX;
            window_start = now;
          }
        }
        overflow = ring_->overflow_bytes;
      }
      if (error) {
        reported = true;
        if (on_error_) on_error_(*error);
        continue;
      }
      if (overflow != reported_overflow && on_error_) {
        on_error_("capture fell behind; " + std::to_string(overflow - reported_overflow) + " bytes dropped");
        reported_overflow = overflow;
      }
      switch (format_.format) {
        case SampleFormat::I16:
          on_data_(std::span<const std::int16_t>(reinterpret_cast<const std::int16_t*>(bytes), count));
          break;
        case SampleFormat::I32:
          on_data_(std::span<const std::int32_t>(reinterpret_cast<const std::int32_t*>(bytes), count));
          break;
        default:
          on_data_(std::span<const float>(reinterpret_cast<const float*>(bytes), count));
          break;
      }
    }
  }

  std::shared_ptr<PulseCore> core_;
  StreamFormat format_;
  bool paced_;
  CaptureDataCallback on_data_;
  CaptureErrorCallback on_error_;
  std::size_t frame_bytes_ = 0;
  std::size_t block_bytes_ = 0;
  std::shared_ptr<Ring> ring_;
  pa_stream* stream_ = nullptr;
  std::jthread thread_;
};

class PulseAudioService : public AudioService {
 public:
  PulseAudioService() : core_(std::make_shared<PulseCore>()) {}

  std::vector<AudioDevice> input_devices() override {
    std::vector<AudioDevice> out;
    for (auto& s : sources()) {
      if (!s.monitor) out.push_back(AudioDevice{s.name, s.description});
    }
    return out;
  }

  std::vector<AudioDevice> output_devices() override {
    std::vector<AudioDevice> out;
    for (auto& s : sinks()) out.push_back(AudioDevice{s.name, s.description});
    return out;
  }

  std::optional<AudioDevice> default_input_device() override {
    const auto defaults = server_defaults();
    if (!defaults) return std::nullopt;
    for (auto& s : sources()) {
      if (s.name == defaults->first) {
        if (s.monitor) return std::nullopt;  // a monitor is no microphone
        return AudioDevice{s.name, s.description};
      }
    }
    return std::nullopt;
  }

  std::optional<AudioDevice> default_output_device() override {
    const auto defaults = server_defaults();
    if (!defaults) return std::nullopt;
    for (auto& s : sinks()) {
      if (s.name == defaults->second) return AudioDevice{s.name, s.description};
    }
    return std::nullopt;
  }

  StreamFormat default_input_format(const AudioDevice& device) override {
    for (auto& s : sources()) {
      if (s.name == device.id) return format_of(s.spec);
    }
    throw AudioError("The audio device is no longer available");
  }

  StreamFormat default_output_format(const AudioDevice& device) override {
    for (auto& s : sinks()) {
      if (s.name == device.id) return format_of(s.spec);
    }
    throw AudioError("The audio device is no longer available");
  }

  std::unique_ptr<CaptureStream> build_input_stream(const AudioDevice& device, const StreamFormat& format,
                                                    CaptureDataCallback on_data,
                                                    CaptureErrorCallback on_error) override {
    return std::make_unique<PulseCaptureStream>(core_, device.id, format, true, std::move(on_data),
                                                std::move(on_error));
  }

  std::unique_ptr<CaptureStream> build_loopback_stream(const AudioDevice& output, const StreamFormat& format,
                                                       CaptureDataCallback on_data,
                                                       CaptureErrorCallback on_error) override {
    for (auto& s : sinks()) {
      if (s.name == output.id && !s.monitor_source.empty()) {
        return std::make_unique<PulseCaptureStream>(core_, s.monitor_source, format, false, std::move(on_data),
                                                    std::move(on_error));
      }
    }
    throw AudioError("The output device has no monitor to record");
  }

  std::uint64_t subscribe_device_changes(std::function<void()> on_change) override {
    return core_->subscribe(std::move(on_change));
  }
  void unsubscribe_device_changes(std::uint64_t id) override { core_->unsubscribe(id); }

 private:
  std::vector<SourceRow> sources() {
    return list_server_rows(*core_, &pa_context_get_source_info_list, &source_row, "Listing the audio inputs failed");
  }

  std::vector<SinkRow> sinks() {
    return list_server_rows(*core_, &pa_context_get_sink_info_list, &sink_row, "Listing the audio outputs failed");
  }

  // (default source, default sink), none when no server answers.
  std::optional<std::pair<std::string, std::string>> server_defaults() {
    struct Q {
      PulseCore* core = nullptr;
      std::string source;
      std::string sink;
      bool done = false;
    } q;
    q.core = core_.get();
    if (!core_->mainloop()) return std::nullopt;
    PulseCore::Lock lock(core_->mainloop());
    pa_context* ctx = core_->context_locked();
    if (!ctx) return std::nullopt;
    pa_operation* op = pa_context_get_server_info(
        ctx,
        [](pa_context*, const pa_server_info* info, void* ud) {
          auto* x = static_cast<Q*>(ud);
          if (info) {
            x->source = info->default_source_name ? info->default_source_name : "";
            x->sink = info->default_sink_name ? info->default_sink_name : "";
          }
          x->done = true;
          x->core->signal();
        },
        &q);
    if (!core_->run_operation_locked(op, q.done)) throw AudioError("The sound server did not answer in time");
    return std::make_pair(q.source, q.sink);
  }

  std::shared_ptr<PulseCore> core_;
};

}  // namespace

std::shared_ptr<AudioService> make_pulse_audio_service() { return std::make_shared<PulseAudioService>(); }

}  // namespace tovren::platform
