#include "meeting_flow/live_sync.h"

#include <cmath>
#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "app_core/snapshot.h"
#include "audio_engine/audio_engine.h"
#include "base/async.h"
#include "base/error.h"

#include "audio_engine/wav.h"
#include "meeting_flow/account_switch.h"
#include "meeting_flow/live_socket.h"
#include "meeting_flow/live_transcript.h"
#include "meeting_flow/recording_owner.h"
#include "meeting_flow/spool_read.h"

namespace tovren::meeting_flow {

bool pcm_stereo_voiced(const std::uint8_t* data, std::size_t size) {
  const double threshold_sq = kVoicedRms * kVoicedRms;
  for (std::size_t start = 0; start < size; start += kVoicedBlockBytes) {
    const std::size_t block = std::min<std::size_t>(kVoicedBlockBytes, size - start);
    if (block < 4) continue;
    const std::size_t frames = block / 4;
    double left = 0, right = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      const std::uint8_t* p = data + start + f * 4;
      const double l = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8))) / 32768.0;
      const double r = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2] | (p[3] << 8))) / 32768.0;
      left += l * l;
      right += r * r;
    }
    if (left / static_cast<double>(frames) >= threshold_sq || right / static_cast<double>(frames) >= threshold_sq)
      return true;
  }
  return false;
}

SpoolChunk read_spool_chunk_wav(const std::filesystem::path& spool_dir, std::string_view session_id,
                                std::uint64_t offset, std::optional<std::uint64_t> settled) {
  SpoolRead read = open_spool_wav(spool_dir, session_id, offset, kChunkMaxBytes, settled);
  const std::uint64_t start = offset - offset % 4;
  SpoolChunk chunk;
  chunk.new_offset = read.new_offset;
  chunk.offset_seconds = static_cast<double>(start) / 64000.0;
  if (read.bytes.empty()) return chunk;
  chunk.voiced = pcm_stereo_voiced(read.bytes.data(), read.bytes.size());
  auto header = audio_engine::wav_header(static_cast<std::uint32_t>(read.bytes.size()), 16000, 2);
  chunk.wav.reserve(header.size() + read.bytes.size());
  chunk.wav.insert(chunk.wav.end(), header.begin(), header.end());
  chunk.wav.insert(chunk.wav.end(), read.bytes.begin(), read.bytes.end());
  return chunk;
}

boost::asio::awaitable<Json> cloud_append_live_chunk(app_core::AppStatePtr state, app_core::DesktopConfig config,
                                                     std::string cloud_id, double offset_seconds,
                                                     std::uint64_t chunk_index, std::vector<std::uint8_t> wav) {
  if (!state || !state->http_clients) throw Error("Failed appending live meeting chunk");
  // Checked as the chunk goes out: a sign-out while it was being read sends nothing to the old account.
  if (account_changed(*state, config)) throw Error("Sign in to Tovren Desktop first");
  api_client::CloudRequest req;
  req.method = "POST";
  req.url = api_client::cloud_url(
      config, api_client::endpoints::live_append(cloud_id, offset_seconds, chunk_index,
                                                 app_core::config_live_language(config),
                                                 app_core::config_meeting_mode(config)));
  req.set_header("Content-Type", "audio/wav");
  req.send_once = true;
  req.body.assign(reinterpret_cast<const char*>(wav.data()), wav.size());
  Json reply = co_await api_client::cloud_json_call(*state->http_clients, std::move(config), std::move(req),
                                                    "Failed appending live meeting chunk");
  co_return api_client::transcript_member_or_whole(std::move(reply));
}

bool has_more_retrospective_patches(const Json& fetched, const Json& document) {
  auto count = [](const Json& v) -> std::size_t {
    if (!v.is_object()) return 0;
    auto it = v.find("retrospectivePatches");
    return it != v.end() && it->is_array() ? it->size() : 0;
  };
  if (!fetched.is_object()) return false;
  auto it = fetched.find("retrospectivePatches");
  if (it == fetched.end() || !it->is_array()) return false;
  return it->size() > count(document);
}

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kQuietSeconds = 15;

struct SyncView {
  bool streaming = false;
  bool start_pending = false;
  std::uint64_t idle_secs = 0;
  std::string session_id;
  std::optional<std::string> remote_id;
  std::string title;
  std::string provider_name;
  std::uint64_t sent_offset = 0;
  std::uint64_t chunk_index = 0;
};

template <class F>
bool with_meeting(app_core::AppState& state, std::string_view session_id, F&& f) {
  return state.runtime_state.with([&](app_core::RuntimeState& rs) {
    if (!rs.active_meeting || rs.active_meeting->meta.session_id != session_id) return false;
    f(rs);
    return true;
  });
}

void mark_attempt(app_core::AppState& state, std::string_view session_id) {
  with_meeting(state, session_id, [](app_core::RuntimeState& rs) { rs.active_meeting->last_cloud_attempt = Clock::now(); });
}

