#include "audio_engine/audio_engine.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "app_core/spool.h"
#include "audio_engine/convert.h"
#include "base/error.h"
#include "base/text.h"
#include "base/time.h"

namespace tovren::audio_engine {

namespace {

constexpr std::size_t kMinDictationSamples = 2400;
constexpr auto kDrainCatchUpWait = std::chrono::seconds(2);
// Room in each of the spool writer's two buffers, reserved when a meeting starts (address space only
// until a backlog touches it): about two minutes of stereo frames, so a writer held up by a slow disk
// does not make the capture thread allocate.
constexpr std::size_t kWriterBufferSamples = std::size_t{1} << 22;

enum Consumer { kMicConsumer = 0, kLoopbackConsumer = 1, kBtCommConsumer = 2 };

bool supported_format(platform::SampleFormat f) {
  using platform::SampleFormat;
  return f == SampleFormat::I16 || f == SampleFormat::I32 || f == SampleFormat::U16 || f == SampleFormat::F32;
}

bool sane_rate(std::uint32_t rate) { return rate >= kMinDeviceRate && rate <= kMaxDeviceRate; }

std::string device_name_or_empty(const platform::AudioDevice& d) { return d.name.value_or(std::string()); }

}  // namespace

// The worker's own record of what it has open.
struct AudioEngine::WorkerStreams {
  std::vector<std::unique_ptr<platform::CaptureStream>> streams;
  bool have_loopback = false;
};

AudioEngine::AudioEngine(std::shared_ptr<platform::AudioService> audio, AudioEngineOptions options)
    : audio_(std::move(audio)), options_(std::move(options)) {
  // Reaching the sound server takes a round trip or three; the worker does it first, so that creating
  // the engine does not hold up the program's start. Readers of the device names wait for that read.
  capture_.lock()->active_mic_name = "System Default Microphone";
  commands_.push_back(Command{Command::Kind::FirstDeviceRead, nullptr, std::nullopt, false});
  spool_syncer_ = std::jthread([this] { run_spool_syncer(); });
  spool_writer_ = std::jthread([this] { run_spool_writer(); });
  worker_ = std::jthread([this] { run_audio_worker(); });
}

AudioEngine::~AudioEngine() {
  {
    std::lock_guard<std::mutex> g(cmd_mutex_);
    closed_ = true;
  }
  cmd_cv_.notify_all();
  if (worker_.joinable()) worker_.join();  // every stream closed: no capture thread drains any more
  if (audio_ && device_subscription_ != 0) audio_->unsubscribe_device_changes(device_subscription_);
  {
    std::lock_guard<std::mutex> g(writer_mutex_);
    writer_stop_ = true;
  }
  writer_cv_.notify_all();
  if (spool_writer_.joinable()) spool_writer_.join();
  {
    std::lock_guard<std::mutex> g(sync_mutex_);
    sync_stop_ = true;
  }
  sync_cv_.notify_all();
  if (spool_syncer_.joinable()) spool_syncer_.join();
}

std::shared_ptr<AudioEngine> audio_engine_new(std::shared_ptr<platform::AudioService> audio,
                                              AudioEngineOptions options) {
  return std::make_shared<AudioEngine>(std::move(audio), std::move(options));
}

std::uint64_t AudioEngine::now_ms() const { return options_.clock ? options_.clock() : now_unix_ms(); }

void AudioEngine::on_audio_stream_error(std::string_view label, std::string_view error) {
  spdlog::warn("Audio stream warning stream={} error={}", label, error);
}

// ---------------------------------------------------------------------------------------------------
// Commands and holders

void AudioEngine::enqueue_locked(Command cmd) {
  commands_.push_back(std::move(cmd));
  cmd_cv_.notify_all();
}

bool AudioEngine::request_capture_start(unsigned holder, bool want_loopback,
                                        const std::optional<std::string>& device) {
  auto reply = std::make_shared<std::promise<bool>>();
  auto answer = reply->get_future();
  {
    std::lock_guard<std::mutex> g(cmd_mutex_);
    if (closed_) throw Error("Audio worker thread stopped");
    holders_ |= holder;
    enqueue_locked(Command{Command::Kind::Start, std::move(reply), device, want_loopback});
  }
  if (answer.wait_for(options_.start_timeout) != std::future_status::ready) {
    // A hung device: give up rather than block the hotkey or a request. The worker's late answer is
    // dropped and the release below closes what it opened, unless someone else holds the capture.
    release_capture(holder);
    throw Error("Audio device did not respond in time");
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    release_capture(holder);
    throw Error("Audio worker failed to respond");
  } catch (...) {
    release_capture(holder);
    throw;
  }
}

void AudioEngine::release_capture(unsigned holder) {
  std::lock_guard<std::mutex> g(cmd_mutex_);
  const bool held = (holders_ & holder) != 0;
  holders_ &= ~holder;
  if (held && holders_ == 0 && !closed_) enqueue_locked(Command{Command::Kind::Stop, nullptr, std::nullopt, false});
}

// ---------------------------------------------------------------------------------------------------
// Worker

void AudioEngine::run_audio_worker() {
  WorkerStreams ws;
  for (;;) {
    Command cmd;
    {
      std::unique_lock<std::mutex> g(cmd_mutex_);
      cmd_cv_.wait(g, [this] { return closed_ || !commands_.empty(); });
      if (closed_) break;
      cmd = std::move(commands_.front());
      commands_.pop_front();
      if (cmd.kind == Command::Kind::RefreshDevices) refresh_queued_ = false;
    }
    switch (cmd.kind) {
      case Command::Kind::FirstDeviceRead:
        read_devices_first_time();
        break;
      case Command::Kind::RefreshDevices:
        refresh_device_cache();
        break;
      case Command::Kind::Stop: {
        ws.streams.clear();
        ws.have_loopback = false;
        loopback_active = false;
        auto st = capture_.lock();
        st->pre_roll.clear();
        st->mic_level = 0.0f;
        st->system_level = 0.0f;
        break;
      }
      case Command::Kind::Start: {
        if (!ws.streams.empty() && !(cmd.want_loopback && !ws.have_loopback)) {
          cmd.reply->set_value(ws.have_loopback);
          break;
        }
        try {
          cmd.reply->set_value(reopen_streams(ws, cmd.device, cmd.want_loopback));
        } catch (...) {
          ws.streams.clear();
          ws.have_loopback = false;
          loopback_active = false;
          cmd.reply->set_exception(std::current_exception());
        }
        break;
      }
    }
  }
  ws.streams.clear();
  loopback_active = false;
  if (!devices_read_done_.exchange(true)) devices_read_promise_.set_value();  // closed before the first read
}

void AudioEngine::read_devices_first_time() {
  std::optional<std::string> default_name;
  std::vector<std::string> names;
  if (audio_) {
    default_name = default_input_device_name(*audio_);
    names = list_input_devices(*audio_);
  }
  {
    std::lock_guard<std::mutex> g(devices_mutex_);
    input_device_names_ = std::move(names);
  }
  if (default_name) capture_.lock()->active_mic_name = *default_name;
  if (audio_) {
    try {
      device_subscription_ = audio_->subscribe_device_changes([this] {
        std::lock_guard<std::mutex> g(cmd_mutex_);
        if (closed_ || refresh_queued_) return;
        refresh_queued_ = true;
        enqueue_locked(Command{Command::Kind::RefreshDevices, nullptr, std::nullopt, false});
      });
    } catch (const std::exception& e) {
      spdlog::warn("Audio device notifications unavailable: {}", e.what());
    }
  }
  if (!devices_read_done_.exchange(true)) devices_read_promise_.set_value();
}

void AudioEngine::wait_for_first_device_read() {
  if (devices_read_done_.load(std::memory_order_acquire)) return;
  // Bounded like a capture start: a sound server that hangs must not hang a request with it.
  devices_read_.wait_for(options_.start_timeout);
}

void AudioEngine::refresh_device_cache() {
  std::vector<std::string> names;
  if (audio_) names = list_input_devices(*audio_);
  std::lock_guard<std::mutex> g(devices_mutex_);
  input_device_names_ = std::move(names);
}

std::vector<std::string> AudioEngine::input_devices() {
  wait_for_first_device_read();
  std::lock_guard<std::mutex> g(devices_mutex_);
  return input_device_names_;
}

platform::CaptureDataCallback AudioEngine::make_data_callback(int consumer, std::uint16_t channels,
                                                              std::uint32_t rate) {
  // Scratch vectors live in the callback, which only its stream's capture thread calls, so a running
  // stream allocates nothing per block once they have grown.
  struct Scratch {
    std::vector<float> floats;
    std::vector<float> mono;
    std::vector<std::int16_t> out;
  };
  auto scratch = std::make_shared<Scratch>();
  return [this, consumer, channels, rate, scratch](const platform::CaptureData& data) {
    Scratch& s = *scratch;
    std::span<const float> floats;
    if (auto f = std::get_if<std::span<const float>>(&data)) {
      floats = *f;
    } else if (auto p16 = std::get_if<std::span<const std::int16_t>>(&data)) {
      s.floats.resize(p16->size());
      for (std::size_t i = 0; i < p16->size(); ++i) s.floats[i] = static_cast<float>((*p16)[i]) / 32767.0f;
      floats = s.floats;
    } else if (auto p32 = std::get_if<std::span<const std::int32_t>>(&data)) {
      s.floats.resize(p32->size());
      for (std::size_t i = 0; i < p32->size(); ++i) {
        s.floats[i] = static_cast<float>((*p32)[i]) * (1.0f / 2147483648.0f);
      }
      floats = s.floats;
    } else if (auto pu = std::get_if<std::span<const std::uint16_t>>(&data)) {
      s.floats.resize(pu->size());
      for (std::size_t i = 0; i < pu->size(); ++i) {
        s.floats[i] = static_cast<float>(static_cast<std::int32_t>((*pu)[i]) - 32768) * (1.0f / 32768.0f);
      }
      floats = s.floats;
    }
    convert_to_16k_mono_into(floats, channels, rate, kInternalRate, s.mono, s.out);
    if (s.out.empty()) return;
    switch (consumer) {
      case kMicConsumer: on_mic_samples(s.out); break;
      case kLoopbackConsumer: on_loopback_samples(s.out); break;
      default: on_bt_comm_samples(s.out); break;
    }
  };
}

bool AudioEngine::reopen_streams(WorkerStreams& ws, const std::optional<std::string>& device, bool want_loopback) {
  ws.streams.clear();
  ws.have_loopback = false;
  if (!audio_) throw Error("No microphone input device detected");
  platform::AudioService& audio = *audio_;

  // 1. The microphone: the first listed input whose name contains the request (any case), else the default.
  std::optional<platform::AudioDevice> mic;
  const std::string wanted(device ? text::trim(*device) : std::string_view());
  if (!wanted.empty() && wanted != "default") {
    const std::string needle = text::ascii_lower(wanted);
    try {
      for (const auto& d : audio.input_devices()) {
        if (!d.name) continue;
        if (text::ascii_lower(*d.name).find(needle) != std::string::npos) {
          mic = d;
          break;
        }
      }
    } catch (const std::exception&) {
      // A failing listing falls back to the default input.
    }
  }
  if (!mic) {
    try {
      mic = audio.default_input_device();
    } catch (const std::exception&) {
    }
  }
  if (!mic) throw Error("No microphone input device detected");

  // 2. The name the meters show.
  capture_.lock()->active_mic_name = mic->name ? *mic->name : std::string("System Microphone");

  // 3. Its format.
  platform::StreamFormat fmt;
  try {
    fmt = audio.default_input_format(*mic);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  if (!supported_format(fmt.format)) {
    throw Error("Unsupported audio hardware sample format: " + std::string(platform::sample_format_name(fmt.format)));
  }
  if (!sane_rate(fmt.sample_rate)) {
    throw Error("Unsupported audio sample rate: " + std::to_string(fmt.sample_rate) + " Hz");
  }

  // 4. Build and start the microphone stream.
  std::vector<std::unique_ptr<platform::CaptureStream>> fresh;
  try {
    auto stream = audio.build_input_stream(
        *mic, fmt, make_data_callback(kMicConsumer, fmt.channels, fmt.sample_rate),
        [](const std::string& err) { on_audio_stream_error(kMicStreamLabel, err); });
    stream->start();
    fresh.push_back(std::move(stream));
  } catch (const std::exception& e) {
    throw Error(e.what());
  }

  // 5. Loopback: the default output, then hands-free, headset and communications outputs not opened yet.
  bool loopback = false;
  if (want_loopback) {
    std::vector<std::string> opened_names;
    std::vector<std::unique_ptr<platform::CaptureStream>> pending;
    auto try_build = [&](const platform::AudioDevice& out, int consumer, std::string_view label) {
      try {
        const platform::StreamFormat of = audio.default_output_format(out);
        if (!supported_format(of.format)) return;
        if (!sane_rate(of.sample_rate)) {
          spdlog::warn("Audio stream warning stream={} error=unsupported sample rate {} Hz", label, of.sample_rate);
          return;
        }
        std::string lbl(label);
        pending.push_back(audio.build_loopback_stream(
            out, of, make_data_callback(consumer, of.channels, of.sample_rate),
            [lbl](const std::string& err) { on_audio_stream_error(lbl, err); }));
        opened_names.push_back(device_name_or_empty(out));
      } catch (const std::exception&) {
        // Skipped: loopback failures never fail a start.
      }
    };
    try {
      if (auto out = audio.default_output_device()) try_build(*out, kLoopbackConsumer, kPrimaryLoopbackLabel);
    } catch (const std::exception&) {
    }
    try {
      for (const auto& out : audio.output_devices()) {
        const std::string name = device_name_or_empty(out);
        const std::string lower = text::ascii_lower(name);
        const bool hands_free = lower.find("hands-free") != std::string::npos ||
                                lower.find("headset") != std::string::npos ||
                                lower.find("ag audio") != std::string::npos ||
                                lower.find("communications") != std::string::npos;
        if (!hands_free) continue;
        if (std::find(opened_names.begin(), opened_names.end(), name) != opened_names.end()) continue;
        try_build(out, kBtCommConsumer, kBtCommLoopbackLabel);
      }
    } catch (const std::exception&) {
    }
    for (auto& s : pending) {
      try {
        s->start();
        fresh.push_back(std::move(s));
        loopback = true;
      } catch (const std::exception&) {
        // Dropped.
      }
    }
  }

  // 6. Publish.
  loopback_active = loopback;
  if (want_loopback) system_audio_unavailable = !loopback;
  ws.streams = std::move(fresh);
  ws.have_loopback = loopback;
  return loopback;
}

// ---------------------------------------------------------------------------------------------------
// Dictation

void AudioEngine::start_dictation_capture(const std::optional<std::string>& device) {
  request_capture_start(kDictation, false, device);
  // The pre-roll hand-over and the flag share one lock section, so no block falls between them.
  auto st = capture_.lock();
  st->pre_roll.drain_to(st->dictation_samples);
  dictation_capturing = true;
}

std::optional<std::vector<std::uint8_t>> AudioEngine::take_dictation_wav() {
  std::vector<std::int16_t> samples;
  {
    auto st = capture_.lock();
    dictation_capturing = false;
    st->pre_roll.clear();
    samples.swap(st->dictation_samples);
  }
  release_capture(kDictation);
  if (samples.size() < kMinDictationSamples) return std::nullopt;
  return encode_wav_pcm16(samples, kInternalRate, 1);
}

void AudioEngine::cancel_dictation_capture() {
  {
    auto st = capture_.lock();
    dictation_capturing = false;
    st->dictation_samples.clear();
    st->dictation_samples.shrink_to_fit();
    st->pre_roll.clear();
  }
  release_capture(kDictation);
}

bool AudioEngine::start_meter_test(const std::optional<std::string>& device) {
  return request_capture_start(kMeterTest, true, device);
}

void AudioEngine::stop_meter_test() { release_capture(kMeterTest); }

// ---------------------------------------------------------------------------------------------------
// Meetings

void AudioEngine::write_drained_frames(std::uint64_t ticket, std::span<const std::int16_t> frames) {
  {
    std::lock_guard<std::mutex> g(writer_mutex_);
    writer_pending_.insert(writer_pending_.end(), frames.begin(), frames.end());
    drains_handed_ = std::max(drains_handed_, ticket);
  }
  writer_cv_.notify_all();
}

void AudioEngine::run_spool_writer() {
  std::vector<std::int16_t>& batch = writer_batch_;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(writer_mutex_);
      writer_cv_.wait(g, [this] { return writer_stop_ || !writer_pending_.empty(); });
      if (writer_pending_.empty()) return;  // stopping, everything written
    }
    std::optional<SpoolWriteLoss> outage_change;
    {
      std::lock_guard<std::mutex> s(spool_mutex_);
      {
        // The two buffers trade places, so both keep their capacity.
        std::lock_guard<std::mutex> g(writer_mutex_);
        batch.swap(writer_pending_);
      }
      if (spool_ && !batch.empty()) {
        const bool retry_refresh = sync_retry_due_.exchange(false);
        try {
          if (auto due = append_spool_samples_deferred(*spool_, batch, retry_refresh)) request_spool_sync(*due);
          outage_change = note_spool_append(batch.size() * 2, nullptr);
        } catch (const std::exception& e) {
          // Those frames are missing from the file; later appends go on.
          if (retry_refresh) sync_retry_due_ = true;
          outage_change = note_spool_append(batch.size() * 2, &e);
        }
      }
      batch.clear();
    }
    notify_spool_outage(outage_change);
  }
}

