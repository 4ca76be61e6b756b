#include "audio_engine/spool_writer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

namespace tovren::audio_engine {

namespace {

constexpr auto kDrainCatchUpWait = std::chrono::seconds(2);
// Room in each of the spool writer's two buffers, reserved when a meeting starts (address space only
// until a backlog touches it): about two minutes of stereo frames, so a writer held up by a slow disk
// does not make the capture thread allocate.
constexpr std::size_t kWriterBufferSamples = std::size_t{1} << 22;

// What an append that failed did not put into the file: a header refresh can fail after the audio is
// down, and that audio is not lost.
std::uint64_t unwritten_bytes(std::uint64_t bytes, std::uint64_t data_bytes_before, const CrashSafeAudioSpool& spool) {
  const std::uint64_t written = spool.data_bytes() - data_bytes_before;
  return written >= bytes ? 0 : bytes - written;
}

}  // namespace

SpoolWriter::SpoolWriter() {
  spool_syncer_ = std::jthread([this] { run_spool_syncer(); });
  spool_writer_ = std::jthread([this] { run_spool_writer(); });
}

void SpoolWriter::stop() {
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

void SpoolWriter::open(CrashSafeAudioSpool spool) {
  {
    std::lock_guard<std::mutex> g(loss_mutex_);
    if (loss_.lost_bytes > 0) earlier_losses_[loss_.session_id] = loss_;
    loss_ = SpoolWriteLoss{};
    loss_.session_id = spool.meta().session_id;
    outage_bytes_ = 0;
  }
  std::lock_guard<std::mutex> s(spool_mutex_);
  settle_spool_sync();
  sync_retry_due_ = false;
  spool.set_file_ops(spool_ops_);
  spool_.reset();
  spool_.emplace(std::move(spool));
  note_settled(*spool_);
  writer_batch_.clear();
  writer_batch_.reserve(kWriterBufferSamples);
  std::lock_guard<std::mutex> g(writer_mutex_);
  writer_pending_.clear();
  writer_pending_.reserve(kWriterBufferSamples);
}

void SpoolWriter::note_settled(const CrashSafeAudioSpool& spool) {
  std::lock_guard<std::mutex> g(settled_mutex_);
  settled_session_ = spool.meta().session_id;
  settled_bytes_ = spool.data_bytes();
}

std::optional<std::uint64_t> SpoolWriter::settled_bytes(std::string_view session_id) {
  std::lock_guard<std::mutex> g(settled_mutex_);
  if (session_id.empty() || session_id != settled_session_) return std::nullopt;
  return settled_bytes_;
}

bool SpoolWriter::with_spool(const std::function<void(CrashSafeAudioSpool&)>& use) {
  std::lock_guard<std::mutex> s(spool_mutex_);
  if (!spool_) return false;
  use(*spool_);
  return true;
}

void SpoolWriter::write_drained_frames(std::uint64_t ticket, std::span<const std::int16_t> frames) {
  {
    std::lock_guard<std::mutex> g(writer_mutex_);
    writer_pending_.insert(writer_pending_.end(), frames.begin(), frames.end());
    drains_handed_ = std::max(drains_handed_, ticket);
  }
  writer_cv_.notify_all();
}

void SpoolWriter::run_spool_writer() {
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
        const std::uint64_t before = spool_->data_bytes();
        try {
          if (auto due = append_spool_samples_deferred(*spool_, batch, retry_refresh)) request_spool_sync(*due);
          outage_change = note_spool_append(0, nullptr);
        } catch (const std::exception& e) {
          // Those frames are missing from the file; later appends go on.
          if (retry_refresh) sync_retry_due_ = true;
          outage_change = note_spool_append(unwritten_bytes(batch.size() * 2, before, *spool_), &e);
        }
        note_settled(*spool_);
      }
      batch.clear();
    }
    notify_spool_outage(outage_change);
  }
}

void SpoolWriter::request_spool_sync(const SpoolSyncRequest& request) {
  {
    std::lock_guard<std::mutex> g(sync_mutex_);
    sync_due_ = request;
  }
  sync_cv_.notify_all();
}

void SpoolWriter::run_spool_syncer() {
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

void SpoolWriter::settle_spool_sync() {
  std::unique_lock<std::mutex> g(sync_mutex_);
  sync_due_.reset();
  sync_cv_.wait(g, [this] { return !sync_busy_; });
}

std::optional<CrashSafeAudioSpool> SpoolWriter::take_spool_after(std::uint64_t issued,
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

void SpoolWriter::append_final_frames(CrashSafeAudioSpool& spool, std::span<const std::int16_t> frames) {
  if (frames.empty()) return;
  const std::uint64_t bytes = frames.size() * 2;
  const std::uint64_t before = spool.data_bytes();
  try {
    append_spool_samples(spool, frames);
    (void)note_spool_append(0, nullptr);
  } catch (const std::exception& e) {
    (void)note_spool_append(unwritten_bytes(bytes, before, spool), &e);
  }
  note_settled(spool);
}

std::optional<SpoolWriteLoss> SpoolWriter::note_spool_append(std::uint64_t lost_bytes, const std::exception* failure) {
  std::lock_guard<std::mutex> g(loss_mutex_);
  if (failure && lost_bytes == 0) {
    // Every byte reached the file; only the header lags, and the next refresh or the finish writes it.
    spdlog::debug("Meeting spool header refresh failed after the audio was written: {}", failure->what());
    failure = nullptr;
  }
  if (failure) {
    loss_.lost_bytes += lost_bytes;
    outage_bytes_ += lost_bytes;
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

void SpoolWriter::close_spool_outage() {
  std::lock_guard<std::mutex> g(loss_mutex_);
  if (!loss_.ongoing) return;
  spdlog::warn("Meeting spool append failed: {}; {} bytes of audio lost until the recording stopped",
               loss_.last_error, outage_bytes_);
  loss_.ongoing = false;
  outage_bytes_ = 0;
}

void SpoolWriter::notify_spool_outage(const std::optional<SpoolWriteLoss>& change) {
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

SpoolWriteLoss SpoolWriter::spool_write_loss() {
  std::lock_guard<std::mutex> g(loss_mutex_);
  return loss_;
}

SpoolWriteLoss SpoolWriter::spool_write_loss_of(const std::string& session_id) {
  std::lock_guard<std::mutex> g(loss_mutex_);
  if (!session_id.empty() && loss_.session_id == session_id) return loss_;
  if (auto it = earlier_losses_.find(session_id); it != earlier_losses_.end()) return it->second;
  return SpoolWriteLoss{};
}

void SpoolWriter::set_spool_outage_listener(std::function<void(const SpoolWriteLoss&)> listener) {
  std::lock_guard<std::mutex> g(loss_mutex_);
  outage_listener_ = std::move(listener);
}

void SpoolWriter::set_spool_file_ops(std::shared_ptr<const SpoolFileOps> ops) {
  std::lock_guard<std::mutex> g(spool_mutex_);
  spool_ops_ = std::move(ops);
}

}  // namespace tovren::audio_engine