void show_live_document(app_core::AppState& state, const Json& document) {
  if (state.ui_events) state.ui_events->send(UiEvent{"live_transcript", dump_compact(document)});
  app_core::publish_state(state);
}

// A transcript from the cloud that can stand for the live document.
bool is_transcript(const Json& t) {
  if (!t.is_object()) return false;
  auto it = t.find("id");
  return it != t.end() && it->is_string();
}

// What a cloud call run apart from the tick came to.
struct ApartCall {
  std::optional<Json> reply;
  std::exception_ptr failure;
  Watch<bool> done{false};
};

asio::awaitable<void> run_apart(asio::awaitable<Json> call, std::shared_ptr<ApartCall> out) {
  try {
    out->reply = co_await std::move(call);
  } catch (...) {
    out->failure = std::current_exception();
  }
  out->done.send(true);
}

// Runs one cloud call of the tick while it holds the live lock, and abandons it as soon as another task
// waits for that lock: the stop exchange and the upload never wait behind the supervisor's network
// work, and the spool, which still holds every byte, lets the work be done again later. Nullopt when the
// call gave way; its failure otherwise.
asio::awaitable<std::optional<Json>> give_way_call(app_core::AppState& state, asio::awaitable<Json> call) {
  auto out = std::make_shared<ApartCall>();
  AbortHandle handle = spawn_abortable(state.runtime->executor(), run_apart(std::move(call), out));
  state.live_lock->on_contended([handle]() mutable { handle.abort(); });
  std::uint64_t seen = 0;
  co_await out->done.changed(seen);
  state.live_lock->on_contended(nullptr);
  if (out->reply) co_return std::move(out->reply);
  if (handle.was_aborted()) co_return std::nullopt;
  std::rethrow_exception(out->failure);
}

}  // namespace