std::optional<SpoolWriteLoss> AudioEngine::note_spool_append(std::size_t bytes, const std::exception* failure) {
  std::lock_guard<std::mutex> g(loss_mutex_);
  if (failure) {
    loss_.lost_bytes += bytes;
    outage_bytes_ += bytes;
    if (loss_.ongoing) return std::nullopt;
    loss_.ongoing = true;
    ++loss_.outages;
    loss_.last_error = failure->what();
    return loss_;
  }
  if (!loss_.ongoing) return std::nullopt;
  // One line per outage, once its size is known (a disk that stays full would otherwise fill the log).
  spdlog::warn("Meeting spool append failed: {}; {} bytes of audio lost before the appends succeeded again",
               loss_.last_error, outage_bytes_);
  loss_.ongoing = false;
  outage_bytes_ = 0;
  return loss_;
}

void AudioEngine::close_spool_outage() {
  std::lock_guard<std::mutex> g(loss_mutex_);
  if (!loss_.ongoing) return;
  spdlog::warn("Meeting spool append failed: {}; {} bytes of audio lost until the recording stopped",
               loss_.last_error, outage_bytes_);
  loss_.ongoing = false;
  outage_bytes_ = 0;
}

void AudioEngine::notify_spool_outage(const std::optional<SpoolWriteLoss>& change) {
  if (!change) return;
  std::function<void(const SpoolWriteLoss&)> listener;
  {
    std::lock_guard<std::mutex> g(loss_mutex_);
    listener = outage_listener_;
  }
  if (!listener) return;
  try {
    listener(*change);
  } catch (const std::exception& e) {
    spdlog::debug("Spool outage listener failed: {}", e.what());
  }
}

