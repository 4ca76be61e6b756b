#include "meeting_flow/live_socket.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "app_core/snapshot.h"
#include "audio_engine/audio_engine.h"
#include "base/async.h"
#include "base/error.h"
#include "meeting_flow/account_switch.h"
#include "meeting_flow/live_address.h"
#include "meeting_flow/live_transcript.h"
#include "meeting_flow/live_ws.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "meeting_flow/recording_owner.h"
#include "meeting_flow/spool_read.h"
#include "meeting_flow/spool_upload.h"

namespace tovren::meeting_flow {

namespace asio = boost::asio;

std::optional<std::string> live_start_cloud_id(const Json& reply, const Json& transcript) {
  if (transcript.is_object()) {
    auto it = transcript.find("id");
    if (it != transcript.end() && it->is_string()) return it->get<std::string>();
  }
  if (reply.is_object()) {
    auto it = reply.find("transcriptId");
    if (it != reply.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

boost::asio::awaitable<LiveAdoption> adopt_live_cloud_meeting(app_core::AppStatePtr state,
                                                              app_core::DesktopConfig config, std::string session_id,
                                                              std::string cloud_id, Json transcript) {
  app_core::AppState* s = state.get();
  const std::string* id = &session_id;
  const std::string* cloud = &cloud_id;
  Json* shown = &transcript;
  const app_core::DesktopConfig* started_with = &config;
  const std::optional<std::string> account = app_core::account_mark(config);
  const std::optional<std::string>* mark = &account;
  // The workspace the cloud meeting was made in (the start went out with this copy).
  const std::string workspace = workspace_of(config);
  const std::string* made_in = &workspace;
  bool adopted_shown = false;
  bool* shown_here = &adopted_shown;
  auto adopt = [s, id, cloud, shown, started_with, mark, made_in, shown_here] {
    return change_recording_meta(
        *s, *id,
        [cloud, mark, made_in](audio_engine::SpoolSessionMeta& meta) {
          meta.remote_transcript_id = *cloud;
          // The cloud meeting is the adopting account's, and so is the recording from now on; a recording
          // made signed out belongs from now on to the workspace its cloud meeting is in.
          if (!meta.account) meta.account = *mark;
          if (!meta.org_id) meta.org_id = *made_in;
        },
        [s, cloud, shown, started_with, mark, shown_here](app_core::RuntimeState& rs) {
          // Only while the meeting's cloud side is still this account's: after a sign-out the record keeps
          // the id for that account, and nothing of it is shown.
          app_core::DesktopConfig asked = *started_with;
          if (!active_meeting_owner_signed_in(*s, rs, rs.active_meeting->meta.session_id, asked)) {
            rs.active_meeting->owner_cloud_id = *cloud;
            rs.active_meeting->meta.remote_transcript_id.reset();
            return;
          }
          rs.active_meeting->cloud_generation = started_with->account_generation;
          if (!rs.active_meeting->account) rs.active_meeting->account = *mark;
          if (!rs.active_meeting->meta.live_notes.empty() && shown->is_object())
            (*shown)["meetingNotes"] = rs.active_meeting->meta.live_notes;
          rs.live_transcript = *shown;
          app_core::upsert_json_by_id(rs.workspace.transcripts, *shown);
          *shown_here = true;
        });
  };
  const RecordChange landed = co_await run_blocking(state->runtime->blocking_pool(), std::move(adopt));
  switch (landed) {
    case RecordChange::Open:
      // Not this account's meeting any more: no socket; its own account's upload finalizes it.
      if (!adopted_shown) co_return LiveAdoption::Finished;
      co_return LiveAdoption::Streaming;
    case RecordChange::Finished:
      co_return LiveAdoption::Finished;
    case RecordChange::Gone:
      break;
  }
  co_return LiveAdoption::Late;
}

boost::asio::awaitable<void> start_live_cloud_meeting(app_core::AppStatePtr state, app_core::DesktopConfig config,
                                                      std::string title, std::string provider_name,
                                                      std::string session_id) {
  if (!state) co_return;
  // However the start ends, the supervisor may try again after its quiet time, counted from now. A start
  // that ended without a cloud meeting changes what the live view says (no live transcript for now).
  struct StartEnded {
    app_core::AppState& state;
    std::string session_id;  // a copy: the parameter is handed on to the socket below
    ~StartEnded() {
      const bool without_cloud_meeting = state.runtime_state.with([&](app_core::RuntimeState& rs) {
        if (!rs.active_meeting || rs.active_meeting->meta.session_id != session_id) return false;
        rs.active_meeting->live_start_pending = false;
        rs.active_meeting->last_cloud_attempt = std::chrono::steady_clock::now();
        return !rs.active_meeting->meta.remote_transcript_id.has_value();
      });
      if (without_cloud_meeting) app_core::publish_state(state);
    }
  } ended{*state, session_id};
  if (!state->http_clients) co_return;
  Json reply;
  std::exception_ptr failure;
  try {
    reply = co_await api_client::cloud_start_live_meeting(*state->http_clients, config, std::move(title),
                                                          std::move(provider_name));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    spdlog::warn("Could not initialize live cloud meeting; continuing crash-safe local spool: error={}",
                 outer_message(failure));
    co_return;
  }
  Json transcript = api_client::transcript_member_or_whole(reply);
  std::optional<std::string> cloud_id = live_start_cloud_id(reply, transcript);
  if (!cloud_id) co_return;
  // The account signed out (or anyone signed in) while the start was on its way: the recording goes on
  // offline, as one made signed out does.
  if (account_changed(*state, config)) co_return;
  const LiveAdoption adopted = co_await adopt_live_cloud_meeting(state, config, session_id, *cloud_id, transcript);
  if (adopted == LiveAdoption::Late) delete_late_live_meeting(state, std::move(config), std::move(*cloud_id));
  if (adopted != LiveAdoption::Streaming) co_return;
  // A cancel right after the adoption has deleted the cloud meeting: no socket opens for it.
  std::optional<Json> shown = state->runtime_state.with([&](app_core::RuntimeState& rs) -> std::optional<Json> {
    if (!rs.active_meeting || rs.active_meeting->meta.session_id != session_id) return std::nullopt;
    return rs.live_transcript.value_or(Json());
  });
  if (!shown) co_return;
  if (state->ui_events) state->ui_events->send(UiEvent{"live_transcript", dump_compact(*shown)});
  app_core::publish_state(*state);
  spawn_live_meeting_socket(state, std::move(config), std::move(session_id), std::move(*cloud_id));
}

void delete_late_live_meeting(const app_core::AppStatePtr& state, app_core::DesktopConfig config,
                              std::string cloud_id) {
  if (!state || !state->runtime || !state->http_clients) return;
  asio::co_spawn(state->runtime->executor(),
                 delete_remote_meeting_task(*state->http_clients, std::move(config), std::move(cloud_id)), asio::detached);
}

void spawn_live_meeting_socket(app_core::AppStatePtr state, app_core::DesktopConfig config, std::string session_id,
                               std::string cloud_id) {
  if (!state || !state->runtime) return;
  auto ex = state->runtime->executor();
  asio::co_spawn(ex, run_live_meeting_socket(std::move(state), std::move(config), std::move(session_id),
                                             std::move(cloud_id)),
                 asio::detached);
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTickPeriod = std::chrono::milliseconds(120);
constexpr auto kFirstMessageWait = std::chrono::seconds(5);
constexpr auto kStoppedWait = std::chrono::milliseconds(1800);

// One outcome of the reader: a message, or the end of the stream (closed or failed).
struct ReadOutcome {
  std::optional<Json> message;
};

// What the session's loop waits on. Every coroutine that touches it runs on the session's strand, so the
// loop checks it and starts waiting without anyone changing it in between; producers cancel `wake`.
struct SessionShared {
  explicit SessionShared(const asio::any_io_executor& ex) : wake(ex), ticker(ex) {}
  asio::steady_timer wake;
  asio::steady_timer ticker;
  std::deque<ReadOutcome> messages;
  // The session's own: the loop that draws from it resumes on whichever worker runs the strand, and a
  // function's thread_local is set up only on the worker that passed its declaration; on the others it
  // stays zero, and a zero minimal-standard engine draws zero forever.
  std::minstd_rand rng{std::random_device{}()};
  bool tick = false;
  bool stop = false;
  bool done = false;
  void notify() { wake.cancel(); }
  void finish() {
    done = true;
    ticker.cancel();
    wake.cancel();
  }
};

asio::awaitable<void> wait_for_wake(SessionShared& sh, std::optional<Clock::time_point> until) {
  sh.wake.expires_at(until.value_or(Clock::time_point::max()));
  boost::system::error_code ec;
  co_await sh.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> reader_loop(std::shared_ptr<SessionShared> sh, std::shared_ptr<LiveWsStream> ws) {
  for (;;) {
    ReadOutcome out;
    try {
      out.message = co_await ws->read();
    } catch (...) {
      out.message.reset();
    }
    if (sh->done) co_return;
    const bool ended = !out.message;
    sh->messages.push_back(std::move(out));
    sh->notify();
    if (ended) co_return;
  }
}

// Ticks every period; a tick that could not be taken in time is skipped, not made up.
asio::awaitable<void> ticker_loop(std::shared_ptr<SessionShared> sh) {
  auto next = Clock::now();
  while (!sh->done) {
    sh->ticker.expires_at(next);
    boost::system::error_code ec;
    co_await sh->ticker.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (sh->done) co_return;
    sh->tick = true;
    sh->notify();
    const auto now = Clock::now();
    next += kTickPeriod;
    while (next <= now) next += kTickPeriod;
  }
}

asio::awaitable<void> stop_loop(std::shared_ptr<SessionShared> sh, std::shared_ptr<Watch<bool>> stop) {
  std::uint64_t seen = 0;
  for (;;) {
    std::optional<bool> v = co_await stop->changed(seen);
    if (!v || sh->done) co_return;
    if (*v) {
      sh->stop = true;
      sh->notify();
    }
  }
}

// The next message (or end of stream) before `until`; nullopt on time-out.
asio::awaitable<std::optional<ReadOutcome>> next_message(SessionShared& sh, Clock::time_point until) {
  for (;;) {
    if (!sh.messages.empty()) {
      ReadOutcome out = std::move(sh.messages.front());
      sh.messages.pop_front();
      co_return out;
    }
    if (Clock::now() >= until) co_return std::nullopt;
    co_await wait_for_wake(sh, until);
  }
}

bool is_type(const Json& message, std::string_view type) {
  if (!message.is_object()) return false;
  auto it = message.find("type");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

enum class LiveEvent { Stop, Tick, Message };

// Waits for the next of the stop signal, the interval tick and the server's next message; when several are
// ready, one is picked at random so none of them starves.
asio::awaitable<LiveEvent> live_ws_select(SessionShared& sh) {
  for (;;) {
    LiveEvent ready[3];
    int n = 0;
    if (sh.stop) ready[n++] = LiveEvent::Stop;
    if (sh.tick) ready[n++] = LiveEvent::Tick;
    if (!sh.messages.empty()) ready[n++] = LiveEvent::Message;
    if (n > 0) {
      LiveEvent e = ready[n == 1 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(sh.rng)];
      if (e == LiveEvent::Stop) sh.stop = false;
      if (e == LiveEvent::Tick) sh.tick = false;
      co_return e;
    }
    co_await wait_for_wake(sh, std::nullopt);
  }
}

// The active meeting's streaming position when it is still this session's meeting.
std::optional<std::uint64_t> meeting_sent_offset(app_core::AppState& state, std::string_view session_id) {
  return state.runtime_state.with([&](app_core::RuntimeState& rs) -> std::optional<std::uint64_t> {
    if (!rs.active_meeting || rs.active_meeting->meta.session_id != session_id) return std::nullopt;
    return rs.active_meeting->sent_offset;
  });
}

void record_sent(app_core::AppState& state, std::string_view session_id, std::uint64_t new_offset, bool attempt) {
  state.runtime_state.with([&](app_core::RuntimeState& rs) {
    if (!rs.active_meeting || rs.active_meeting->meta.session_id != session_id || rs.active_meeting->detached) return;
    rs.active_meeting->sent_offset = new_offset;
    if (attempt) rs.active_meeting->last_cloud_attempt = Clock::now();
  });
}

asio::awaitable<void> forward_message(app_core::AppStatePtr state, std::string session_id, std::string cloud_id,
                                      Json message) {
  try {
    co_await handle_live_transcript_message(std::move(state), std::move(session_id), std::move(cloud_id),
                                            std::move(message));
  } catch (...) {
    // A message that cannot be applied is dropped; the stream goes on.
  }
}

// Recordings whose socket confirmed its session and has not finished its stop exchange yet. The upload
// of a recording waits here, so its finalize never overtakes the recording's own stop, while the
// sockets of other recordings stream on. An entry is made under the runtime lock together with the
// meeting's socket registration, so a finish that follows always finds it, and leaves once the stop
// exchange is over or the socket ended.
struct StopExchangeDone {};
using StopExchanges = SessionEnds<StopExchangeDone>;

StopExchanges& stop_exchanges() {
  static StopExchanges registry(StopExchanges::Kept::UntilEnd);
  return registry;
}

// The offset a pong carries back (the session's pings carry the stream position they follow).
std::optional<std::uint64_t> pong_offset(const std::string& payload) {
  if (payload.empty() || payload.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : payload) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Runs on its own strand: the stream and the session's coroutines share it.
asio::awaitable<void> live_session(app_core::AppStatePtr state, app_core::DesktopConfig config,
                                   std::string session_id, std::string cloud_id) {
  std::shared_ptr<LiveWsStream> ws;
  const LiveWsOptions options = live_ws_options();
  if (account_changed(*state, config)) co_return;  // the old account's credential never goes out again
  const bool owned = state->runtime_state.with(
      [&](const app_core::RuntimeState& rs) { return active_meeting_owner_signed_in(*state, rs, session_id, config); });
  if (!owned) co_return;
  try {
    auto headers = live_ws_headers(config);
    LiveWsTarget target = parse_live_ws_url(live_ws_url(config, cloud_id));
    app_core::AppState* s = state.get();
    const app_core::DesktopConfig* started_with = &config;
    LiveWsStream::UpgradeGate gate = [s, started_with]() -> std::shared_ptr<void> {
      std::optional<LiveUpgradeTurn> turn = LiveUpgradeTurn::take(*s, *started_with);
      if (!turn) return nullptr;
      return std::make_shared<LiveUpgradeTurn>(std::move(*turn));
    };
    ws = co_await LiveWsStream::connect(std::move(target), std::move(headers), options, std::move(gate));
  } catch (...) {
    co_return;  // the supervisor takes over
  }

  auto ex = co_await asio::this_coro::executor;
  auto sh = std::make_shared<SessionShared>(ex);
  asio::co_spawn(ex, reader_loop(sh, ws), asio::detached);

  std::optional<ReadOutcome> first = co_await next_message(*sh, Clock::now() + kFirstMessageWait);
  if (!first || !first->message || !is_type(*first->message, "session_started")) {
    sh->finish();
    co_await ws->close();
    co_return;
  }

  auto stop = std::make_shared<Watch<bool>>(false);
  std::optional<StopExchanges::Entry> exchange;
  bool registered = state->runtime_state.with([&](app_core::RuntimeState& rs) {
    if (!active_meeting_owner_signed_in(*state, rs, session_id, config) ||
        rs.active_meeting->meta.remote_transcript_id != cloud_id)
      return false;
    rs.active_meeting->live_socket_session = session_id;
    rs.active_meeting->live_stop = stop;
    exchange.emplace(stop_exchanges(), state, session_id);
    return true;
  });
  if (!registered) {
    sh->finish();
    co_await ws->close();
    co_return;
  }
  asio::co_spawn(ex, stop_loop(sh, stop), asio::detached);
  asio::co_spawn(ex, ticker_loop(sh), asio::detached);

  // The last position this socket knows it sent: while the socket streams, only it moves the meeting's
  // sent_offset, so this stays right after the meeting has left the runtime state.
  std::uint64_t sent = meeting_sent_offset(*state, session_id).value_or(0);
  // The position the server has shown it read: a ping follows every frame, and the server answers it
  // only after reading what came before. Bytes past it may still sit in a dead connection's buffers.
  std::uint64_t confirmed = sent;
  auto take_pong = [&] {
    std::optional<std::uint64_t> p = pong_offset(ws->last_pong());
    if (!p || *p <= confirmed || *p > sent) return;
    confirmed = *p;
    state->runtime_state.with([&](app_core::RuntimeState& rs) {
      if (!rs.active_meeting || rs.active_meeting->meta.session_id != session_id) return;
      rs.active_meeting->delivered_offset = std::max(rs.active_meeting->delivered_offset, confirmed);
    });
  };
  auto last_ping = Clock::now();
  bool run_stop_sequence = false;
  bool dead = false;  // ended without the stop exchange: the append resends from `confirmed`
  for (;;) {
    LiveEvent ev = co_await live_ws_select(*sh);
    if (ev == LiveEvent::Stop) {
      run_stop_sequence = !account_changed(*state, config);
      break;
    }
    if (ev == LiveEvent::Message) {
      ReadOutcome out = std::move(sh->messages.front());
      sh->messages.pop_front();
      if (!out.message) {  // closed or failed: the supervisor appends from what the server confirmed
        dead = true;
        break;
      }
      co_await forward_message(state, session_id, cloud_id, std::move(*out.message));
      continue;
    }
    // Tick. After a sign-out (or a change of server) the old account gets nothing more, not even "stop".
    if (account_changed(*state, config)) break;
    take_pong();
    if (Clock::now() - ws->last_heard() > options.idle_timeout) {
      dead = true;  // nothing from the server, not even a pong: the network has gone
      break;
    }
    std::optional<std::uint64_t> offset = meeting_sent_offset(*state, session_id);
    if (!offset) {
      // A finish that fired the stop signal at the same time still gets the stop exchange.
      if (stop->get()) {
        run_stop_sequence = true;
      } else {
        try {
          co_await ws->send_text(R"({"type":"stop"})");
        } catch (...) {
        }
      }
      break;
    }
    sent = *offset;
    bool frame_sent = false;
    bool failed = false;
    const bool paused = state->audio_engine && state->audio_engine->meeting_paused.load();
    // While the append fallback sends this meeting's audio the socket leaves those bytes to it rather
    // than send them a second time. Uploads of other recordings do not hold it up.
    const bool turn = !paused && !live_append_running(session_id);
    if (turn) offset = meeting_sent_offset(*state, session_id);
    if (turn && offset) {
      sent = *offset;
      std::optional<SpoolRead> read = co_await read_spool(state, session_id, sent, kLiveTickBytes);
      if (read && !read->bytes.empty()) {
        if (account_changed(*state, config)) break;
        try {
          co_await ws->send_binary(std::move(read->bytes));
          frame_sent = true;
        } catch (...) {
          failed = true;
        }
        if (frame_sent) {
          sent = read->new_offset;
          record_sent(*state, session_id, sent, true);
        }
      }
    }
    if (!failed && (frame_sent || Clock::now() - last_ping >= options.ping_interval)) {
      try {
        co_await ws->ping(std::to_string(sent));
        last_ping = Clock::now();
      } catch (...) {
        failed = true;
      }
    }
    if (failed) {
      dead = true;
      break;
    }
  }

  AsyncMutex::Guard live;
  if (run_stop_sequence) {
    live = co_await state->live_lock->scoped_lock();
    if (auto offset = meeting_sent_offset(*state, session_id)) sent = *offset;
    std::optional<SpoolRead> read = co_await read_spool(state, session_id, sent, kLiveFinalBytes);
    bool ok = true;
    if (read && !read->bytes.empty()) {
      try {
        co_await ws->send_binary(std::move(read->bytes));
      } catch (...) {
        ok = false;
      }
      if (ok) record_sent(*state, session_id, read->new_offset, false);
    }
    // A send that failed or ran out of time has dropped the connection; nothing more can go out.
    if (ok) {
      try {
        co_await ws->send_text(R"({"type":"stop"})");
      } catch (...) {
        ok = false;
      }
    }
    const auto until = Clock::now() + kStoppedWait;
    while (ok) {
      std::optional<ReadOutcome> out = co_await next_message(*sh, until);
      if (!out || !out->message) break;
      const bool stopped = is_type(*out->message, "stopped");
      co_await forward_message(state, session_id, cloud_id, std::move(*out->message));
      if (stopped) break;
    }
  }
  take_pong();
  // From here on nothing of this recording goes out: its upload may start.
  exchange->end();
  live.release();
  sh->finish();
  stop->close();
  if (dead) {
    ws->shutdown();
  } else {
    co_await ws->close();
  }
  state->runtime_state.with([&](app_core::RuntimeState& rs) {
    if (!rs.active_meeting || rs.active_meeting->live_socket_session != session_id) return;
    rs.active_meeting->live_socket_session.reset();
    if (rs.active_meeting->live_stop == stop) rs.active_meeting->live_stop.reset();
    // What the server never confirmed goes again through the append, so the transcript has no hole; what
    // an append delivered meanwhile (the socket may have started from an older position) never goes twice.
    const std::uint64_t floor = std::max(confirmed, rs.active_meeting->delivered_offset);
    if (dead && rs.active_meeting->sent_offset > floor) rs.active_meeting->sent_offset = floor;
  });
}

}  // namespace

namespace {

CountedTurns<std::string>& append_turns() {
  static CountedTurns<std::string> turns;
  return turns;
}

}  // namespace

LiveAppendTurn::LiveAppendTurn(std::string session_id) : turn_(append_turns().take(std::move(session_id))) {}

bool live_append_running(std::string_view session_id) { return append_turns().count(session_id) > 0; }

boost::asio::awaitable<void> wait_for_live_stop_exchange(app_core::AppStatePtr state, std::string session_id) {
  (void)co_await stop_exchanges().wait(std::move(state), std::move(session_id));
}

boost::asio::awaitable<void> run_live_meeting_socket(app_core::AppStatePtr state, app_core::DesktopConfig config,
                                                     std::string session_id, std::string cloud_id) {
  if (!state || !state->runtime || !state->live_lock) co_return;
  auto strand = asio::make_strand(state->runtime->executor());
  try {
    co_await asio::co_spawn(strand, live_session(state, std::move(config), std::move(session_id), std::move(cloud_id)),
                            asio::use_awaitable);
  } catch (...) {
    // Every failure of the session ends it quietly; the supervisor carries the audio.
  }
}

}  // namespace tovren::meeting_flow
