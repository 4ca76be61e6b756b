#include "audio_engine/audio_engine.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "audio_engine/convert.h"
#include "audio_engine/spool.h"
#include "base/error.h"
#include "base/text.h"
#include "base/time.h"

namespace tovren::audio_engine {

namespace {

constexpr std::size_t kMinDictationSamples = 2400;

enum Consumer { kMicConsumer = 0, kLoopbackConsumer = 1, kBtCommConsumer = 2 };

bool supported_format(platform::SampleFormat f) {
  using platform::SampleFormat;
  return f == SampleFormat::I16 || f == SampleFormat::I32 || f == SampleFormat::U16 || f == SampleFormat::F32;
}

bool sane_rate(std::uint32_t rate) { return rate >= kMinDeviceRate && rate <= kMaxDeviceRate; }

std::string device_name_or_empty(const platform::AudioDevice& d) { return d.name.value_or(std::string()); }

bool is_hands_free_name(const std::string& name) {
  const std::string lower = text::ascii_lower(name);
  return lower.find("hands-free") != std::string::npos || lower.find("headset") != std::string::npos ||
         lower.find("ag audio") != std::string::npos || lower.find("communications") != std::string::npos;
}

// While a device is missing the worker wakes this often to record the gap as silence.
constexpr auto kGapTick = std::chrono::milliseconds(100);
// ... and looks for the device again this often even when no device change was announced.
constexpr auto kDeviceRetry = std::chrono::seconds(2);
// While nothing is missing the worker looks this often for a microphone that stopped delivering.
constexpr auto kStallCheckTick = std::chrono::milliseconds(250);
// A microphone stream that delivers nothing for this long beyond its pacing (the length of its last
// block) counts as missing, although it stays open: a suspended source, a sound server that hangs, a
// driver that stopped.
constexpr auto kMicStallLimit = std::chrono::seconds(1);
// Until its first block a stream's pacing is not known: some sources deliver in lumps of up to two seconds,
// the first of them that long after the start.
constexpr auto kFirstBlockPacing = std::chrono::seconds(2);

std::int64_t ns_of(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
std::chrono::steady_clock::time_point tp_of(std::int64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(ns)));
}

}  // namespace

// The worker's own record of what it has open, and of what it keeps open: while a holder wants the
// capture, a stream that fails (device unplugged, sound server restarted) is closed and opened again on
// the device the rules choose at that moment, and the time the microphone was missing is recorded as
// silence so the meeting's two channels and its clock stay true.
struct AudioEngine::OpenStream {
  std::string device_id;
  std::string name;
  std::unique_ptr<platform::CaptureStream> stream;
};

struct AudioEngine::WorkerStreams {
  std::optional<OpenStream> mic;
  std::optional<OpenStream> primary;
  std::vector<OpenStream> bt_comm;
  // A full open succeeded and no Stop came since: lost streams are to be reopened.
  bool active = false;
  bool want_loopback = false;
  std::optional<std::string> device;  // the preference of the last full open
  bool had_loopback = false;          // a loopback stream played at some point since the full open
  bool reevaluate = false;        // devices changed: choose them again
  std::chrono::steady_clock::time_point next_retry{};

  bool have_loopback() const { return primary.has_value() || !bt_comm.empty(); }
  bool loopback_lost() const { return want_loopback && had_loopback && !have_loopback(); }
  void clear() {
    mic.reset();
    primary.reset();
    bt_comm.clear();
    active = false;
    want_loopback = false;
    device.reset();
    had_loopback = false;
    reevaluate = false;
  }
};

AudioEngine::AudioEngine(std::shared_ptr<platform::AudioService> audio, AudioEngineOptions options)
    : audio_(std::move(audio)), options_(std::move(options)) {
  // Reaching the sound server takes a round trip or three; the worker does it first, so that creating
  // the engine does not hold up the program's start. Readers of the device names wait for that read.
  capture_.lock()->active_mic_name = "System Default Microphone";
  commands_.push_back(Command{Command::Kind::FirstDeviceRead, nullptr, std::nullopt, false});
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
  spool_writer_.stop();
}

std::shared_ptr<AudioEngine> audio_engine_new(std::shared_ptr<platform::AudioService> audio,
                                              AudioEngineOptions options) {
  return std::make_shared<AudioEngine>(std::move(audio), std::move(options));
}

std::uint64_t AudioEngine::now_ms() const { return options_.clock ? options_.clock() : now_unix_ms(); }