SpoolWriteLoss AudioEngine::spool_write_loss() {
  std::lock_guard<std::mutex> g(loss_mutex_);
  return loss_;
}

void AudioEngine::set_spool_outage_listener(std::function<void(const SpoolWriteLoss&)> listener) {
  std::lock_guard<std::mutex> g(loss_mutex_);
  outage_listener_ = std::move(listener);
}

void AudioEngine::set_spool_file_ops(std::shared_ptr<const SpoolFileOps> ops) {
  std::lock_guard<std::mutex> g(spool_mutex_);
  spool_ops_ = std::move(ops);
}

std::optional<app_core::SpoolSessionMeta> AudioEngine::update_recording_meta(
    const std::function<void(app_core::SpoolSessionMeta&)>& change) {
  std::lock_guard<std::mutex> r(record_mutex_);
  std::optional<app_core::SpoolSessionMeta> updated;
  std::filesystem::path dir;
  {
    std::lock_guard<std::mutex> s(spool_mutex_);
    if (!spool_) return std::nullopt;
    app_core::SpoolSessionMeta& meta = spool_->meta();
    change(meta);
    meta.updated_at = rfc3339_utc_now();
    updated = meta;
    dir = spool_->spool_dir();
  }
  // Written outside the spool lock (appends go on meanwhile); record_mutex_ keeps the writes in order.
  try {
    app_core::write_spool_meta(dir, *updated);
  } catch (const std::exception& e) {
    spdlog::debug("Spool metadata write failed: {}", e.what());
  }
  return updated;
}

