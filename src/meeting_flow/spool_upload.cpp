#include "meeting_flow/spool_upload.h"

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "api_client/sign_in.h"
#include "api_client/workspace.h"
#include "app_core/snapshot.h"
#include "audio_engine/audio_engine.h"
#include "audio_engine/spool.h"
#include "base/async.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/error_text.h"
#include "base/json.h"
#include "base/text.h"
#include "meeting_flow/live_socket.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "meeting_flow/recording_owner.h"
#include "meeting_flow/session_registry.h"
#include "meeting_flow/spool_outcome.h"

namespace tovren::meeting_flow {

namespace {

namespace asio = boost::asio;
using app_core::AppState;
using app_core::AppStatePtr;
using app_core::RuntimeState;
using audio_engine::SpoolSessionMeta;

// Clears what the running upload shows, but only while it is still this session's upload: a cancelled
// upload that winds down late must not wipe out the next one.
void clear_upload_slot(RuntimeState& rs, const std::string& session_id) {
  if (rs.current_upload_id && *rs.current_upload_id != session_id) return;
  rs.upload_progress = app_core::UploadProgressView{};
  rs.current_upload_id.reset();
  rs.upload_task.reset();
}

std::string recording_id(const AppState& state) {
  return state.audio_engine ? state.audio_engine->recording_session_id() : std::string();
}

// Edits of the title and the notes that reached a recording after its upload took the record, newest
// of each field, held until the upload sends them on (or, when it ends without a cloud meeting, writes
// them into the record on disk).
struct HeldEdits {
  std::optional<std::string> title;
  std::optional<std::string> notes;
  std::uint64_t title_ticket = 0;
  std::uint64_t notes_ticket = 0;
  bool empty() const { return !title && !notes; }
  void apply(SpoolSessionMeta& meta) const {
    if (title) meta.title = *title;
    if (notes) meta.live_notes = *notes;
  }
};

// What an upload of this process made of its recording.
struct UploadEnd {
  bool ran = false;
  std::optional<std::string> transcript_id;  // the cloud meeting, once the upload succeeded
  RecordingOwner owner;                      // the owner and workspace that upload made it for
  HeldEdits held;
};
using UploadEnds = SessionEnds<UploadEnd>;

UploadEnds& upload_ends() {
  static UploadEnds ends(UploadEnds::Kept::AfterEnd);
  return ends;
}

// Entered before the upload takes the record, so an edit that finds it taken also finds this; ended
// (with the cloud meeting, or with none) when the upload's outcome is known or it ends otherwise. An
// upload that ends without a cloud meeting (aborted) leaves the edits it held in the record on disk.
class UploadEndEntry {
 public:
  UploadEndEntry(const AppStatePtr& state, std::string session_id)
      : state_(state), id_(session_id), entry_(upload_ends(), state, std::move(session_id)) {
    (void)upload_ends().with_running(state, id_, [](UploadEnd& e) { e.ran = true; });
  }
  ~UploadEndEntry() {
    try {
      HeldEdits held = end_without_cloud();
      if (held.empty()) return;
      SpoolSessionMeta meta = audio_engine::spool_meta_from_json(
          parse_json_strict(read_file(audio_engine::spool_meta_path(state_->spool_dir, id_))));
      held.apply(meta);
      audio_engine::write_spool_meta(state_->spool_dir, meta);
    } catch (...) {
    }
  }
  UploadEndEntry(const UploadEndEntry&) = delete;
  UploadEndEntry& operator=(const UploadEndEntry&) = delete;

  // Ends with the cloud meeting unless edits are still held: those are handed back (to be sent to it
  // first), and the entry stays open for the next.
  std::optional<HeldEdits> end_with(const std::string& transcript_id, const RecordingOwner& owner) {
    std::optional<HeldEdits> pending;
    entry_.end_if([&](UploadEnd& e) {
      if (!e.held.empty()) {
        pending = e.held;
        e.held.title.reset();
        e.held.notes.reset();
        return false;
      }
      e.transcript_id = transcript_id;
      e.owner = owner;
      return true;
    });
    if (!pending) remember_uploaded_meeting(*state_, transcript_id, owner);
    return pending;
  }
  // Ends without a cloud meeting; the edits it held are handed back.
  HeldEdits end_without_cloud() {
    HeldEdits held;
    entry_.end_if([&](UploadEnd& e) {
      held = e.held;
      e.held = HeldEdits{};
      return true;
    });
    return held;
  }