boost::asio::awaitable<void> live_meeting_sync_tick(app_core::AppStatePtr state) {
  if (!state || !state->live_lock || !state->runtime) co_return;
  // Held by a socket's stop sequence or an upload: they carry the audio now.
  std::optional<AsyncMutex::Guard> live = state->live_lock->try_scoped_lock();
  if (!live) co_return;
  audio_engine::AudioEngine* engine = state->audio_engine.get();
  if (!engine || !engine->meeting_recording.load() || engine->meeting_paused.load()) co_return;
  app_core::DesktopConfig config = state->config.copy();
  if (!app_core::config_has_auth(config) || !state->http_clients) co_return;

  // Taken under the same runtime lock as the streaming check: a socket that registers later sees it and
  // leaves this meeting's audio to the append until the tick ends.
  std::optional<LiveAppendTurn> turn;
  std::optional<SyncView> view = state->runtime_state.with([&](app_core::RuntimeState& rs) -> std::optional<SyncView> {
    if (!rs.active_meeting) return std::nullopt;
    const auto& m = *rs.active_meeting;
    // Another account's meeting (or one whose account left) is recorded on locally: nothing of it goes
    // to the cloud here.
    if (!active_meeting_owner_signed_in(*state, rs, m.meta.session_id, config)) return std::nullopt;
    SyncView v;
    v.session_id = m.meta.session_id;
    v.streaming = m.live_socket_session == m.meta.session_id;
    v.start_pending = m.live_start_pending;
    v.idle_secs = m.last_cloud_attempt ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                                        Clock::now() - *m.last_cloud_attempt)
                                                                        .count())
                                       : std::numeric_limits<std::uint64_t>::max();
    v.remote_id = m.meta.remote_transcript_id;
    v.title = m.meta.title;
    v.provider_name = m.meta.provider_name;
    v.sent_offset = m.sent_offset;
    v.chunk_index = m.chunk_index;
    if (!v.streaming) turn.emplace(v.session_id);
    return v;
  });
  if (!view || view->streaming || view->idle_secs < kQuietSeconds) co_return;

  if (!view->remote_id) {
    if (view->start_pending) co_return;  // the meeting's own start is still waiting for the cloud
    // Creating the cloud meeting sends no audio, so it holds no one up: the lock is taken again for the
    // append below. A recording finished meanwhile is uploaded on its own and its late meeting deleted.
    live.reset();
    std::optional<std::string> cloud_id;
    Json transcript;
    try {
      Json reply = co_await api_client::cloud_start_live_meeting(*state->http_clients, config, view->title,
                                                                 view->provider_name);
      transcript = api_client::transcript_member_or_whole(reply);
      cloud_id = live_start_cloud_id(reply, transcript);
    } catch (...) {
      cloud_id.reset();
    }
    if (!cloud_id) {
      mark_attempt(*state, view->session_id);
      co_return;
    }
    if (account_changed(*state, config)) co_return;  // the reply is an old account's
    const LiveAdoption adopted =
        co_await adopt_live_cloud_meeting(state, config, view->session_id, *cloud_id, transcript);
    if (adopted == LiveAdoption::Late) delete_late_live_meeting(state, config, *cloud_id);
    if (adopted != LiveAdoption::Streaming) co_return;
    Json shown = state->runtime_state.with([](app_core::RuntimeState& rs) { return rs.live_transcript.value_or(Json()); });
    show_live_document(*state, shown);
    // The socket stays off this meeting's audio while this tick holds its append turn.
    spawn_live_meeting_socket(state, config, view->session_id, *cloud_id);
    view->remote_id = cloud_id;
    live = state->live_lock->try_scoped_lock();
    if (!live) co_return;
  }

  std::optional<SpoolChunk> chunk;
  // A named job: g++ 12 mishandles a lambda with non-trivial captures passed straight to a coroutine.
  std::function<SpoolChunk()> job = [state, id = view->session_id, offset = view->sent_offset] {
    const std::optional<std::uint64_t> settled = settled_spool_bytes(*state, id);
    return read_spool_chunk_wav(state->spool_dir, id, offset, settled);
  };
  try {
    chunk = co_await run_blocking(state->runtime->blocking_pool(), std::move(job));
  } catch (...) {
    co_return;
  }
  if (chunk->new_offset < view->sent_offset || chunk->new_offset - view->sent_offset < kChunkMinBytes) co_return;
  mark_attempt(*state, view->session_id);

  if (chunk->voiced) {
    std::optional<Json> appended;
    std::exception_ptr failure;
    try {
      appended = co_await give_way_call(*state, cloud_append_live_chunk(state, config, *view->remote_id,
                                                                        chunk->offset_seconds, view->chunk_index,
                                                                        std::move(chunk->wav)));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      spdlog::warn("Live meeting chunk append deferred: error={}", outer_message(failure));
      co_return;
    }
    // Gave way: the position stays, so the same audio goes out on a later tick (or with the upload).
    if (!appended) co_return;
    if (account_changed(*state, config)) co_return;
    Json transcript = std::move(*appended);
    const std::uint64_t new_offset = chunk->new_offset;
    std::optional<Json> shown;
    const std::string* cloud_id = &*view->remote_id;
    with_meeting(*state, view->session_id, [&](app_core::RuntimeState& rs) {
      auto& m = *rs.active_meeting;
      if (!app_core::meeting_cloud_belongs(*state, rs, m.meta.session_id, config) ||
          m.meta.remote_transcript_id != *cloud_id)
        return;
      m.sent_offset = new_offset;
      m.delivered_offset = std::max(m.delivered_offset, new_offset);
      if (m.chunk_index < std::numeric_limits<std::uint64_t>::max()) ++m.chunk_index;
      if (!is_transcript(transcript)) return;  // an acknowledgement without a transcript leaves the document
      keep_local_notes(transcript, m.meta.live_notes);
      rs.live_transcript = transcript;
      app_core::upsert_json_by_id(rs.workspace.transcripts, transcript);
      shown = transcript;
    });
    if (shown) show_live_document(*state, *shown);
    co_return;
  }

  // Silence is never sent; the position moves past it.
  const std::uint64_t new_offset = chunk->new_offset;
  with_meeting(*state, view->session_id, [&](app_core::RuntimeState& rs) {
    rs.active_meeting->sent_offset = new_offset;
    rs.active_meeting->delivered_offset = std::max(rs.active_meeting->delivered_offset, new_offset);
  });
  if (app_core::config_meeting_mode(config) != "ultimate") co_return;
  Json fetched;
  try {
    std::optional<Json> got =
        co_await give_way_call(*state, api_client::cloud_get_transcript(*state->http_clients, config, *view->remote_id));
    if (!got) co_return;
    fetched = std::move(*got);
  } catch (...) {
    co_return;
  }
  bool replaced = with_meeting(*state, view->session_id, [&](app_core::RuntimeState& rs) {
    if (!app_core::meeting_cloud_belongs(*state, rs, view->session_id, config) ||
        rs.active_meeting->meta.remote_transcript_id != view->remote_id) {
      fetched = Json();
      return;
    }
    if (!has_more_retrospective_patches(fetched, rs.live_transcript.value_or(Json()))) {
      fetched = Json();
      return;
    }
    rs.live_transcript = fetched;
    app_core::upsert_json_by_id(rs.workspace.transcripts, fetched);
  });
  if (replaced && !fetched.is_null()) show_live_document(*state, fetched);
}

boost::asio::awaitable<void> run_live_meeting_sync(app_core::AppStatePtr state, std::chrono::milliseconds period) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = Clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    try {
      co_await live_meeting_sync_tick(state);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
    } catch (...) {
      // A failed tick is retried at the next one.
    }
    const auto now = Clock::now();
    next += period;
    while (next <= now) next += period;
  }
}

void spawn_live_meeting_sync(const app_core::AppStatePtr& state) {
  if (!state || !state->runtime) return;
  asio::co_spawn(state->runtime->executor(), run_live_meeting_sync(state), asio::detached);
}

}  // namespace tovren::meeting_flow