void AudioEngine::request_spool_sync(const SpoolSyncRequest& request) {
  {
    std::lock_guard<std::mutex> g(sync_mutex_);
    sync_due_ = request;
  }
  sync_cv_.notify_all();
}

void AudioEngine::run_spool_syncer() {
  bool refresh_failing = false;  // logged once while the refreshes keep failing
  for (;;) {
    SpoolSyncRequest request;
    {
      std::unique_lock<std::mutex> g(sync_mutex_);
      sync_cv_.wait(g, [this] { return sync_stop_ || sync_due_.has_value(); });
      if (!sync_due_) return;
      request = *sync_due_;
      sync_due_.reset();
      sync_busy_ = true;
    }
    try {
      sync_spool_header(request);
      refresh_failing = false;
    } catch (const std::exception& e) {
      // The next append asks again (and the finish writes the header in any case).
      sync_retry_due_ = true;
      if (!refresh_failing) spdlog::warn("Meeting spool header refresh failed: {}", e.what());
      refresh_failing = true;
    }
    {
      std::lock_guard<std::mutex> g(sync_mutex_);
      sync_busy_ = false;
    }
    sync_cv_.notify_all();
  }
}

void AudioEngine::settle_spool_sync() {
  std::unique_lock<std::mutex> g(sync_mutex_);
  sync_due_.reset();
  sync_cv_.wait(g, [this] { return !sync_busy_; });
}

