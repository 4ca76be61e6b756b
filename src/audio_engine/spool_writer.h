#pragma once
// The running meeting's spool file and the two threads that keep it written, so that a slow disk never
// stalls a capture thread: a writer that appends the frames the capture threads drain, and a syncer that
// refreshes the header and fsyncs while the writer goes on. It also keeps the record of the audio the
// file could not take.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_engine/wav.h"

namespace tovren::audio_engine {

// Audio a recording could not write to its spool file (a full disk, a failing drive). Appends go on
// after a failure; an outage lasts from the first failed append to the next one that succeeds.
struct SpoolWriteLoss {
  std::string session_id;        // the recording's
  std::uint64_t lost_bytes = 0;  // over the whole recording: audio that is not in the file
  std::uint32_t outages = 0;
  bool ongoing = false;          // the last append failed
  std::string last_error;        // why the last outage began
};

class SpoolWriter {
 public:
  // Starts the writer and the syncer threads.
  SpoolWriter();
  ~SpoolWriter() { stop(); }
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;

  // Writes what is still pending, then ends both threads. Call once no capture thread hands frames over.
  void stop();

  // Hands drained frames to the spool writer thread (appended to its pending buffer, which keeps its
  // capacity, so nothing is allocated once it has grown).
  void write_drained_frames(std::uint64_t ticket, std::span<const std::int16_t> frames);
  // Makes `spool` the open one, with the file operations set last and a fresh loss record.
  void open(CrashSafeAudioSpool spool);
  // Waits until every drain issued before `issued` has been handed over, then takes the spool out
  // together with the frames the writer has not written yet (to be appended by the caller, in order).
  std::optional<CrashSafeAudioSpool> take_spool_after(std::uint64_t issued, std::vector<std::int16_t>& unwritten);
  // Runs `use` on the open spool, under the lock the writer appends under; false when none is open.
  bool with_spool(const std::function<void(CrashSafeAudioSpool&)>& use);
  // How many audio bytes of recording `session_id` (the open one or the last) the file holds for good;
  // none for another recording. A write that fails part way leaves bytes past this in the file until they
  // are cut back, and the next frames are written in their place: readers of the growing file read no
  // further than this. Never waits for a write in progress.
  std::optional<std::uint64_t> settled_bytes(std::string_view session_id);

  // Books the outcome of one append: `failure` is its error, `lost_bytes` what of it did not reach the
  // file (an error that lost nothing is no outage). Returns the loss record when an outage began or ended.
  std::optional<SpoolWriteLoss> note_spool_append(std::uint64_t lost_bytes, const std::exception* failure);
  // The stop's own append of the frames still held back, booked as the writer books its appends (the
  // finish writes the header after it).
  void append_final_frames(CrashSafeAudioSpool& spool, std::span<const std::int16_t> frames);
  // The stop ends an outage still running: its log line is written then.
  void close_spool_outage();
  SpoolWriteLoss spool_write_loss();
  // What the recording `session_id` could not write, for as long as this process runs (the recording
  // open now or one before it); an empty record when it lost nothing or is unknown.
  SpoolWriteLoss spool_write_loss_of(const std::string& session_id);
  // Called on the spool writer's thread, without its locks, when an outage begins (`ongoing` true) and
  // when the appends succeed again.
  void set_spool_outage_listener(std::function<void(const SpoolWriteLoss&)> listener);
  // File operations of the spools opened from now on (tests: writes or syncs that fail).
  void set_spool_file_ops(std::shared_ptr<const SpoolFileOps> ops);

 private:
  void run_spool_writer();
  void run_spool_syncer();
  void request_spool_sync(const SpoolSyncRequest& request);
  // Drops a refresh not yet started and waits for one in progress (call with spool_mutex_ held, before
  // the spool's file is closed or handed out).
  void settle_spool_sync();
  void notify_spool_outage(const std::optional<SpoolWriteLoss>& change);
  // Call with spool_mutex_ held, after each append.
  void note_settled(const CrashSafeAudioSpool& spool);

  std::mutex spool_mutex_;
  std::optional<CrashSafeAudioSpool> spool_;
  std::shared_ptr<const SpoolFileOps> spool_ops_;  // under spool_mutex_

  // Taken inside spool_mutex_ (never the other way round), alone by readers.
  std::mutex settled_mutex_;
  std::string settled_session_;
  std::uint64_t settled_bytes_ = 0;

  std::mutex loss_mutex_;
  SpoolWriteLoss loss_;
  std::uint64_t outage_bytes_ = 0;
  // Earlier recordings of this run that lost audio, so that their upload still says so.
  std::map<std::string, SpoolWriteLoss> earlier_losses_;
  std::function<void(const SpoolWriteLoss&)> outage_listener_;

  // Drains are appended in order to one pending buffer; the writer takes all of it at once, so a writer
  // that fell behind catches up with one write instead of one per drain. Lock order where both are held:
  // spool_mutex_, then writer_mutex_; the writer takes the pending frames only while it holds the spool,
  // so whoever takes the spool out also gets every frame not yet written.
  std::mutex writer_mutex_;
  std::condition_variable writer_cv_;
  std::vector<std::int16_t> writer_pending_;
  std::vector<std::int16_t> writer_batch_;  // the writer's side, used only while it holds spool_mutex_
  std::uint64_t drains_handed_ = 0;  // highest drain ticket appended to writer_pending_
  bool writer_stop_ = false;
  // The periodic header refresh and fsync run on the syncer thread, so the writer goes on copying frames
  // into the file while the disk catches up; a newer request replaces one not yet started.
  std::mutex sync_mutex_;
  std::condition_variable sync_cv_;
  std::optional<SpoolSyncRequest> sync_due_;
  bool sync_busy_ = false;
  bool sync_stop_ = false;
  // The last refresh failed: the next append asks for another at once instead of 128 KiB later.
  std::atomic<bool> sync_retry_due_{false};
  std::jthread spool_syncer_;
  std::jthread spool_writer_;
};

}  // namespace tovren::audio_engine