 private:
  AppStatePtr state_;
  std::string id_;
  UploadEnds::Entry entry_;
};

// Sends what the record took during the upload on to the cloud meeting it made, until nothing more is
// held; then the upload ends with that meeting. A send that keeps failing is logged: the edit was held.
asio::awaitable<void> send_held_edits(AppStatePtr state, app_core::DesktopConfig config, UploadEndEntry& entry,
                                      std::string transcript_id) {
  const RecordingOwner owner{app_core::account_mark(config), workspace_of(config)};
  while (std::optional<HeldEdits> held = entry.end_with(transcript_id, owner)) {
    Json body = Json::object();
    if (held->title) body["title"] = *held->title;
    if (held->notes) body["meetingNotes"] = *held->notes;
    if (!owner_signed_in(*state, owner, config)) continue;
    for (int attempt = 0; attempt < 3; ++attempt) {
      try {
        api_client::CloudRequest req = api_client::json_request(
            "PATCH", api_client::cloud_url(config, api_client::endpoints::transcript(transcript_id)), body);
        (void)co_await api_client::cloud_json_call(*state->http_clients, config, std::move(req),
                                                   "Failed updating meeting");
        break;
      } catch (const std::exception& e) {
        spdlog::warn("Sending an edit made during the upload failed: error={}", e.what());
      }
    }
  }
}

// Clears the progress view, the current upload and its handle when the task ends before its outcome is
// known (the cancel-upload route aborted it). The session stays pending with its retry count unchanged.
class DropSpoolUploadGuard {
 public:
  DropSpoolUploadGuard(AppStatePtr state, std::string session_id)
      : state_(std::move(state)), session_id_(std::move(session_id)) {}
  ~DropSpoolUploadGuard() {
    if (!armed_) return;
    try {
      state_->runtime_state.with([&](RuntimeState& rs) { clear_upload_slot(rs, session_id_); });
      app_core::publish_state(*state_);
    } catch (...) {
    }
  }
  DropSpoolUploadGuard(const DropSpoolUploadGuard&) = delete;
  DropSpoolUploadGuard& operator=(const DropSpoolUploadGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  AppStatePtr state_;
  std::string session_id_;
  bool armed_ = true;
};

std::string read_whole_file(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw_errno();
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error("read failed");
    return bytes;
  } catch (...) {
    rethrow_with_context("Failed reading recording file " + path.string());
  }
}

std::uint64_t file_size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    try {
      throw SystemError(ec.value());
    } catch (...) {
      rethrow_with_context("Failed reading recording file " + path.string());
    }
  }
  return static_cast<std::uint64_t>(size);
}