std::chrono::steady_clock::time_point AudioEngine::steady_now() const {
  return options_.steady_clock ? options_.steady_clock() : std::chrono::steady_clock::now();
}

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
    // A meeting's streams are its own: the meter test reads their levels rather than reopening them.
    if (holder == kMeterTest && (holders_ & kMeeting) != 0) want_loopback = false;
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
    bool timed_out = false;
    // A gap is filled as it goes; otherwise the tick only looks for a microphone that went silent.
    const bool missing = ws.active && (mic_gap_open() || ws.loopback_lost());
    {
      std::unique_lock<std::mutex> g(cmd_mutex_);
      auto ready = [this] { return closed_ || !commands_.empty(); };
      if (ws.active) {
        timed_out = !cmd_cv_.wait_for(g, missing ? kGapTick : kStallCheckTick, ready);
      } else {
        cmd_cv_.wait(g, ready);
      }
      if (closed_) break;
      if (!timed_out) {
        cmd = std::move(commands_.front());
        commands_.pop_front();
        if (cmd.kind == Command::Kind::RefreshDevices) refresh_queued_ = false;
        if (cmd.kind == Command::Kind::StreamFault) fault_queued_ = false;
      }
    }
    if (timed_out) {
      maintain_streams(ws);
      continue;
    }
    switch (cmd.kind) {
      case Command::Kind::FirstDeviceRead:
        read_devices_first_time();
        break;
      case Command::Kind::RefreshDevices:
        refresh_device_cache();
        ws.reevaluate = true;
        maintain_streams(ws);
        break;
      case Command::Kind::StreamFault:
        maintain_streams(ws);
        break;
      case Command::Kind::Stop: {
        ws.clear();
        end_mic_gap();
        loopback_active = false;
        {
          auto st = capture_.lock();
          st->pre_roll.clear();
          st->mic_level = 0.0f;
          st->system_level = 0.0f;
        }
        set_device_status(std::nullopt);
        break;
      }
      case Command::Kind::Start: {
        collect_failed_streams(ws);
        if (ws.active && !(cmd.want_loopback && !ws.want_loopback)) {
          if (!ws.mic) {
            // A new holder (a dictation) gets the microphone now or the error of its absence; the
            // holders already there keep their streams either way.
            try {
              reopen_mic(ws);
            } catch (...) {
              cmd.reply->set_exception(std::current_exception());
              update_device_status(ws);
              break;
            }
            update_device_status(ws);
          }
          cmd.reply->set_value(ws.have_loopback());
          break;
        }
        const bool was_active = ws.active;
        const bool was_wanting_loopback = ws.want_loopback;
        const std::optional<std::string> was_device = ws.device;
        try {
          cmd.reply->set_value(reopen_streams(ws, cmd.device, cmd.want_loopback));
        } catch (...) {
          ws.clear();
          end_mic_gap();
          loopback_active = false;
          if (was_active) {
            // Someone still holds the capture: keep trying for them as for a lost device.
            ws.active = true;
            ws.want_loopback = was_wanting_loopback;
            ws.device = was_device;
            start_mic_gap(ws);
            ws.reevaluate = true;
          }
          cmd.reply->set_exception(std::current_exception());
        }
        update_device_status(ws);
        break;
      }
    }
  }
  ws.clear();
  end_mic_gap();
  loopback_active = false;
  if (!devices_read_done_.exchange(true)) devices_read_promise_.set_value();  // closed before the first read
}

void AudioEngine::collect_failed_streams(WorkerStreams& ws) {
  if (ws.mic && ws.mic->stream->failed()) {
    spdlog::warn("Microphone '{}' was lost; reopening it when a microphone is available", ws.mic->name);
    ws.mic.reset();  // joins its capture thread: no block of it arrives after this
    start_mic_gap(ws);
    ws.reevaluate = true;
  }
  if (ws.primary && ws.primary->stream->failed()) {
    spdlog::warn("System audio capture of '{}' was lost; reopening it", ws.primary->name);
    ws.primary.reset();
    ws.reevaluate = true;
  }
  const auto lost = std::erase_if(ws.bt_comm, [](const OpenStream& s) { return s.stream->failed(); });
  if (lost > 0) ws.reevaluate = true;
  loopback_active = ws.have_loopback();
}

