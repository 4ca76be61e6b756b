#include "meeting_flow/spool_upload_followup.h"

#include <chrono>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "app_core/snapshot.h"
#include "audio_engine/spool.h"
#include "base/async.h"
#include "base/error.h"
#include "base/error_text.h"
#include "audio_engine/audio_engine.h"
#include "meeting_flow/recording_owner.h"
#include "meeting_flow/spool_upload.h"

namespace tovren::meeting_flow {

namespace {

namespace asio = boost::asio;
using app_core::AppState;
using app_core::AppStatePtr;
using audio_engine::SpoolOwed;
using audio_engine::SpoolSessionMeta;
using audio_engine::SpoolStatus;

constexpr int kTriesInARow = 3;

bool same_state(const std::weak_ptr<const void>& a, const std::shared_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// The sends under way, by recording, and the cloud meetings owed something, by cloud id.
struct Sending {
  std::weak_ptr<const void> state;
  bool again = false;  // the record changed while it was being sent: look at it once more
};
struct OwedMeeting {
  std::weak_ptr<const void> state;
  std::string session_id;
};
std::mutex g_mutex;
std::map<std::string, Sending, std::less<>> g_sending;
std::map<std::string, OwedMeeting, std::less<>> g_owed_meetings;

// True when this task sends now; false while another send of it is under way, which then looks at the
// record once more before it ends (when `ask_again`).
bool begin_send(const AppStatePtr& state, const std::string& id, bool ask_again) {
  std::lock_guard g(g_mutex);
  std::erase_if(g_sending, [](const auto& s) { return s.second.state.expired(); });
  auto it = g_sending.find(id);
  if (it != g_sending.end() && same_state(it->second.state, state)) {
    if (ask_again) it->second.again = true;
    return false;
  }
  g_sending.insert_or_assign(id, Sending{state});
  return true;
}

// True when the send may end; false when it must look at the record again first (unless `anyway`).
bool end_send(const AppStatePtr& state, const std::string& id, bool anyway = false) {
  std::lock_guard g(g_mutex);
  auto it = g_sending.find(id);
  if (it == g_sending.end() || !same_state(it->second.state, state)) return true;
  if (it->second.again && !anyway) {
    it->second.again = false;
    return false;
  }
  g_sending.erase(it);
  return true;
}

// This task's turn to send, given back however the task ends (a failure, or its frame destroyed with a
// stopped runtime), so that no later send of that recording is refused for good.
class SendTurn {
 public:
  SendTurn(AppStatePtr state, std::string id) : state_(std::move(state)), id_(std::move(id)) {}
  ~SendTurn() {
    if (!ended_) (void)end_send(state_, id_, true);
  }
  SendTurn(const SendTurn&) = delete;
  SendTurn& operator=(const SendTurn&) = delete;
  bool may_end() { return ended_ = end_send(state_, id_); }

 private:
  AppStatePtr state_;
  std::string id_;
  bool ended_ = false;
};

void forget_owed(const AppStatePtr& state, const std::string& id) {
  std::lock_guard g(g_mutex);
  std::erase_if(g_owed_meetings, [&](const auto& m) {
    return m.second.state.expired() || (m.second.session_id == id && same_state(m.second.state, state));
  });
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> on_blocking_pool(const AppState& state, F f) {
  if (state.runtime) co_return co_await run_blocking(state.runtime->blocking_pool(), std::move(f));
  co_return f();
}

bool meeting_gone(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const api_client::CloudError& c) {
    return c.status() == 404 || c.status() == 410;
  } catch (...) {
    return false;
  }
}

// One round: what the record owes goes to its cloud meeting, again after each success (an edit may have
// come meanwhile), until nothing is owed or a send fails three times in a row.
asio::awaitable<OwedSent> send_round(AppStatePtr state, app_core::DesktopConfig config, std::string id) {
  OwedSent out;
  int failures = 0;
  for (;;) {
    std::optional<SpoolSessionMeta> record;
    try {
      auto read = [dir = state->spool_dir, id] { return audio_engine::read_spool_record(dir, id); };
      record = co_await on_blocking_pool(*state, std::move(read));
    } catch (const std::exception&) {
      record.reset();
    }
    if (!record || record->status != SpoolStatus::Uploaded || record->owed.empty() || !record->remote_transcript_id) {
      forget_owed(state, id);
      OwedSent done;
      if (record) {
        done.title = record->title;
        done.record = *record;
      }
      co_return done;
    }
    out.title = record->title;
    out.record = *record;
    out.owed = record->owed;
    // It waits for its owner's sign-in, and goes to the workspace its record keeps, whatever is shown.
    app_core::DesktopConfig for_recording = config;
    if (!owner_signed_in(*state, owner_of(*record), for_recording)) {
      out.all_taken = false;
      out.failure.clear();  // nothing to tell: it goes when its owner signs in again
      co_return out;
    }
    note_owed(state, *record);
    const SpoolOwed sent = record->owed;
    Json body = Json::object();
    if (sent.title) body["title"] = *sent.title;
    if (sent.notes) body["meetingNotes"] = *sent.notes;
    std::exception_ptr refused;
    try {
      api_client::CloudRequest req = api_client::json_request(
          "PATCH", api_client::cloud_url(for_recording, api_client::endpoints::transcript(*record->remote_transcript_id)),
          body);
      (void)co_await api_client::cloud_json_call(*state->http_clients, for_recording, std::move(req),
                                                 "Failed updating meeting");
    } catch (...) {
      refused = std::current_exception();
    }
    const bool gone = refused && meeting_gone(refused);
    if (refused && !gone) {
      out.failure = summarize_error_body(outer_message(refused));
      spdlog::warn("What the cloud meeting of {} is owed was not taken: {}", id, out.failure);
      if (++failures >= kTriesInARow) {
        out.all_taken = false;
        co_return out;
      }
      continue;
    }
    if (gone) spdlog::info("The cloud meeting of {} is gone; what it was owed is dropped", id);
    // Taken (or nowhere to go): only what was sent leaves the record; a newer edit stays owed.
    auto settle = [dir = state->spool_dir, id, sent, gone] {
      (void)audio_engine::update_spool_record(dir, id, [&](SpoolSessionMeta& r) {
        const SpoolOwed before = r.owed;
        if (gone) r.owed = SpoolOwed{};
        if (r.owed.title == sent.title) r.owed.title.reset();
        if (r.owed.notes == sent.notes) r.owed.notes.reset();
        return !(r.owed == before);
      });
    };
    try {
      co_await on_blocking_pool(*state, std::move(settle));
    } catch (const std::exception& e) {
      // Taken, but the record still says owed: it is sent once more later, which the cloud takes as well.
      out.failure = outer_message(e);
      out.all_taken = false;
      co_return out;
    }
    failures = 0;
  }
}

constexpr std::string_view kStillOwed = " could not be saved in the cloud yet (";

bool shows_owed_text(const app_core::RuntimeState& rs, std::string_view title) {
  const std::string prefix = "Saved '" + std::string(title) + "', but ";
  return rs.status_banner && rs.status_banner->message.rfind(prefix, 0) == 0 &&
         rs.status_banner->message.find(kStillOwed) != std::string::npos;
}

asio::awaitable<void> send_in_background(std::weak_ptr<AppState> weak, app_core::DesktopConfig config, std::string id,
                                         bool just_failed) {
  using namespace std::chrono_literals;
  const std::chrono::seconds waits[] = {0s, 20s, 60s};
  for (const auto wait : waits) {
    if (just_failed && wait == 0s) continue;
    if (wait > 0s) {
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      co_await timer.async_wait(asio::use_awaitable);
    }
    AppStatePtr state = weak.lock();
    if (!state || !app_core::same_account(*state, config)) co_return;
    const OwedSent sent = co_await send_owed_now(state, config, id);
    if (sent.all_taken) {
      const bool was_shown = state->runtime_state.with([&](app_core::RuntimeState& rs) {
        return shows_owed_text(rs, sent.title);
      });
      if (was_shown) {
        const SavedStatus said = saved_status(*state, sent.record, sent.title, SpoolOwed{}, {});
        app_core::set_shared_status_text(*state, said.text, said.error);
      }
      app_core::publish_state(*state);
      co_return;
    }
    if (sent.failure.empty()) co_return;  // waits for its owner
    const SavedStatus said = saved_status(*state, sent.record, sent.title, sent.owed, sent.failure);
    app_core::set_shared_status_text(*state, said.text, said.error);
    app_core::publish_state(*state);
  }
}

asio::awaitable<void> send_all_in_background(AppStatePtr state, app_core::DesktopConfig config) {
  auto scan = [dir = state->spool_dir] { return audio_engine::spool_sessions_owed(dir); };
  const std::vector<SpoolSessionMeta> owed = co_await on_blocking_pool(*state, std::move(scan));
  for (const SpoolSessionMeta& record : owed) {
    // Only a look: the send asks again, and takes the recording's workspace then.
    app_core::DesktopConfig asked = config;
    if (!owner_signed_in(*state, owner_of(record), asked)) continue;
    note_owed(state, record);
    send_owed_soon(state, record.session_id);
  }
}

}  // namespace

asio::awaitable<OwedSent> send_owed_now(AppStatePtr state, app_core::DesktopConfig config, std::string session_id) {
  // Another send of it is under way: it looks at the record again before it ends, and this one, which
  // says how it went, looks after it. Sends are short and rare: a look now and then is enough.
  for (bool first = true; !begin_send(state, session_id, first); first = false) {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(25));
    co_await pause.async_wait(asio::use_awaitable);
  }
  SendTurn turn(state, session_id);
  OwedSent out;
  do {
    out = co_await send_round(state, config, session_id);
  } while (!turn.may_end());
  co_return out;
}

void send_owed_soon(const AppStatePtr& state, std::string session_id, bool just_failed) {
  if (!state->runtime || !state->http_clients) return;
  app_core::DesktopConfig config = state->config.copy();
  if (!app_core::config_has_auth(config)) return;
  asio::co_spawn(state->runtime->executor(),
                 send_in_background(std::weak_ptr<AppState>(state), std::move(config), std::move(session_id), just_failed),
                 asio::detached);
}

void send_all_owed(const AppStatePtr& state) {
  if (!state->runtime || !state->http_clients) return;
  app_core::DesktopConfig config = state->config.copy();
  if (!app_core::config_has_auth(config)) return;
  asio::co_spawn(state->runtime->executor(), send_all_in_background(state, std::move(config)), asio::detached);
}

void note_all_owed(const AppStatePtr& state) {
  for (const SpoolSessionMeta& record : audio_engine::spool_sessions_owed(state->spool_dir)) note_owed(state, record);
}

void note_owed(const AppStatePtr& state, const SpoolSessionMeta& record) {
  if (!record.remote_transcript_id || record.owed.empty()) return;
  {
    std::lock_guard g(g_mutex);
    std::erase_if(g_owed_meetings, [](const auto& m) { return m.second.state.expired(); });
    g_owed_meetings.insert_or_assign(*record.remote_transcript_id, OwedMeeting{state, record.session_id});
  }
  // A request that names that cloud meeting by its id (a read, the rest of an edit) goes to its owner's
  // workspace too, even when an earlier run uploaded it. Outside the lock above: this takes the
  // runtime-state lock, under which that lock is taken.
  remember_uploaded_meeting(*state, *record.remote_transcript_id, owner_of(record));
}

std::optional<std::string> owed_session_of_cloud_id(const AppStatePtr& state, std::string_view cloud_id) {
  std::lock_guard g(g_mutex);
  auto it = g_owed_meetings.find(cloud_id);
  if (it == g_owed_meetings.end() || !same_state(it->second.state, state)) return std::nullopt;
  return it->second.session_id;
}

std::string owed_status_text(std::string_view title, const SpoolOwed& owed, std::string_view why) {
  const bool both = owed.title && owed.notes;
  const std::string what = both ? "title and notes" : owed.title ? "title" : "notes";
  return "Saved '" + std::string(title) + "', but its " + what + std::string(kStillOwed) + std::string(why) +
         "): " + (owed.title && !both ? "it" : "they") + " will be sent again";
}

SavedStatus saved_status(const AppState& state, const SpoolSessionMeta& record, std::string_view title,
                         const SpoolOwed& owed, std::string_view why) {
  const audio_engine::SpoolWriteLoss loss = state.audio_engine
                                                ? state.audio_engine->spool_write_loss_of(record.session_id)
                                                : audio_engine::SpoolWriteLoss{};
  if (loss.lost_bytes == 0) {
    if (owed.empty()) return {"Saved '" + std::string(title) + "'", false};
    return {owed_status_text(title, owed, why), true};
  }
  std::string text =
      "Saved '" + std::string(title) + "', but the recording is incomplete: " + missing_audio_text(loss, record) + ".";
  if (!owed.empty()) {
    // The owed part as a sentence of its own: "Its notes could not be saved ...".
    const std::string tail = owed_status_text(title, owed, why);
    const std::string lead = "Saved '" + std::string(title) + "', but its";
    text += " Its" + tail.substr(lead.size());
  }
  return {std::move(text), true};
}

}  // namespace tovren::meeting_flow