// The upload's lock on the WAV, or nothing when the recording is to be left alone. A short wait covers a
// reader that holds the lock for a moment (the audio route, a scan); a lock still held after that belongs
// to a writer or to another program's upload. The metadata is read again under the lock: a recording that
// another program finished uploading meanwhile is left alone too, so its uploaded mark is never
// overwritten by a second upload. A missing file goes on, and fails, as before.
std::optional<audio_engine::SpoolWavLock> lock_for_upload(const std::filesystem::path& spool_dir, const std::string& id) {
  using State = audio_engine::SpoolWavLock::State;
  constexpr int kAttempts = 20;
  audio_engine::SpoolWavLock lock;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    lock = audio_engine::try_lock_spool_for_upload(spool_dir, id);
    if (lock.state() != State::Busy) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (lock.state() == State::Busy) return std::nullopt;
  if (audio_engine::spool_session_uploaded(spool_dir, id)) return std::nullopt;
  try {
    const SpoolSessionMeta stored = audio_engine::spool_meta_from_json(
        parse_json_strict(read_file(audio_engine::spool_meta_path(spool_dir, id))));
    if (stored.status == audio_engine::SpoolStatus::Uploaded) return std::nullopt;
  } catch (const std::exception&) {
    // Unreadable metadata: the upload goes on as before and reports what fails.
  }
  return lock;
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> on_blocking_pool(const AppState& state, F f) {
  if (state.runtime) co_return co_await run_blocking(state.runtime->blocking_pool(), std::move(f));
  co_return f();
}

// Says, in the progress that the banner and the page show, that the upload now waits for the server's
// reply; only while that progress still belongs to this session's upload.
void show_waiting_for_server(AppState& state, const std::string& session_id, const std::string& title) {
  const bool shown = state.runtime_state.with([&](RuntimeState& rs) {
    if (rs.current_upload_id != session_id || !rs.upload_progress.active) return false;
    rs.upload_progress.label = title + ": waiting for the server";
    return true;
  });
  if (shown) app_core::publish_state(state);
}

// Shows the wait for the server once the reply has taken `after`, unless the request ended first. The
// timer lives on a strand of its own, so that ending it early never races with its wake-up.
class WaitingNotice {
 public:
  WaitingNotice(const asio::any_io_executor& ex, const AppStatePtr& state, std::string session_id, std::string title,
                std::chrono::milliseconds after)
      : strand_(asio::make_strand(ex)), timer_(std::make_shared<asio::steady_timer>(strand_, after)) {
    asio::co_spawn(strand_, wait(timer_, ended_, state, std::move(session_id), std::move(title)), asio::detached);
  }
  ~WaitingNotice() {
    *ended_ = true;  // a wake-up already on its way shows nothing
    asio::post(strand_, [timer = timer_] { timer->cancel(); });
  }
  WaitingNotice(const WaitingNotice&) = delete;
  WaitingNotice& operator=(const WaitingNotice&) = delete;

 private:
  static asio::awaitable<void> wait(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<std::atomic<bool>> ended,
                                    std::weak_ptr<AppState> weak, std::string session_id, std::string title) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || *ended) co_return;
    if (AppStatePtr state = weak.lock()) show_waiting_for_server(*state, session_id, title);
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

std::string duration_words(std::chrono::milliseconds d) {
  using namespace std::chrono;
  if (d >= minutes(1) && d % minutes(1) == milliseconds(0)) {
    const auto n = duration_cast<minutes>(d).count();
    return std::to_string(n) + (n == 1 ? " minute" : " minutes");
  }
  const auto n = std::max<long long>(1, (d.count() + 500) / 1000);
  return std::to_string(n) + (n == 1 ? " second" : " seconds");
}

asio::awaitable<api_client::TranscriptRecord> finalize_live_meeting(AppStatePtr state, app_core::DesktopConfig config,
                                                                    SpoolSessionMeta meta, std::filesystem::path wav,
                                                                    api_client::UploadOptions options) {
  api_client::HttpClients client = *state->http_clients;
  // Lambdas handed to co_await expressions are named first: g++ 12 may destroy a temporary closure twice.
  auto size_of = [wav] { return file_size_of(wav); };
  const std::uint64_t size = co_await on_blocking_pool(*state, std::move(size_of));
  if (size == 0) throw Error("Recording file is empty");
  auto [file_name, mime] = api_client::upload_name_and_mime(wav);
  api_client::UploadProgress progress = upload_progress_reporter(state, meta.title);
  progress(0, size);

  api_client::CloudRequest req;
  req.method = "POST";
  req.url = api_client::cloud_url(config, api_client::endpoints::live_finalize(*meta.remote_transcript_id));
  const std::string mode(app_core::config_meeting_mode(config));
  const std::optional<std::string> language = app_core::chosen_language(config.dictation_language);
  if (size <= api_client::kSingleRequestLimit) {
    auto read_all = [wav] { return read_whole_file(wav); };
    std::string bytes = co_await on_blocking_pool(*state, std::move(read_all));
    progress(size / 2, size);
    req.multipart.push_back({"audio", std::move(bytes), file_name, mime});
    req.multipart.push_back({"title", meta.title, std::nullopt, std::nullopt});
    req.multipart.push_back({"meetingNotes", meta.live_notes, std::nullopt, std::nullopt});
    req.multipart.push_back({"mode", mode, std::nullopt, std::nullopt});
    req.multipart.push_back({"generateInsights", "true", std::nullopt, std::nullopt});
    if (language) req.multipart.push_back({"language", *language, std::nullopt, std::nullopt});
  } else {
    std::string upload_id =
        co_await api_client::upload_file_chunked(client, config, wav, file_name, mime, size, progress, options);
    Json body = Json::object();
    body["uploadId"] = std::move(upload_id);
    body["title"] = meta.title;
    body["meetingNotes"] = meta.live_notes;
    body["mode"] = mode;
    body["generateInsights"] = true;
    if (language) body["language"] = *language;
    req = api_client::json_request("POST", req.url, body);
  }
  req.send_once = true;
  req.timeout = options.finalize_timeout;
  api_client::authorize_request(req, config);
  // The server transcribes the whole meeting before it answers, which can take minutes.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  WaitingNotice notice(ex, state, meta.session_id, meta.title, options.finalize_waiting_after);
  const auto sent_at = std::chrono::steady_clock::now();
  api_client::HttpReply reply;
  try {
    reply = co_await api_client::send_in_context(client, std::move(req), "Failed finalizing live meeting");
  } catch (const Error&) {
    // Only the time limit ends a request this late; the user reads that the server never finished.
    if (std::chrono::steady_clock::now() - sent_at < options.finalize_timeout) throw;
    throw Error("The server did not finish the meeting within " + duration_words(options.finalize_timeout));
  }
  co_return read_finalize_reply(reply, meta.title);
}

bool server_lost_meeting(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception&) {
    return live_meeting_not_found(e);
  } catch (...) {
    return false;
  }
}