void AudioEngine::start_mic_gap(WorkerStreams& ws) {
  const auto now = steady_now();
  {
    std::lock_guard<std::mutex> g(gap_mutex_);
    if (gap_.open) {
      // A stalled stream that is closed now will not deliver again: the gap goes on as for a lost one.
      gap_.stalled = false;
      mic_stalled_ = false;
      ws.next_retry = now;
      return;
    }
    // The gap starts where the last real block ended, not when the loss was noticed.
    const std::int64_t last = last_mic_block_ns_.load();
    const auto last_tp = tp_of(last);
    gap_.open = true;
    gap_.stalled = false;
    gap_.samples = 0;
    gap_.start = last != 0 && last_tp <= now && now - last_tp < std::chrono::seconds(2) ? last_tp : now;
  }
  ws.next_retry = now;
  capture_.lock()->mic_level = 0.0f;
}

void AudioEngine::check_mic_stall(const WorkerStreams& ws) {
  if (!ws.mic) return;
  const auto now = steady_now();
  {
    std::lock_guard<std::mutex> g(gap_mutex_);
    if (gap_.open) return;
    // Raised before the last block's time is read: a block that arrives meanwhile either sees the flag
    // (and ends the gap opened here) or has its time read here.
    mic_stalled_ = true;
    const auto last = tp_of(last_mic_block_ns_.load());
    const auto pacing = std::chrono::nanoseconds(last_mic_block_dur_ns_.load());
    if (now - last <= kMicStallLimit + pacing) {
      mic_stalled_ = false;
      return;
    }
    // The stream stays open so that it can deliver again; its time is silence until then.
    gap_.open = true;
    gap_.stalled = true;
    gap_.samples = 0;
    gap_.start = last;
    capture_.lock()->mic_level = 0.0f;
  }
  spdlog::warn("Microphone '{}' delivers nothing; recording silence until it does", ws.mic->name);
}

void AudioEngine::resume_after_stall(std::chrono::steady_clock::time_point block_start) {
  bool resumed = false;
  {
    std::lock_guard<std::mutex> g(gap_mutex_);
    if (gap_.open && gap_.stalled) {
      // The silence reaches up to where this block's audio begins, so the block follows it in time.
      fill_gap_locked(block_start);
      gap_ = MicGap{};
      resumed = true;
    }
    mic_stalled_ = false;
  }
  if (!resumed) return;
  spdlog::info("Microphone delivers again");
  notify_stream_fault();  // the worker takes the notice down
}

bool AudioEngine::mic_gap_open() {
  std::lock_guard<std::mutex> g(gap_mutex_);
  return gap_.open;
}

void AudioEngine::end_mic_gap() {
  std::lock_guard<std::mutex> g(gap_mutex_);
  gap_ = MicGap{};
  mic_stalled_ = false;
}

void AudioEngine::fill_mic_gap() {
  std::lock_guard<std::mutex> g(gap_mutex_);
  fill_gap_locked(std::nullopt);
}

void AudioEngine::fill_gap_locked(std::optional<std::chrono::steady_clock::time_point> until) {
  if (!gap_.open) return;
  // One block for the whole stretch: the system audio of that time is already in its bus, and drained in
  // pieces against it the buses would look as if the system audio ran ahead (and be trimmed).
  thread_local std::vector<std::int16_t> zeros;
  thread_local std::vector<std::int16_t> frames;
  std::uint64_t ticket = 0;
  {
    auto st = capture_.lock();
    // Now is read under the capture lock, so the system audio already in its bus is never behind it.
    const auto end = until.value_or(steady_now());
    if (end <= gap_.start) return;
    const auto due = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(end - gap_.start).count() * kInternalRate / 1000000);
    if (due <= gap_.samples) return;
    zeros.assign(static_cast<std::size_t>(due - gap_.samples), 0);
    gap_.samples = due;
    const bool meeting = meeting_recording.load() && !meeting_paused.load();
    const std::uint64_t last_system = meeting_takes_loopback_.load() ? last_system_audio_ms.load() : 0;
    if (meeting && meeting_mic_block(*st, zeros, now_ms(), last_system, frames)) {
      ticket = ++st->drains_issued;
    }
  }
  if (ticket != 0) spool_writer_.write_drained_frames(ticket, frames);
}