std::optional<CrashSafeAudioSpool> AudioEngine::take_spool_after(std::uint64_t issued,
                                                                 std::vector<std::int16_t>& unwritten) {
  unwritten.clear();
  {
    // A drain is handed over right after the capture lock is released, so this wait is short; the limit
    // only guards against a capture thread that never gets there.
    std::unique_lock<std::mutex> g(writer_mutex_);
    if (!writer_cv_.wait_for(g, kDrainCatchUpWait, [&] { return drains_handed_ >= issued; })) {
      spdlog::warn("Meeting spool: a drained block did not reach the writer before the stop");
    }
  }
  // Waits for a write in progress; what the writer has not taken yet goes to the caller.
  std::lock_guard<std::mutex> s(spool_mutex_);
  {
    std::lock_guard<std::mutex> g(writer_mutex_);
    unwritten.swap(writer_pending_);
    writer_pending_ = {};
  }
  writer_batch_ = {};  // the writer only touches it while holding spool_mutex_
  settle_spool_sync();
  std::optional<CrashSafeAudioSpool> out = std::move(spool_);
  spool_.reset();
  return out;
}

std::string AudioEngine::recording_session_id() {
  std::lock_guard<std::mutex> g(spool_mutex_);
  return spool_ ? spool_->meta().session_id : std::string();
}