asio::awaitable<api_client::TranscriptRecord> upload_session(AppStatePtr state, app_core::DesktopConfig config,
                                                             SpoolSessionMeta meta, api_client::UploadOptions options) {
  const std::filesystem::path wav = audio_engine::spool_wav_path(state->spool_dir, meta.session_id);
  if (meta.remote_transcript_id && !meta.remote_transcript_id->empty()) {
    std::exception_ptr failure;
    try {
      co_return co_await finalize_live_meeting(state, config, meta, wav, options);
    } catch (...) {
      failure = std::current_exception();
    }
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none || !server_lost_meeting(failure)) std::rethrow_exception(failure);
    // The server no longer knows the live meeting: the recording goes up as a new meeting instead.
  }
  api_client::UploadProgress progress = upload_progress_reporter(state, meta.title);
  api_client::TranscriptRecord record = co_await api_client::upload_meeting_recording(
      *state->http_clients, config, wav, meta.title, meta.provider_name, progress, options);
  // The cloud has the meeting: a cancel from here on neither drops its notes nor the recording's success.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  if (!text::trim(meta.live_notes).empty()) {
    try {
      co_await api_client::cloud_save_meeting_notes(*state->http_clients, config, record.transcript_id, meta.live_notes);
    } catch (const std::exception& e) {
      spdlog::debug("Saving the notes of the uploaded meeting failed: {}", e.what());
    }
  }
  co_return record;
}