void AudioEngine::maintain_streams(WorkerStreams& ws) {
  if (!ws.active) return;
  collect_failed_streams(ws);
  check_mic_stall(ws);
  fill_mic_gap();
  const auto now = steady_now();
  // A stalled microphone is kept open for when it delivers again: nothing to reopen for it.
  const bool missing = !ws.mic || ws.loopback_lost();
  // Device changes say when to look again; the slow retry covers a backend that did not say.
  if (!ws.reevaluate && !(missing && now >= ws.next_retry)) {
    update_device_status(ws);
    return;
  }
  ws.reevaluate = false;
  ws.next_retry = now + kDeviceRetry;
  if (!audio_) return;
  try {
    reopen_mic(ws);
  } catch (const std::exception&) {
    // Still missing: the gap goes on and the next change or retry tries again.
  }
  if (ws.want_loopback) reopen_loopbacks(ws);
  update_device_status(ws);
}

// Opens the microphone the rules choose now, when it is missing or when the choice has moved to another
// device (a preferred device came back). Throws Error when no microphone can be opened.
void AudioEngine::reopen_mic(WorkerStreams& ws) {
  if (!audio_) throw Error("No microphone input device detected");
  std::optional<platform::AudioDevice> mic = choose_mic(*audio_, ws.device);
  if (!mic) {
    if (ws.mic) return;  // keep what plays: a transient listing
    throw Error("No microphone input device detected");
  }
  if (ws.mic && ws.mic->device_id == mic->id) return;
  if (ws.mic) {
    // Two microphones never feed the bus at once: the old one closes first and the switch is a gap.
    ws.mic.reset();
    start_mic_gap(ws);
  }
  // The gap is filled up to the moment the new stream starts, so its first block follows in time.
  OpenStream fresh = open_mic_stream(*audio_, *mic, [this] { fill_mic_gap(); });
  spdlog::info("Microphone '{}' is recording", fresh.name);
  ws.mic = std::move(fresh);
  end_mic_gap();
}

void AudioEngine::reopen_loopbacks(WorkerStreams& ws) {
  platform::AudioService& audio = *audio_;
  // The primary follows the default output, so a headset plugged in mid-meeting is what gets recorded.
  std::optional<platform::AudioDevice> out;
  try {
    out = audio.default_output_device();
  } catch (const std::exception&) {
    if (ws.primary) return;  // cannot tell: keep it
  }
  if (out && (!ws.primary || ws.primary->device_id != out->id)) {
    if (auto s = open_loopback_stream(audio, *out, kLoopbackConsumer, kPrimaryLoopbackLabel)) {
      if (ws.primary) spdlog::info("System audio capture moved to '{}'", s->name);
      ws.primary = std::move(*s);
    }
  } else if (!out) {
    ws.primary.reset();
  }
  if (ws.primary) {
    // A hands-free device that became the default output is recorded once, as the primary.
    const std::string primary_name = ws.primary->name;
    std::erase_if(ws.bt_comm, [&](const OpenStream& s) { return s.name == primary_name; });
  }
  try {
    for (const auto& d : audio.output_devices()) {
      const std::string name = device_name_or_empty(d);
      if (!is_hands_free_name(name)) continue;
      if (ws.primary && ws.primary->name == name) continue;
      if (std::any_of(ws.bt_comm.begin(), ws.bt_comm.end(), [&](const OpenStream& s) { return s.name == name; })) continue;
      if (auto s = open_loopback_stream(audio, d, kBtCommConsumer, kBtCommLoopbackLabel)) ws.bt_comm.push_back(std::move(*s));
    }
  } catch (const std::exception&) {
  }
  loopback_active = ws.have_loopback();
  if (ws.have_loopback()) ws.had_loopback = true;
  system_audio_unavailable = !ws.have_loopback();
}

void AudioEngine::update_device_status(const WorkerStreams& ws) {
  if (!ws.active) {
    set_device_status(std::nullopt);
    return;
  }
  const bool sys = ws.loopback_lost();
  const bool mic_missing = mic_gap_open();
  if (mic_missing && sys) {
    set_device_status("Microphone and system audio unavailable: recording silence until they are back");
  } else if (mic_missing) {
    set_device_status("Microphone unavailable: recording silence until it is back");
  } else if (sys) {
    set_device_status("System audio unavailable: recording silence until it is back");
  } else {
    set_device_status(std::nullopt);
  }
}

void AudioEngine::set_device_status(std::optional<std::string> text) {
  DeviceStatusListener listener;
  {
    std::lock_guard<std::mutex> g(status_mutex_);
    if (device_status_ == text) return;
    device_status_ = text;
    listener = status_listener_;
  }
  if (listener) listener(text);
}

std::optional<std::string> AudioEngine::device_status() {
  std::lock_guard<std::mutex> g(status_mutex_);
  return device_status_;
}