app_core::SpoolSessionMeta AudioEngine::start_meeting_capture(const std::filesystem::path& spool_dir,
                                                              std::string title, std::string provider_name,
                                                              bool want_loopback,
                                                              const std::optional<std::string>& device) {
  CrashSafeAudioSpool spool =
      app_core::create_spool_session(spool_dir, std::move(title), std::move(provider_name), kInternalRate, 2);
  app_core::SpoolSessionMeta meta = spool.meta();
  {
    std::lock_guard<std::mutex> g(loss_mutex_);
    loss_ = SpoolWriteLoss{};
    outage_bytes_ = 0;
  }
  {
    std::lock_guard<std::mutex> s(spool_mutex_);
    settle_spool_sync();
    sync_retry_due_ = false;
    spool.set_file_ops(spool_ops_);
    spool_.reset();
    spool_.emplace(std::move(spool));
    writer_batch_.clear();
    writer_batch_.reserve(kWriterBufferSamples);
    std::lock_guard<std::mutex> g(writer_mutex_);
    writer_pending_.clear();
    writer_pending_.reserve(kWriterBufferSamples);
  }
  {
    // The pre-roll copy and the recording flag share one lock section, so no block falls between them.
    auto st = capture_.lock();
    st->mic_bus.clear();
    st->system_bus.clear();
    st->bt_comm_bus.clear();
    reserve_meeting_buses(*st);
    st->pre_roll.copy_to(st->mic_bus);
    st->system_bus.assign(st->mic_bus.size(), 0);
    st->system_samples_dropped = 0;
    meeting_paused = false;
    meeting_recording = true;
  }
  try {
    request_capture_start(kMeeting, want_loopback, device);
  } catch (...) {
    std::uint64_t issued = 0;
    {
      auto st = capture_.lock();
      meeting_recording = false;
      st->mic_bus.clear();
      st->system_bus.clear();
      st->bt_comm_bus.clear();
      issued = st->drains_issued;
    }
    {
      std::vector<std::int16_t> unwritten;
      auto dropped = take_spool_after(issued, unwritten);  // closes the file
    }
    app_core::delete_spool_files(spool_dir, meta.session_id);
    throw;
  }
  return meta;
}

