#pragma once
// The one handle through which the program captures sound. The engine owns an audio worker thread that
// opens and closes the capture streams (microphone, and loopback of output devices for meetings), the
// capture buffers the stream callbacks fill, the running meeting's spool writer and the shared flags other
// subsystems read.
//
// A capture is held by up to three owners at once (a dictation, a meeting recording, the audio meter test);
// the streams close only when the last holder lets go, so overlapping owners never stop each other.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_engine/capture_buffers.h"
#include "audio_engine/spool_meta.h"
#include "audio_engine/spool_writer.h"
#include "audio_engine/wav.h"
#include "base/guarded.h"
#include "platform/audio.h"

namespace tovren::audio_engine {

struct AudioLevels {
  std::string active_mic_name;
  float mic = 0.0f;
  float sys = 0.0f;
  std::array<float, kBarCount> bars{};
};

struct AudioEngineOptions {
  // Wall clock in Unix milliseconds; now_unix_ms when empty.
  std::function<std::uint64_t()> clock;
  // The monotonic clock that times the microphone's gaps and stalls; steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> steady_clock;
  // How long a caller waits for the worker to open the devices before giving up with an error.
  std::chrono::milliseconds start_timeout{8000};
};

// Stream labels, as written in the stream warning.
inline constexpr std::string_view kMicStreamLabel = "microphone";
inline constexpr std::string_view kPrimaryLoopbackLabel = "wasapi_loopback_primary";
inline constexpr std::string_view kBtCommLoopbackLabel = "wasapi_loopback_bt_comm";

// What a recording whose finish failed says, before the error, in the status banner and as its `lastError`.
inline constexpr std::string_view kFinishFailedPrefix = "Failed finalizing recording: ";

// Device sample rates outside this range are refused as broken.
inline constexpr std::uint32_t kMinDeviceRate = 1000;
inline constexpr std::uint32_t kMaxDeviceRate = 768000;

class AudioEngine {
 public:
  AudioEngine(std::shared_ptr<platform::AudioService> audio, AudioEngineOptions options = {});
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Shared flags (sequentially consistent).
  std::atomic<bool> dictation_capturing{false};
  std::atomic<bool> meeting_recording{false};
  std::atomic<bool> meeting_paused{false};  // written by the meeting pause route
  std::atomic<bool> loopback_active{false};
  std::atomic<bool> system_audio_unavailable{false};
  std::atomic<std::uint64_t> last_system_audio_ms{0};

  // Dictation. start throws Error; take returns a 16 kHz mono WAV file when at least 2400 samples (150 ms)
  // were captured.
  void start_dictation_capture(const std::optional<std::string>& device);
  std::optional<std::vector<std::uint8_t>> take_dictation_wav();
  void cancel_dictation_capture();

  // The audio meter test of the permissions page: microphone and loopback open so the meters move.
  // During a meeting it only reads the levels of the streams the meeting has open (reopening them would
  // cut the recording and could add system audio the user chose not to record). Returns whether loopback
  // plays; throws Error. stop_meter_test lets go of the capture again.
  bool start_meter_test(const std::optional<std::string>& device);
  void stop_meter_test();

  // Meeting recording into a new spool session (16 kHz stereo: left microphone, right system audio).
  // Throws Error (a spool that cannot be created, or a capture that cannot start: then nothing is left).
  SpoolSessionMeta start_meeting_capture(const std::filesystem::path& spool_dir, std::string title,
                                                   std::string provider_name, bool want_loopback,
                                                   const std::optional<std::string>& device,
                                                   std::optional<std::string> account = std::nullopt,
                                                   std::optional<std::string> org_id = std::nullopt);
  // Stops the capture, finishes the WAV header and writes the final metadata (status pending_upload);
  // `settle` may change the final record first, in the same step. Returns the finished record; none when
  // nothing was left to finish. The capture stops and the audio is kept whatever the writes do: when the
  // header or the metadata cannot be written, the record stays here as unwritten (the scans list it with
  // its error), the next call tries the writes again, and until one succeeds this throws the error and no
  // new recording starts.
  std::optional<SpoolSessionMeta> stop_meeting_capture(const std::function<void(SpoolSessionMeta&)>& settle = {});
  // The same for the end of the process: waits at most `wait` for a stop already in progress, then
  // finishes what is left. Failures are logged (the next start repairs the file).
  void finish_meeting_capture_for_exit(std::chrono::milliseconds wait,
                                       const std::function<void(SpoolSessionMeta&)>& settle = {});
  // A stopped recording whose final metadata could not be written yet.
  bool has_unwritten_recording();
  // Stops the capture and deletes the recording's files. `settle` gets the discarded record (none when no
  // recording was open) while the record lock is held, so a change either reached it or finds it gone.
  void discard_meeting_capture(const std::filesystem::path& spool_dir,
                               const std::function<void(const SpoolSessionMeta*)>& settle = {});