void AudioEngine::set_device_status_listener(DeviceStatusListener listener) {
  std::lock_guard<std::mutex> g(status_mutex_);
  status_listener_ = std::move(listener);
}

void AudioEngine::notify_stream_fault() {
  std::lock_guard<std::mutex> g(cmd_mutex_);
  if (closed_ || fault_queued_) return;
  fault_queued_ = true;
  enqueue_locked(Command{Command::Kind::StreamFault, nullptr, std::nullopt, false});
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
  // Scratch vectors and the stream's conversion state live in the callback, which only its stream's
  // capture thread calls, so a running stream allocates nothing per block once they have grown.
  struct Scratch {
    explicit Scratch(std::uint16_t channels, std::uint32_t rate)
        : converter(channels, rate), channels(channels), rate(std::max<std::uint32_t>(1, rate)) {}
    std::vector<float> floats;
    StreamConverter converter;
    std::uint16_t channels;
    std::uint32_t rate;
    std::vector<std::int16_t> out;
  };
  auto scratch = std::make_shared<Scratch>(channels, rate);
  return [this, consumer, scratch](const platform::CaptureData& data) {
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
    s.converter.convert(floats, s.out);
    if (consumer == kMicConsumer) {
      const auto now = steady_now();
      const auto frames = floats.size() / std::max<std::size_t>(1, s.channels);
      const auto dur = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * static_cast<double>(frames) / s.rate));
      last_mic_block_dur_ns_ = dur.count();
      last_mic_block_ns_ = ns_of(now);
      if (mic_stalled_.load()) resume_after_stall(now - dur);
    }
    if (s.out.empty()) return;
    switch (consumer) {
      case kMicConsumer: on_mic_samples(s.out); break;
      case kLoopbackConsumer: on_loopback_samples(s.out); break;
      default: on_bt_comm_samples(s.out); break;
    }
  };
}

std::optional<platform::AudioDevice> AudioEngine::choose_mic(platform::AudioService& audio,
                                                            const std::optional<std::string>& device) {
  // The first listed input whose name contains the request (any case), else the default.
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
  return mic;
}

