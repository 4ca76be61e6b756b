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
#include "meeting_flow/spool_upload_outcome.h"

namespace tovren::meeting_flow {

namespace {

namespace asio = boost::asio;
using app_core::AppState;
using app_core::AppStatePtr;
using app_core::RuntimeState;
using audio_engine::SpoolSessionMeta;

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
  co_return co_await upload_blocking(state, std::move(f));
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

// The cloud's meeting of the recording, and what it took with it.
struct Uploaded {
  api_client::TranscriptRecord record;
  SentWithRecording sent;
};

asio::awaitable<Uploaded> upload_session(AppStatePtr state, app_core::DesktopConfig config, SpoolSessionMeta meta,
                                         api_client::UploadOptions options) {
  const std::filesystem::path wav = audio_engine::spool_wav_path(state->spool_dir, meta.session_id);
  if (meta.remote_transcript_id && !meta.remote_transcript_id->empty()) {
    std::exception_ptr failure;
    try {
      api_client::TranscriptRecord record = co_await finalize_live_meeting(state, config, meta, wav, options);
      co_return Uploaded{std::move(record), SentWithRecording{meta.title, meta.live_notes}};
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
  // Its notes are owed to the new meeting: the outcome writes that down before they are sent.
  co_return Uploaded{std::move(record), SentWithRecording{meta.title, std::nullopt}};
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

std::shared_ptr<AbortHandle> start_spool_upload(const AppStatePtr& state, SpoolSessionMeta meta, UploadAsk ask) {
  app_core::DesktopConfig config = state->config.copy();
  if (!app_core::config_has_auth(config) || !state->runtime || !state->http_clients) return nullptr;
  const bool claimed = state->runtime_state.with([&](RuntimeState& rs) {
    if (rs.current_upload_id) return false;
    rs.current_upload_id = meta.session_id;
    rs.upload_progress = app_core::UploadProgressView{true, meta.title, 5};
    rs.import_reported_last = false;
    return true;
  });
  if (!claimed) return nullptr;
  app_core::publish_state(*state);
  const std::string id = meta.session_id;
  auto task = std::make_shared<AbortHandle>(
      spawn_abortable(state->runtime->executor(), run_spool_upload(state, std::move(config), std::move(meta), {}, ask)));
  state->runtime_state.with([&](RuntimeState& rs) {
    if (rs.current_upload_id && *rs.current_upload_id == id) rs.upload_task = task;
  });
  return task;
}

asio::awaitable<void> run_spool_upload(AppStatePtr state, app_core::DesktopConfig config, SpoolSessionMeta meta,
                                       api_client::UploadOptions options, UploadAsk ask) {
  DropSpoolUploadGuard guard(state, meta.session_id);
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
    if (std::optional<SpoolSessionMeta> newest = co_await on_blocking_pool(*state, std::move(take))) {
      meta = std::move(*newest);
    } else {
      // A recording that waited (from an earlier run, or after a failed upload): its record on disk has
      // every edit made before this upload began; those made since go into it as well.
      auto read = [dir = state->spool_dir, id = meta.session_id] { return audio_engine::read_spool_record(dir, id); };
      std::optional<SpoolSessionMeta> stored = co_await on_blocking_pool(*state, std::move(read));
      if (stored && stored->status != audio_engine::SpoolStatus::Uploaded) meta = std::move(*stored);
    }
  } catch (...) {
    unsettled = std::current_exception();
  }
  if (unsettled) {
    guard.disarm();
    audio_engine::SpoolWavLock none;
    co_await on_upload_failure(state, std::move(meta), unsettled, none, FailureRecord::WriteWhole);
    co_return;
  }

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

  std::optional<Uploaded> uploaded;
  std::exception_ptr failure;
  try {
    uploaded = co_await upload_session(state, for_recording, meta, options);
  } catch (...) {
    failure = std::current_exception();
  }
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none && !uploaded) co_return;  // the guard clears the slot
  // The cloud has the meeting: the recording is done, even when a cancel came with the reply.
  if (uploaded) co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  guard.disarm();
  if (uploaded) {
    co_await on_upload_success(state, std::move(config), std::move(for_recording), std::move(meta),
                               std::move(uploaded->record), std::move(uploaded->sent), wav_lock, live);
  } else {
    // An attempt to upload another owner's recording here that fails leaves its record as it was.
    co_await on_upload_failure(state, std::move(meta), failure, wav_lock,
                               here_instead ? FailureRecord::LeaveAsItWas : FailureRecord::Write);
  }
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