asio::awaitable<void> on_upload_success(AppStatePtr state, app_core::DesktopConfig config, SpoolSessionMeta meta,
                                        api_client::TranscriptRecord record, audio_engine::SpoolWavLock& wav_lock) {
  const std::string id = meta.session_id;
  const std::string remote = record.transcript_id;
  std::optional<std::string> unmarked;
  try {
    auto mark = [state, id, remote] { audio_engine::mark_spool_uploaded(state->spool_dir, id, remote); };
    co_await on_blocking_pool(*state, std::move(mark));
  } catch (const std::exception& e) {
    unmarked = uploaded_but_unmarked_text(record.title, e);
    spdlog::warn("Marking the spool session uploaded failed: {}", e.what());
  }
  // Whoever takes the file next finds it marked uploaded.
  wav_lock.release();

  std::optional<app_core::WorkspaceBootstrap> fetched;
  try {
    fetched = co_await api_client::cloud_fetch_bootstrap(*state->http_clients, config);
  } catch (const std::exception&) {
    fetched.reset();
  }
  if (fetched) {
    co_await api_client::learn_account_from_reply(state, config, fetched->user);
    app_core::apply_for_account(*state, config, [&](RuntimeState& rs) {
      app_core::store_loaded_workspace(rs, std::move(*fetched));
      // A meeting recording right now stays listed even before the server lists it.
      if (rs.active_meeting && rs.live_transcript && rs.live_transcript->is_object())
        app_core::upsert_json_by_id(rs.workspace.transcripts, *rs.live_transcript);
    });
  }

  const std::string active = recording_id(*state);
  auto scan = [state, active] { return audio_engine::recover_spool_sessions_or_none(state->spool_dir, active); };
  std::vector<SpoolSessionMeta> pending = co_await on_blocking_pool(*state, std::move(scan));
  std::optional<SpoolSessionMeta> next;
  for (const auto& p : pending) {
    if (p.session_id != id && p.retry_count < kAutoRetryLimit && app_core::recording_fits_account(p, config)) {
      next = p;
      break;
    }
  }

  state->runtime_state.with([&](RuntimeState& rs) {
    clear_upload_slot(rs, id);
    rs.pending_spool = pending;
    if (!rs.upload_banner_dismissed) {
      rs.done_notice = app_core::DoneNotice{"Meeting note ready", record.title, record.transcript_id};
    }
  });
  // A recording that lost audio stays called incomplete once it is in the cloud.
  const audio_engine::SpoolWriteLoss loss =
      state->audio_engine ? state->audio_engine->spool_write_loss_of(id) : audio_engine::SpoolWriteLoss{};
  if (loss.lost_bytes > 0) {
    app_core::set_shared_status_text(
        *state, "Saved '" + record.title + "', but the recording is incomplete: " + missing_audio_text(loss, meta) + ".",
        true);
  } else {
    app_core::set_shared_status_text(*state, "Saved '" + record.title + "'", false);
  }
  if (unmarked) app_core::set_shared_status_text(*state, *unmarked, true);

  if (state->ui_events) {
    Json payload = Json::object();
    payload["transcriptId"] = record.transcript_id;
    payload["title"] = record.title;
    state->ui_events->send(UiEvent{"meeting_finalized", dump_compact(payload)});
  }
  app_core::publish_state(*state);

  if (!next) {
    if (state->runtime)
      asio::co_spawn(state->runtime->executor(), clear_done_notice_later(state), asio::detached);
  } else if (!(state->audio_engine && state->audio_engine->meeting_recording.load())) {
    start_spool_upload(state, std::move(*next));
  }
}

// Whether a failed upload writes its failure into the record, or leaves the record as it was (an upload
// of another owner's recording here, which the record never belonged to).
enum class FailureRecord { Write, LeaveAsItWas, KeepEdits };

asio::awaitable<void> on_upload_failure(AppStatePtr state, SpoolSessionMeta meta, std::exception_ptr error,
                                        audio_engine::SpoolWavLock& wav_lock,
                                        FailureRecord record = FailureRecord::Write) {
  const std::string message = summarize_error_body(outer_message(error));
  if (record == FailureRecord::KeepEdits) {
    // Only the edits the user made meanwhile go into the record; nothing of this attempt does.
    try {
      auto write = [state, meta] { audio_engine::write_spool_meta(state->spool_dir, meta); };
      co_await on_blocking_pool(*state, std::move(write));
    } catch (const std::exception& e) {
      spdlog::debug("Spool metadata write failed: {}", e.what());
    }
  }
  if (record == FailureRecord::Write) {
    if (meta.retry_count < std::numeric_limits<std::uint32_t>::max()) ++meta.retry_count;
    meta.last_error = message;
    meta.status = audio_engine::SpoolStatus::PendingUpload;
    try {
      auto write = [state, meta] { audio_engine::write_spool_meta(state->spool_dir, meta); };
      co_await on_blocking_pool(*state, std::move(write));
    } catch (const std::exception& e) {
      spdlog::debug("Spool metadata write failed: {}", e.what());
    }
  }
  wav_lock.release();
  const std::string active = recording_id(*state);
  auto scan = [state, active] { return audio_engine::recover_spool_sessions_or_none(state->spool_dir, active); };
  std::vector<SpoolSessionMeta> pending = co_await on_blocking_pool(*state, std::move(scan));
  state->runtime_state.with([&](RuntimeState& rs) {
    clear_upload_slot(rs, meta.session_id);
    rs.pending_spool = std::move(pending);
  });
  app_core::set_shared_status_text(*state, "Saved offline (" + message + ")", true);
  app_core::publish_state(*state);
}

}  // namespace

std::string missing_audio_text(const audio_engine::SpoolWriteLoss& loss, const SpoolSessionMeta& meta) {
  const double bytes_per_second =
      static_cast<double>(meta.sample_rate_hz) * static_cast<double>(meta.channels == 0 ? 1 : meta.channels) * 2.0;
  const double seconds = bytes_per_second > 0 ? static_cast<double>(loss.lost_bytes) / bytes_per_second : 0.0;
  return fmt::format("{:.1f} s of audio could not be written: {}", seconds, loss.last_error);
}