AudioEngine::OpenStream AudioEngine::open_mic_stream(platform::AudioService& audio, const platform::AudioDevice& mic,
                                                     const std::function<void()>& before_start) {
  // The name the meters show.
  capture_.lock()->active_mic_name = mic.name ? *mic.name : std::string("System Microphone");

  platform::StreamFormat fmt;
  try {
    fmt = audio.default_input_format(mic);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  if (!supported_format(fmt.format)) {
    throw Error("Unsupported audio hardware sample format: " + std::string(platform::sample_format_name(fmt.format)));
  }
  if (!sane_rate(fmt.sample_rate)) {
    throw Error("Unsupported audio sample rate: " + std::to_string(fmt.sample_rate) + " Hz");
  }
  try {
    OpenStream out{mic.id, device_name_or_empty(mic), nullptr};
    out.stream = audio.build_input_stream(mic, fmt, make_data_callback(kMicConsumer, fmt.channels, fmt.sample_rate),
                                          [this](const std::string& err) {
                                            on_audio_stream_error(kMicStreamLabel, err);
                                            notify_stream_fault();
                                          });
    if (before_start) before_start();
    // The stall watch counts from the start: a stream that never delivers is missing too.
    last_mic_block_dur_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstBlockPacing).count();
    last_mic_block_ns_ = ns_of(steady_now());
    out.stream->start();
    return out;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

std::optional<AudioEngine::OpenStream> AudioEngine::build_loopback_stream(platform::AudioService& audio,
                                                                         const platform::AudioDevice& out,
                                                                         int consumer, std::string_view label) {
  try {
    const platform::StreamFormat of = audio.default_output_format(out);
    if (!supported_format(of.format)) return std::nullopt;
    if (!sane_rate(of.sample_rate)) {
      spdlog::warn("Audio stream warning stream={} error=unsupported sample rate {} Hz", label, of.sample_rate);
      return std::nullopt;
    }
    std::string lbl(label);
    OpenStream s{out.id, device_name_or_empty(out), nullptr};
    s.stream = audio.build_loopback_stream(out, of, make_data_callback(consumer, of.channels, of.sample_rate),
                                           [this, lbl](const std::string& err) {
                                             on_audio_stream_error(lbl, err);
                                             notify_stream_fault();
                                           });
    return s;
  } catch (const std::exception&) {
    // Skipped: loopback failures never fail a start.
    return std::nullopt;
  }
}

std::optional<AudioEngine::OpenStream> AudioEngine::open_loopback_stream(platform::AudioService& audio,
                                                                        const platform::AudioDevice& out,
                                                                        int consumer, std::string_view label) {
  auto s = build_loopback_stream(audio, out, consumer, label);
  if (!s) return std::nullopt;
  try {
    s->stream->start();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return s;
}

bool AudioEngine::reopen_streams(WorkerStreams& ws, const std::optional<std::string>& device, bool want_loopback) {
  ws.clear();
  end_mic_gap();
  if (!audio_) throw Error("No microphone input device detected");
  platform::AudioService& audio = *audio_;

  // 1-4. The microphone.
  std::optional<platform::AudioDevice> mic = choose_mic(audio, device);
  if (!mic) throw Error("No microphone input device detected");
  OpenStream mic_stream = open_mic_stream(audio, *mic, nullptr);

  // 5. Loopback: the default output, then hands-free, headset and communications outputs not opened yet;
  // all built first, then started in that order.
  std::optional<OpenStream> primary;
  std::vector<OpenStream> bt_comm;
  if (want_loopback) {
    std::vector<std::string> opened_names;
    try {
      if (auto out = audio.default_output_device()) {
        primary = build_loopback_stream(audio, *out, kLoopbackConsumer, kPrimaryLoopbackLabel);
        if (primary) opened_names.push_back(primary->name);
      }
    } catch (const std::exception&) {
    }
    try {
      for (const auto& out : audio.output_devices()) {
        const std::string name = device_name_or_empty(out);
        if (!is_hands_free_name(name)) continue;
        if (std::find(opened_names.begin(), opened_names.end(), name) != opened_names.end()) continue;
        if (auto s = build_loopback_stream(audio, out, kBtCommConsumer, kBtCommLoopbackLabel)) {
          opened_names.push_back(name);
          bt_comm.push_back(std::move(*s));
        }
      }
    } catch (const std::exception&) {
    }
    auto started = [](OpenStream& s) {
      try {
        s.stream->start();
        return true;
      } catch (const std::exception&) {
        return false;  // dropped
      }
    };
    if (primary && !started(*primary)) primary.reset();
    std::erase_if(bt_comm, [&](OpenStream& s) { return !started(s); });
  }

  // 6. Publish.
  ws.mic = std::move(mic_stream);
  ws.primary = std::move(primary);
  ws.bt_comm = std::move(bt_comm);
  ws.active = true;
  ws.want_loopback = want_loopback;
  ws.device = device;
  ws.had_loopback = ws.have_loopback();
  ws.next_retry = steady_now() + kDeviceRetry;
  const bool loopback = ws.have_loopback();
  loopback_active = loopback;
  if (want_loopback) system_audio_unavailable = !loopback;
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

AudioEngine::RecordChange AudioEngine::update_recording_meta(
    std::string_view session_id, const std::function<void(SpoolSessionMeta&)>& change,
    const std::function<void(const SpoolSessionMeta&)>& mirror) {
  std::lock_guard<std::timed_mutex> r(record_mutex_);
  std::optional<SpoolSessionMeta> updated;
  std::filesystem::path dir;
  spool_writer_.with_spool([&](CrashSafeAudioSpool& spool) {
    SpoolSessionMeta& meta = spool.meta();
    if (meta.session_id != session_id) return;
    change(meta);
    meta.updated_at = rfc3339_utc_now();
    updated = meta;
    dir = spool.spool_dir();
  });
  if (updated) {
    // Written outside the spool lock (appends go on meanwhile); record_mutex_ keeps the writes in order.
    try {
      write_spool_meta(dir, *updated);
    } catch (const std::exception& e) {
      spdlog::debug("Spool metadata write failed: {}", e.what());
    }
    if (mirror) mirror(*updated);
    return RecordChange::Open;
  }
  auto it = finished_.find(session_id);
  if (it == finished_.end()) return RecordChange::Gone;
  FinishedRecording& finished = it->second;
  if (!finished.unwritten && !std::filesystem::exists(spool_wav_path(finished.spool_dir, finished.meta.session_id))) {
    // Deleted meanwhile: a change must not bring its metadata back.
    finished_.erase(it);
    return RecordChange::Gone;
  }
  change(finished.meta);
  finished.meta.updated_at = rfc3339_utc_now();
  if (!finished.unwritten) {
    try {
      write_spool_meta(finished.spool_dir, finished.meta);
    } catch (const std::exception& e) {
      // The file now lacks a change the record has: held, and written again like a failed finish.
      hold_unwritten_locked(finished, std::string(kFinishFailedPrefix) + outer_message(e));
    }
  } else {
    hold_unwritten_locked(finished, *finished.unwritten);
  }
  if (mirror) mirror(finished.meta);
  return RecordChange::Finished;
}

void AudioEngine::hold_unwritten_locked(FinishedRecording& finished, std::string error) {
  finished.unwritten = std::move(error);
  SpoolSessionMeta listed = finished.meta;
  listed.last_error = finished.unwritten;
  hold_unwritten_spool_meta(listed);
}

AudioEngine::FinishedRecordings::iterator AudioEngine::unwritten_locked() {
  return std::find_if(finished_.begin(), finished_.end(), [](const auto& f) { return f.second.unwritten.has_value(); });
}

std::optional<SpoolSessionMeta> AudioEngine::write_unwritten_locked() {
  const auto it = unwritten_locked();
  if (it == finished_.end()) return std::nullopt;
  FinishedRecording& finished = it->second;
  const std::string id = finished.meta.session_id;
  if (!unwritten_spool_meta(id)) {
    // Its files were deleted meanwhile: nothing is left to finish.
    finished_.erase(it);
    return std::nullopt;
  }
  try {
    // The header may be what failed; a header that is already right is left as it is.
    (void)repair_wav_header(spool_wav_path(finished.spool_dir, id));
    SpoolSessionMeta meta = finished.meta;
    meta.status = SpoolStatus::PendingUpload;
    meta.updated_at = rfc3339_utc_now();
    write_spool_meta(finished.spool_dir, meta);
    finished.meta = std::move(meta);
  } catch (const std::exception& e) {
    hold_unwritten_locked(finished, std::string(kFinishFailedPrefix) + outer_message(e));
    throw;
  }
  finished.unwritten.reset();
  release_unwritten_spool_meta(id);
  return finished.meta;
}

bool AudioEngine::has_unwritten_recording() {
  std::lock_guard<std::timed_mutex> r(record_mutex_);
  return unwritten_locked() != finished_.end();
}

std::optional<SpoolSessionMeta> AudioEngine::take_finished_recording(std::string_view session_id) {
  std::lock_guard<std::timed_mutex> r(record_mutex_);
  auto it = finished_.find(session_id);
  if (it == finished_.end()) return std::nullopt;
  if (it->second.unwritten) {
    (void)write_unwritten_locked();
    it = finished_.find(session_id);
    if (it == finished_.end()) return std::nullopt;
  }
  SpoolSessionMeta meta = std::move(it->second.meta);
  finished_.erase(it);
  return meta;
}

std::string AudioEngine::recording_session_id() {
  std::string id;
  spool_writer_.with_spool([&](CrashSafeAudioSpool& spool) { id = spool.meta().session_id; });
  return id;
}

SpoolWriteLoss AudioEngine::spool_write_loss() { return spool_writer_.spool_write_loss(); }

SpoolWriteLoss AudioEngine::spool_write_loss_of(const std::string& session_id) {
  return spool_writer_.spool_write_loss_of(session_id);
}

void AudioEngine::set_spool_outage_listener(std::function<void(const SpoolWriteLoss&)> listener) {
  spool_writer_.set_spool_outage_listener(std::move(listener));
}

void AudioEngine::set_spool_file_ops(std::shared_ptr<const SpoolFileOps> ops) {
  spool_writer_.set_spool_file_ops(std::move(ops));
}

SpoolSessionMeta AudioEngine::start_meeting_capture(const std::filesystem::path& spool_dir,
                                                              std::string title, std::string provider_name,
                                                              bool want_loopback,
                                                              const std::optional<std::string>& device,
                                                              std::optional<std::string> account,
                                                              std::optional<std::string> org_id) {
  {
    // Never over a recording whose finish failed. Finished ones stay until their uploads take them, so
    // that an edit made since their stop still travels with them; those whose files are gone are let go.
    std::lock_guard<std::timed_mutex> r(record_mutex_);
    if (const auto it = unwritten_locked(); it != finished_.end()) throw Error(*it->second.unwritten);
    std::erase_if(finished_, [](const auto& f) {
      return !std::filesystem::exists(spool_wav_path(f.second.spool_dir, f.second.meta.session_id));
    });
  }
  CrashSafeAudioSpool spool =
      create_spool_session(spool_dir, std::move(title), std::move(provider_name), kInternalRate, 2,
                           std::move(account), std::move(org_id));
  SpoolSessionMeta meta = spool.meta();
  spool_writer_.open(std::move(spool));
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
    meeting_takes_loopback_ = want_loopback;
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
      auto dropped = spool_writer_.take_spool_after(issued, unwritten);  // closes the file
    }
    delete_spool_files(spool_dir, meta.session_id);
    throw;
  }
  return meta;
}

std::optional<SpoolSessionMeta> AudioEngine::stop_meeting_capture(const std::function<void(SpoolSessionMeta&)>& settle) {
  std::lock_guard<std::timed_mutex> record(record_mutex_);
  return stop_locked(settle);
}

void AudioEngine::finish_meeting_capture_for_exit(std::chrono::milliseconds wait,
                                                  const std::function<void(SpoolSessionMeta&)>& settle) {
  // A stop in progress holds the lock until its record is written; the exit waits for it, within limits.
  std::unique_lock<std::timed_mutex> record(record_mutex_, std::defer_lock);
  if (!record.try_lock_for(wait)) {
    spdlog::warn("Could not finish the recording at quit: a finish in progress did not end in time");
    return;
  }
  try {
    (void)stop_locked(settle);
  } catch (const std::exception& e) {
    spdlog::warn("Could not finish the recording at quit: {}", e.what());
  }
}

std::optional<SpoolSessionMeta> AudioEngine::stop_locked(const std::function<void(SpoolSessionMeta&)>& settle) {
  std::vector<std::int16_t> final_frames;
  std::uint64_t issued = 0;
  std::uint64_t dropped = 0;
  // A microphone missing at the stop still has its time up to now recorded, so the recording ends with
  // the meeting.
  fill_mic_gap();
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
  std::optional<CrashSafeAudioSpool> spool = spool_writer_.take_spool_after(issued, unwritten);
  release_capture(kMeeting);
  // Nothing open: a finish that failed earlier is tried again.
  if (!spool) return write_unwritten_locked();
  for (const auto* frames : {&unwritten, &final_frames}) spool_writer_.append_final_frames(*spool, *frames);
  spool_writer_.close_spool_outage();
  if (settle) settle(spool->meta());
  FinishedRecording finished{spool->meta(), spool->spool_dir(), std::nullopt};
  finished.meta.status = SpoolStatus::PendingUpload;
  try {
    // Closes the file on every path: the capture is over and the audio in it stays whole.
    finished.meta = finish_spool(std::move(*spool));
  } catch (const std::exception& e) {
    finished.meta.updated_at = rfc3339_utc_now();
    const std::string id = finished.meta.session_id;
    FinishedRecording& held = finished_.insert_or_assign(id, std::move(finished)).first->second;
    hold_unwritten_locked(held, std::string(kFinishFailedPrefix) + outer_message(e));
    throw;
  }
  const std::string id = finished.meta.session_id;
  return finished_.insert_or_assign(id, std::move(finished)).first->second.meta;
}

void AudioEngine::discard_meeting_capture(const std::filesystem::path& spool_dir,
                                          const std::function<void(const SpoolSessionMeta*)>& settle) {
  std::lock_guard<std::timed_mutex> record(record_mutex_);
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
  std::optional<CrashSafeAudioSpool> spool = spool_writer_.take_spool_after(issued, unwritten);
  release_capture(kMeeting);
  // Still under the record lock: a change of this record that came first is in what `settle` reads, and
  // one that comes later finds the record gone.
  if (settle) settle(spool ? &spool->meta() : nullptr);
  if (!spool) return;
  const std::string id = spool->meta().session_id;
  spool.reset();
  delete_spool_files(spool_dir, id);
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
    // Without system audio of its own the meeting's right channel is silence, whatever else plays.
    const std::uint64_t last_system = meeting_takes_loopback_.load() ? last_system_audio_ms.load() : 0;
    if (mic_block(*st, block, level, dictation_capturing.load(), meeting, now_ms(), last_system, frames)) {
      ticket = ++st->drains_issued;
    }
  }
  if (ticket != 0) spool_writer_.write_drained_frames(ticket, frames);
}

void AudioEngine::on_loopback_samples(std::span<const std::int16_t> block) {
  last_system_audio_ms = now_ms();
  const float level = rms_level(block);
  std::size_t dropped = 0;
  {
    auto st = capture_.lock();
    dropped = loopback_block(*st, block, level, meeting_takes_system_audio());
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
    dropped = bt_comm_block(*st, block, level, meeting_takes_system_audio());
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