  // Where a change of a recording's metadata landed.
  enum class RecordChange {
    Open,      // in the recording still being written: the finish writes it
    Finished,  // in the record of the stopped recording, not yet taken by its upload
    Gone,      // nowhere: another recording, or its upload already took the record
  };
  // A recording's metadata has this one owner from its start until its upload takes it, so every change
  // is ordered against the stop: it reaches the final record, or the finished one. Applies `change` to
  // the record of `session_id`, stamps `updatedAt` and rewrites the metadata file (a failed write is
  // logged; the record keeps the change). `mirror` then gets the new record in the same step, so a copy
  // kept elsewhere is never behind it; it must not call back into the engine.
  RecordChange update_recording_meta(std::string_view session_id, const std::function<void(SpoolSessionMeta&)>& change,
                                     const std::function<void(const SpoolSessionMeta&)>& mirror = {});
  // The upload takes the stopped recording's record, with every change made after the stop: later
  // changes find it gone. An unwritten record is written first (throws while it still cannot be). None
  // when the engine holds no record of that session.
  std::optional<SpoolSessionMeta> take_finished_recording(std::string_view session_id);

  // What the current (or the last) recording could not write. Reset when a recording starts.
  SpoolWriteLoss spool_write_loss();
  // What the recording `session_id` of this run could not write (empty when nothing or unknown).
  SpoolWriteLoss spool_write_loss_of(const std::string& session_id);
  // Called on the spool writer's thread, without the engine's locks, when an outage begins (`ongoing`
  // true) and when the appends succeed again.
  void set_spool_outage_listener(std::function<void(const SpoolWriteLoss&)> listener);
  // File operations of the spools opened from now on (tests: writes or syncs that fail).
  void set_spool_file_ops(std::shared_ptr<const SpoolFileOps> ops);

  AudioLevels audio_levels_snapshot();
  // The input device names for the user interface, kept current by device-change notifications.
  std::vector<std::string> input_devices();
  // Session id of the spool being written, or empty.
  std::string recording_session_id();
  // How many audio bytes of recording `session_id` its file holds for good (see SpoolWriter); none when
  // it is not the recording of this engine's open or last spool (its file is then whole).
  std::optional<std::uint64_t> settled_spool_bytes(std::string_view session_id) {
    return spool_writer_.settled_bytes(session_id);
  }

  // Consumers of converted 16 kHz mono blocks (called by the stream callbacks; public for tests).
  void on_mic_samples(std::span<const std::int16_t> block);
  void on_loopback_samples(std::span<const std::int16_t> block);
  void on_bt_comm_samples(std::span<const std::int16_t> block);

  // The name shown for the microphone in use (what audio_levels_snapshot() reports, without the meters).
  std::string active_mic_name();

  // The capture buffers and meters (tests, diagnostics).
  Guarded<CaptureState>& capture_state() { return capture_; }

  static void on_audio_stream_error(std::string_view label, std::string_view error);

  // A message for the user while a capture device is missing (the recording goes on with silence in its
  // place), none otherwise. The listener runs on the audio worker thread, with no engine lock held, each
  // time the message changes; it must not call back into the engine's capture operations.
  using DeviceStatusListener = std::function<void(const std::optional<std::string>&)>;
  std::optional<std::string> device_status();
  void set_device_status_listener(DeviceStatusListener listener);

 private:
  enum Holder : unsigned { kDictation = 1, kMeeting = 2, kMeterTest = 4 };
  struct Command {
    enum class Kind { Start, Stop, RefreshDevices, FirstDeviceRead, StreamFault } kind = Kind::Stop;
    std::shared_ptr<std::promise<bool>> reply;
    std::optional<std::string> device;
    bool want_loopback = false;
  };
  struct OpenStream;
  struct WorkerStreams;

  bool request_capture_start(unsigned holder, bool want_loopback, const std::optional<std::string>& device);
  void release_capture(unsigned holder);
  void enqueue_locked(Command cmd);
  void run_audio_worker();
  bool reopen_streams(WorkerStreams& ws, const std::optional<std::string>& device, bool want_loopback);
  static std::optional<platform::AudioDevice> choose_mic(platform::AudioService& audio,
                                                         const std::optional<std::string>& device);
  OpenStream open_mic_stream(platform::AudioService& audio, const platform::AudioDevice& mic,
                             const std::function<void()>& before_start);
  std::optional<OpenStream> build_loopback_stream(platform::AudioService& audio, const platform::AudioDevice& out,
                                                  int consumer, std::string_view label);
  std::optional<OpenStream> open_loopback_stream(platform::AudioService& audio, const platform::AudioDevice& out,
                                                 int consumer, std::string_view label);
  // Keeping the streams up while a holder wants them: failed streams are closed, the microphone's gap is
  // recorded as silence, and missing or moved devices are opened again.
  void maintain_streams(WorkerStreams& ws);
  void collect_failed_streams(WorkerStreams& ws);
  void start_mic_gap(WorkerStreams& ws);
  void check_mic_stall(const WorkerStreams& ws);
  void resume_after_stall(std::chrono::steady_clock::time_point block_start);
  bool mic_gap_open();
  void end_mic_gap();
  void fill_mic_gap();
  // Feeds the silence due up to `until` (now when none).
  void fill_gap_locked(std::optional<std::chrono::steady_clock::time_point> until);
  void reopen_mic(WorkerStreams& ws);
  void reopen_loopbacks(WorkerStreams& ws);
  void update_device_status(const WorkerStreams& ws);
  void set_device_status(std::optional<std::string> text);
  void notify_stream_fault();
  void refresh_device_cache();
  void read_devices_first_time();
  void wait_for_first_device_read();
  std::uint64_t now_ms() const;
  std::chrono::steady_clock::time_point steady_now() const;
  bool meeting_takes_system_audio() const {
    return meeting_recording.load() && !meeting_paused.load() && meeting_takes_loopback_.load();
  }
  platform::CaptureDataCallback make_data_callback(int consumer, std::uint16_t channels, std::uint32_t rate);