std::uint8_t upload_progress_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 50;
  if (done >= total) return 96;
  const double raw = std::round(static_cast<double>(done) / static_cast<double>(total) * 92.0);
  double clamped = raw < 5.0 ? 5.0 : raw;
  if (clamped > 96.0) clamped = 96.0;
  return static_cast<std::uint8_t>(clamped);
}

void report_upload_progress(const UploadProgressContext& ctx, std::uint64_t done, std::uint64_t total) {
  AppStatePtr state = ctx.state.lock();
  if (!state) return;
  const std::uint8_t percent = upload_progress_percent(done, total);
  state->runtime_state.with([&](RuntimeState& rs) {
    const bool import = ctx.kind == UploadKind::Import;
    (import ? rs.import_progress : rs.upload_progress) = app_core::UploadProgressView{true, ctx.label, percent};
    rs.import_reported_last = import;
  });
  app_core::publish_state(*state);
}

api_client::UploadProgress upload_progress_reporter(const AppStatePtr& state, std::string label, UploadKind kind) {
  UploadProgressContext ctx{state, std::move(label), kind};
  return [ctx](std::uint64_t done, std::uint64_t total) { report_upload_progress(ctx, done, total); };
}

void start_spool_upload(const AppStatePtr& state, SpoolSessionMeta meta, UploadAsk ask) {
  app_core::DesktopConfig config = state->config.copy();
  if (!app_core::config_has_auth(config) || !state->runtime || !state->http_clients) return;
  const bool claimed = state->runtime_state.with([&](RuntimeState& rs) {
    if (rs.current_upload_id) return false;
    rs.current_upload_id = meta.session_id;
    rs.upload_progress = app_core::UploadProgressView{true, meta.title, 5};
    rs.import_reported_last = false;
    return true;
  });
  if (!claimed) return;
  app_core::publish_state(*state);
  const std::string id = meta.session_id;
  AbortHandle handle =
      spawn_abortable(state->runtime->executor(), run_spool_upload(state, std::move(config), std::move(meta), {}, ask));
  state->runtime_state.with([&](RuntimeState& rs) {
    if (rs.current_upload_id && *rs.current_upload_id == id) rs.upload_task = std::make_shared<AbortHandle>(handle);
  });
}