std::optional<app_core::SpoolSessionMeta> AudioEngine::stop_meeting_capture() {
  std::lock_guard<std::mutex> record(record_mutex_);
  std::vector<std::int16_t> final_frames;
  std::uint64_t issued = 0;
  std::uint64_t dropped = 0;
  {
    auto st = capture_.lock();
    meeting_recording = false;
    meeting_paused = false;
    st->pre_roll.clear();
    mix_into_bus(st->system_bus, st->bt_comm_bus);
    drain_aligned_buses(st->mic_bus, st->system_bus, true, final_frames);
    issued = st->drains_issued;
    dropped = st->system_samples_dropped;
  }
  if (dropped > 0) {
    spdlog::warn("Meeting system audio was cut by {} samples: the microphone delivered nothing", dropped);
  }
  // The frames the capture thread drained just before the stop reach the file before the final ones.
  std::vector<std::int16_t> unwritten;
  std::optional<CrashSafeAudioSpool> spool = take_spool_after(issued, unwritten);
  release_capture(kMeeting);
  if (!spool) return std::nullopt;
  for (const auto* frames : {&unwritten, &final_frames}) {
    if (frames->empty()) continue;
    try {
      append_spool_samples(*spool, *frames);
      (void)note_spool_append(frames->size() * 2, nullptr);
    } catch (const std::exception& e) {
      (void)note_spool_append(frames->size() * 2, &e);
    }
  }
  close_spool_outage();
  return finish_spool(std::move(*spool));
}