  std::shared_ptr<platform::AudioService> audio_;
  AudioEngineOptions options_;

  Guarded<CaptureState> capture_;

  // A recording stopped in this process, until its upload takes it (a meeting started meanwhile leaves
  // it alone) or its files are gone.
  struct FinishedRecording {
    SpoolSessionMeta meta;
    std::filesystem::path spool_dir;
    std::optional<std::string> unwritten;  // why its final metadata (or header) is not on disk yet
  };
  using FinishedRecordings = std::map<std::string, FinishedRecording, std::less<>>;
  std::optional<SpoolSessionMeta> stop_locked(const std::function<void(SpoolSessionMeta&)>& settle);
  std::optional<SpoolSessionMeta> write_unwritten_locked();
  void hold_unwritten_locked(FinishedRecording& finished, std::string error);
  FinishedRecordings::iterator unwritten_locked();

  // Held by metadata updates and by the stop and discard for their whole length, so an edit either
  // reaches the final record or the finished one. Lock order: record_mutex_, then the spool writer's
  // locks, then whatever a mirror takes.
  std::timed_mutex record_mutex_;
  FinishedRecordings finished_;  // under record_mutex_; at most one of them unwritten
  SpoolWriter spool_writer_;

  std::mutex cmd_mutex_;
  std::condition_variable cmd_cv_;
  std::deque<Command> commands_;
  unsigned holders_ = 0;
  bool closed_ = false;
  bool refresh_queued_ = false;
  bool fault_queued_ = false;

  // The running meeting asked for system audio. Loopback streams another holder opened never feed the
  // buses of a meeting that did not.
  std::atomic<bool> meeting_takes_loopback_{false};

  // Steady-clock time (ns) of the last block the microphone stream delivered (where a gap begins), and
  // that block's length (the stream's pacing).
  std::atomic<std::int64_t> last_mic_block_ns_{0};
  std::atomic<std::int64_t> last_mic_block_dur_ns_{0};

  // The microphone's missing time, recorded as silence. The worker opens it when the stream is lost or
  // stalls and fills it as time passes; it ends when a new stream starts (on the worker) or when a
  // stalled stream delivers again (on that stream's capture thread, before its block goes in). Lock
  // order: gap_mutex_, then the capture lock, then the spool writer's.
  struct MicGap {
    bool open = false;
    bool stalled = false;  // the stream stays open: its next block ends the gap
    std::chrono::steady_clock::time_point start{};
    std::uint64_t samples = 0;  // silence already fed since start
  };
  std::mutex gap_mutex_;
  MicGap gap_;
  // A stall gap is open (or being decided): the microphone's next block looks at the gap first.
  std::atomic<bool> mic_stalled_{false};

  std::mutex status_mutex_;
  std::optional<std::string> device_status_;
  DeviceStatusListener status_listener_;

  std::mutex devices_mutex_;
  std::vector<std::string> input_device_names_;
  // Set once the worker has read the default device and the device list for the first time.
  std::promise<void> devices_read_promise_;
  std::shared_future<void> devices_read_ = devices_read_promise_.get_future().share();
  std::atomic<bool> devices_read_done_{false};

  std::uint64_t device_subscription_ = 0;
  std::jthread worker_;
};

std::shared_ptr<AudioEngine> audio_engine_new(std::shared_ptr<platform::AudioService> audio,
                                              AudioEngineOptions options = {});

// Capture device names for the user interface: trimmed, blanks and our own tap device skipped, each name
// once, in the platform's order. A failing listing gives an empty list.
std::vector<std::string> list_input_devices(platform::AudioService& audio);
// The trimmed name of the system's default capture device; none when absent, unreadable or blank.
std::optional<std::string> default_input_device_name(platform::AudioService& audio);

}  // namespace tovren::audio_engine