asio::awaitable<void> run_spool_upload(AppStatePtr state, app_core::DesktopConfig config, SpoolSessionMeta meta,
                                       api_client::UploadOptions options, UploadAsk ask) {
  DropSpoolUploadGuard guard(state, meta.session_id);
  UploadEndEntry upload_end(state, meta.session_id);
  // This recording's live socket finishes its stop exchange first (even when this task reaches the lock
  // before the socket does), and the supervisor stays away while this runs. The socket of the meeting
  // recording now does not need the lock to stream.
  co_await wait_for_live_stop_exchange(state, meta.session_id);
  AsyncMutex::Guard live = co_await state->live_lock->scoped_lock();
  if (!options.blocking_pool && state->runtime) options.blocking_pool = &state->runtime->blocking_pool();

  // A recording stopped in this process may have got a cloud id or an edit after its stop: the engine's
  // record is the newest, and from here on this upload's (a cloud id arriving later is deleted instead).
  // A record whose finish failed is written first; while it cannot be, the upload fails with that error.
  std::exception_ptr unsettled;
  try {
    auto take = [state, id = meta.session_id] {
      return state->audio_engine ? state->audio_engine->take_finished_recording(id) : std::nullopt;
    };
    if (std::optional<SpoolSessionMeta> newest = co_await on_blocking_pool(*state, std::move(take))) meta = std::move(*newest);
  } catch (...) {
    unsettled = std::current_exception();
  }
  if (unsettled) {
    guard.disarm();
    audio_engine::SpoolWavLock none;
    co_await on_upload_failure(state, std::move(meta), unsettled, none);
    co_return;
  }

  // The record as it stands: an attempt to upload another owner's recording here that fails leaves it so.
  const SpoolSessionMeta as_recorded = meta;
  bool here_instead = false;
  // The requests about the recording go to its workspace; the reload after the success goes to the one
  // shown now.
  app_core::DesktopConfig for_recording = config;
  if (!owner_signed_in(*state, owner_of(meta), for_recording)) {
    // Recorded under another account or server: it waits for its owner, and the pending list says so.
    if (ask == UploadAsk::Program || !app_core::same_account(*state, config)) {
      spdlog::info("Spool upload of {} left for the account it was recorded under", meta.session_id);
      co_return;  // the guard clears the slot; the session keeps its retry count
    }
    // The user asked to upload it here: a new meeting of this account; the other's cloud meeting is
    // never named with this account's key.
    here_instead = true;
    meta.remote_transcript_id.reset();
    meta.account = app_core::account_mark(config);
    meta.org_id = workspace_of(config);
  }

  // Held while the file is read and until its outcome is written, so that no other program on this data
  // folder uploads the same recording meanwhile.
  auto take_lock = [dir = state->spool_dir, id = meta.session_id] { return lock_for_upload(dir, id); };
  std::optional<audio_engine::SpoolWavLock> taken = co_await on_blocking_pool(*state, std::move(take_lock));
  if (!taken) {
    spdlog::info("Spool upload of {} left alone: it is in use or already uploaded", meta.session_id);
    co_return;  // the guard clears the slot; the session keeps its retry count
  }
  audio_engine::SpoolWavLock wav_lock = std::move(*taken);

  std::optional<api_client::TranscriptRecord> record;
  std::exception_ptr failure;
  try {
    record = co_await upload_session(state, for_recording, meta, options);
  } catch (...) {
    failure = std::current_exception();
  }
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none && !record) co_return;  // the guard clears the slot
  // The cloud has the meeting: the recording is done, even when a cancel came with the reply.
  if (record) co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  guard.disarm();
  if (record) {
    co_await send_held_edits(state, for_recording, upload_end, record->transcript_id);
    co_await on_upload_success(state, std::move(config), std::move(meta), std::move(*record), wav_lock);
  } else if (here_instead) {
    SpoolSessionMeta kept = as_recorded;
    const HeldEdits held = upload_end.end_without_cloud();
    held.apply(kept);
    co_await on_upload_failure(state, std::move(kept), failure, wav_lock,
                               held.empty() ? FailureRecord::LeaveAsItWas : FailureRecord::KeepEdits);
  } else {
    upload_end.end_without_cloud().apply(meta);
    co_await on_upload_failure(state, std::move(meta), failure, wav_lock);
  }
}

UploadEditOutcome hand_edit_to_upload(const AppStatePtr& state, const std::string& session_id, UploadEdit edit) {
  UploadEditOutcome out;
  upload_ends().visit(
      state, session_id,
      [&](UploadEnd& running) {
        out.held = EditHeld::Held;
        // Only the newest edit of each field is kept; an older one that arrives late changes nothing.
        HeldEdits& held = running.held;
        if (edit.title && take_edit_turn(session_id, EditField::Title, edit.ticket) && edit.ticket >= held.title_ticket) {
          held.title = edit.title;
          held.title_ticket = edit.ticket;
        }
        if (edit.notes && take_edit_turn(session_id, EditField::Notes, edit.ticket) && edit.ticket >= held.notes_ticket) {
          held.notes = edit.notes;
          held.notes_ticket = edit.ticket;
        }
      },
      [&](const UploadEnd& ended) {
        out.meeting = UploadedMeeting{true, ended.transcript_id, ended.owner};
        out.held = ended.transcript_id ? EditHeld::Ended : EditHeld::NotHeld;
      });
  return out;
}

asio::awaitable<void> clear_done_notice_later(AppStatePtr state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kDoneNoticeLife);
  co_await timer.async_wait(asio::use_awaitable);
  const bool had = state->runtime_state.with([](RuntimeState& rs) {
    const bool was = rs.done_notice.has_value();
    rs.done_notice.reset();
    return was;
  });
  if (had) app_core::publish_state(*state);
}

asio::awaitable<void> delete_remote_meeting_task(api_client::HttpClients client, app_core::DesktopConfig config,
                                                 std::string transcript_id) {
  try {
    co_await api_client::cloud_delete_transcript(std::move(client), std::move(config), std::move(transcript_id));
  } catch (const std::exception& e) {
    spdlog::debug("Deleting the cancelled meeting's cloud transcript failed: {}", e.what());
  }
}

}  // namespace tovren::meeting_flow