void AudioEngine::discard_meeting_capture(const std::filesystem::path& spool_dir) {
  std::lock_guard<std::mutex> record(record_mutex_);
  std::uint64_t issued = 0;
  {
    auto st = capture_.lock();
    meeting_recording = false;
    meeting_paused = false;
    st->mic_bus.clear();
    st->system_bus.clear();
    st->bt_comm_bus.clear();
    issued = st->drains_issued;
  }
  std::vector<std::int16_t> unwritten;
  std::optional<CrashSafeAudioSpool> spool = take_spool_after(issued, unwritten);
  release_capture(kMeeting);
  if (!spool) return;
  const std::string id = spool->meta().session_id;
  spool.reset();
  app_core::delete_spool_files(spool_dir, id);
}

// ---------------------------------------------------------------------------------------------------
// Consumers and levels

void AudioEngine::on_mic_samples(std::span<const std::int16_t> block) {
  thread_local std::vector<std::int16_t> frames = [] {
    std::vector<std::int16_t> v;
    v.reserve(kMeetingBusReserve * 2);
    return v;
  }();
  const float level = rms_level(block);
  std::uint64_t ticket = 0;
  {
    auto st = capture_.lock();
    const bool meeting = meeting_recording.load() && !meeting_paused.load();
    if (mic_block(*st, block, level, dictation_capturing.load(), meeting, now_ms(), last_system_audio_ms.load(),
                  frames)) {
      ticket = ++st->drains_issued;
    }
  }
  if (ticket != 0) write_drained_frames(ticket, frames);
}

void AudioEngine::on_loopback_samples(std::span<const std::int16_t> block) {
  last_system_audio_ms = now_ms();
  const float level = rms_level(block);
  std::size_t dropped = 0;
  {
    auto st = capture_.lock();
    dropped = loopback_block(*st, block, level, meeting_recording.load() && !meeting_paused.load());
  }
  if (dropped > 0) spdlog::warn("Meeting system audio bus over its cap: no microphone audio arrives");
}

void AudioEngine::on_bt_comm_samples(std::span<const std::int16_t> block) {
  const float level = rms_level(block);
  if (level < kBtCommMinLevel) return;
  last_system_audio_ms = now_ms();
  std::size_t dropped = 0;
  {
    auto st = capture_.lock();
    dropped = bt_comm_block(*st, block, level, meeting_recording.load() && !meeting_paused.load());
  }
  if (dropped > 0) spdlog::warn("Meeting system audio bus over its cap: no microphone audio arrives");
}

std::string AudioEngine::active_mic_name() {
  wait_for_first_device_read();
  return capture_.lock()->active_mic_name;
}

AudioLevels AudioEngine::audio_levels_snapshot() {
  wait_for_first_device_read();
  AudioLevels out;
  {
    auto st = capture_.lock();
    out.active_mic_name = st->active_mic_name;
    out.mic = st->mic_level;
    out.bars = st->bars;
    out.sys = st->system_level;
  }
  if (saturating_ms_since(now_ms(), last_system_audio_ms.load()) > kSystemLevelStaleMs) out.sys = 0.0f;
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Device names

std::vector<std::string> list_input_devices(platform::AudioService& audio) {
  std::vector<std::string> out;
  std::vector<platform::AudioDevice> devices;
  try {
    devices = audio.input_devices();
  } catch (const std::exception&) {
    return out;
  }
  for (const auto& d : devices) {
    if (!d.name) continue;
    std::string name(text::trim(*d.name));
    if (name.empty()) continue;
    if (text::ascii_lower(name).find("tovren system audio tap") != std::string::npos) continue;
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::optional<std::string> default_input_device_name(platform::AudioService& audio) {
  try {
    auto d = audio.default_input_device();
    if (!d || !d->name) return std::nullopt;
    std::string name(text::trim(*d->name));
    if (name.empty()) return std::nullopt;
    return name;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tovren::audio_engine
