#include "local_api/spool_routes.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_core/snapshot.h"
#include "audio_engine/spool.h"
#include "base/async.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/ids.h"
#include "local_api/conventions.h"
#include "meeting_flow/spool_upload.h"
#include "meeting_flow/spool_upload_followup.h"
#include "ui/router_table.h"

namespace tovren::local_api {

namespace {

using app_core::AppStatePtr;
using app_core::RuntimeState;
using audio_engine::SpoolSessionMeta;

constexpr std::string_view kRecordingInUse = "This recording is still being recorded or uploaded";
// A page listed it still pending when the cloud had already taken it: its record stays, with what its cloud
// meeting is still owed.
constexpr std::string_view kRecordingInCloud = "This recording is already saved in the cloud, so it was not discarded";

// The offline recordings on disk, newest first; an unreadable folder lists none. The recording meeting's
// own session is left out of the scan.
boost::asio::awaitable<std::vector<SpoolSessionMeta>> scan_spool(AppStatePtr state) {
  std::string active = state->runtime_state.with([](const RuntimeState& rs) {
    return rs.active_meeting ? rs.active_meeting->meta.session_id : std::string();
  });
  std::vector<SpoolSessionMeta> sessions;
  try {
    auto job = [dir = state->spool_dir, active] { return audio_engine::recover_spool_sessions(dir, active); };
    sessions = co_await run_blocking(state->runtime->blocking_pool(), std::move(job));
  } catch (const std::exception&) {
    sessions.clear();
  }
  co_return sessions;
}

std::string discarded_text(const std::string& title) {
  return title.empty() ? std::string("Discarded the offline recording.") : "Discarded '" + title + "'.";
}

}  // namespace

bool spool_id_acceptable(std::string_view id) {
  return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

boost::asio::awaitable<ui::HttpResponse> handle_spool_retry(AppStatePtr state, ui::LocalRequest& request) {
  if (!token_ok(*state, request)) co_return ui::HttpResponse::empty(403);
  const std::string id = request_path_id(request);
  // What uploaded recordings still owe their cloud meetings goes again with any Retry.
  meeting_flow::send_all_owed(state);
  std::vector<SpoolSessionMeta> sessions = co_await scan_spool(state);
  auto it = std::find_if(sessions.begin(), sessions.end(), [&](const SpoolSessionMeta& m) { return m.session_id == id; });
  if (it == sessions.end()) co_return json_error_static(404, "Offline recording not found");
  state->runtime_state.with([](RuntimeState& rs) { rs.upload_banner_dismissed = false; });
  // The upload task publishes its own progress; a retry that cannot start (signed out, another upload
  // running) answers the same.
  meeting_flow::start_spool_upload(state, std::move(*it), meeting_flow::UploadAsk::User);
  co_return json_ok();
}

boost::asio::awaitable<ui::HttpResponse> handle_spool_delete(AppStatePtr state, ui::LocalRequest& request) {
  if (!token_ok(*state, request)) co_return ui::HttpResponse::empty(403);
  const std::string id = request_path_id(request);
  if (!spool_id_acceptable(id)) co_return ui::HttpResponse::empty(400);
  std::optional<std::string> title;  // of a recording the page lists, for the answer
  const bool uploading = state->runtime_state.with([&](const RuntimeState& rs) {
    for (const SpoolSessionMeta& m : rs.pending_spool)
      if (m.session_id == id) title = m.title;
    return rs.current_upload_id == id;
  });
  // The upload stops before its files go, so it never reads a file being removed.
  if (uploading) app_core::abort_upload_and_hide_banner(*state);
  // Only our own id form ever names files; any other id names no session and deletes nothing.
  audio_engine::SpoolDelete deleted = audio_engine::SpoolDelete::Deleted;
  if (ids::is_meeting_id(id)) {
    // This program's upload lets go of the file at its next step, or, when the cloud's answer came with
    // the abort, once it has marked the recording uploaded: the delete looks after that.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 250 && audio_engine::spool_upload_lock_held_here(state->spool_dir, id); ++i) {
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    auto job = [dir = state->spool_dir, id] { return audio_engine::delete_unlocked_spool_files(dir, id); };
    deleted = co_await run_blocking(state->runtime->blocking_pool(), std::move(job));
    // A recording still being written (here or by another running program) or uploaded by another
    // program is never removed under it.
    if (deleted == audio_engine::SpoolDelete::InUse) co_return json_error_static(409, kRecordingInUse);
  }
  std::vector<SpoolSessionMeta> sessions = co_await scan_spool(state);
  if (deleted == audio_engine::SpoolDelete::InCloud) {
    state->runtime_state.with([&](RuntimeState& rs) { rs.pending_spool = std::move(sessions); });
    app_core::publish_state(*state);
    co_return json_error_static(409, kRecordingInCloud);
  }
  const bool gone =
      std::none_of(sessions.begin(), sessions.end(), [&](const SpoolSessionMeta& m) { return m.session_id == id; });
  state->runtime_state.with([&](RuntimeState& rs) {
    // The discard is answered where the user looks, and a message about the recording ("Saved ... offline")
    // no longer stands once it has gone.
    if (gone && title) rs.status_banner = app_core::StatusBannerMsg{discarded_text(*title), false};
    rs.pending_spool = std::move(sessions);
  });
  app_core::publish_state(*state);
  co_return json_ok();
}

boost::asio::awaitable<ui::HttpResponse> handle_spool_audio(AppStatePtr state, ui::LocalRequest& request) {
  const auto query = LocalApiQuery::from(request);
  if (!check_local_token(*state, request.headers, query.token)) co_return ui::HttpResponse::empty(403);
  const std::string id = request_path_id(request);
  if (!spool_id_acceptable(id)) co_return ui::HttpResponse::empty(400);
  if (!ids::is_meeting_id(id)) co_return ui::HttpResponse::empty(404);
  std::string bytes;
  bool read = false;
  try {
    auto job = [dir = state->spool_dir, path = audio_engine::spool_wav_path(state->spool_dir, id), id] {
      // A recording that is being written, or uploaded by another program, is not served half-made.
      const audio_engine::SpoolWavLock lock = audio_engine::SpoolWavLock::try_lock(path);
      if (lock.state() == audio_engine::SpoolWavLock::State::Busy && !audio_engine::spool_upload_lock_held_here(dir, id))
        throw Error("Recording in use");
      return read_file(path);
    };
    bytes = co_await run_blocking(state->runtime->blocking_pool(), std::move(job));
    read = true;
  } catch (const std::exception&) {
    read = false;
  }
  if (!read) co_return ui::HttpResponse::empty(404);
  try {
    ui::HttpResponse res;
    res.status = 200;
    res.headers.set("Content-Type", "audio/wav");
    res.body = std::move(bytes);
    co_return res;
  } catch (const std::exception&) {
  }
  co_return ui::HttpResponse::empty(500);
}

void register_spool_routes(ui::Router& router, const AppStatePtr& state) {
  using ui::BodyKind;
  ui::add_local_route(router, state, "handle_spool_retry", BodyKind::Ignored, &handle_spool_retry);
  ui::add_local_route(router, state, "handle_spool_delete", BodyKind::Ignored, &handle_spool_delete);
  ui::add_local_route(router, state, "handle_spool_audio", BodyKind::Ignored, &handle_spool_audio);
}

}  // namespace tovren::local_api
