// The dictation request task and the pill's hide timers (coroutines on the runtime).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <future>

#include "api_client/cloud.h"
#include "api_client/endpoints.h"
#include "api_client/http_client.h"
#include "app_core/history.h"
#include "app_core/snapshot.h"
#include "app_core/window_command.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/error_text.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "dictation_flow/dictation.h"
#include "dictation_flow/pill_timer.h"

namespace tovren::dictation_flow {

namespace asio = boost::asio;
using app_core::AppState;
using app_core::AppStatePtr;
using app_core::RuntimeState;

namespace {

struct DictationResponse {
  std::string text;
  // Stays 0 when the reply leaves durationSeconds out or sends it as null.
  double duration_seconds = 0;
};

// Required: ok (bool) and text (string); durationSeconds a number when present.
DictationResponse parse_dictation_response(std::string_view body) {
  const auto parsed = try_parse_json_strict(body);
  if (!parsed || !parsed->is_object()) throw Error("Invalid dictation JSON response");
  const Json& o = *parsed;
  // A null member counts as missing: "text": null makes the reply invalid, while
  // "durationSeconds": null is accepted.
  auto present = [&](const char* key) -> const Json* {
    auto it = o.find(key);
    return it == o.end() || it->is_null() ? nullptr : &*it;
  };
  const Json* ok = present("ok");
  const Json* text = present("text");
  if (!ok || !ok->is_boolean() || !text || !text->is_string()) throw Error("Invalid dictation JSON response");
  DictationResponse r;
  r.text = text->get<std::string>();
  if (const Json* d = present("durationSeconds")) {
    if (!d->is_number()) throw Error("Invalid dictation JSON response");
    r.duration_seconds = d->get<double>();
  }
  // rawText, glossaryTermsApplied and transcriptId are not used: their form does not decide validity.
  return r;
}

// The cloud call: the reply's text or an error whose outermost message is what the user sees.
asio::awaitable<DictationResponse> call_dictation(AppStatePtr state, const DictationRequestInput& in) {
  // `in` is a reference into the frame of run_dictation_request, which awaits this coroutine and
  // so keeps it alive across the send below.
  api_client::CloudRequest req;
  req.method = "POST";
  req.url = api_client::cloud_url(in.config, api_client::endpoints::dictation(in.config.dictation_language,
                                                                              in.config.dictation_style,
                                                                              in.context_hint,
                                                                              in.config.save_dictations_to_vault));
  req.set_header("Content-Type", "audio/wav");
  req.set_header("Content-Length", std::to_string(in.wav.size()));
  req.body.assign(in.wav.begin(), in.wav.end());
  api_client::authorize_request(req, in.config);
  if (!state->http_clients) throw Error("Dictation request failed");

  // A failure without a whole reply says why in words; the library's own text is for the log. A refused
  // certificate keeps its cause, which the user (or whoever runs the network) can act on.
  auto in_words = [](std::string_view library_text) {
    spdlog::info("Dictation request got no whole reply error={}", library_text);
    std::string reason = api_client::transport_failure_reason(library_text);
    // Only a plain ASCII letter is raised, so a first character of several bytes is left whole:
    // "timed out" becomes "Timed out. Try again."
    if (!reason.empty() && reason[0] >= 'a' && reason[0] <= 'z') reason[0] = static_cast<char>(reason[0] - 'a' + 'A');
    return Error(reason + ". Try again.");
  };
  api_client::HttpReply reply;
  try {
    reply = co_await state->http_clients->send(std::move(req));
  } catch (const api_client::TransportError& e) {
    if (!e.user_cause().empty()) throw Error("Dictation request failed: " + e.user_cause());
    throw in_words(e.what());
  }
  // Signed out (or in as someone else) while the reply was on its way: the text is not this account's.
  if (!app_core::same_account(*state, in.config)) throw api_client::AuthError();
  // A body that broke off counts as no whole reply whatever its status was, so this comes before
  // the status check.
  if (reply.body_error) throw in_words(*reply.body_error);
  const std::string body = api_client::reply_text(reply);
  // The status is checked before parsing, so a refusal reaches the user with the cloud's own text
  // and not as an invalid JSON reply.
  if (!reply.success()) throw api_client::CloudError(api_client::cloud_error_text(reply.status, body), reply.status);
  co_return parse_dictation_response(body);
}

// What became of the text. Delivered also covers a test dictation, which is typed nowhere; Cut
// does not count as pasted later on, so the pill points at the clipboard; Failed means neither the
// window nor the clipboard has the text.
enum class Delivery { Delivered, OnClipboard, Cut, Failed };

constexpr std::string_view kUndeliveredReason = "Not pasted or copied; the text is in your history";
// Goes into the history entry in place of an application when the text was left on the clipboard.
constexpr std::string_view kClipboardTarget = "clipboard";

struct Delivered {
  Delivery how = Delivery::Failed;
  std::string text;  // as delivered (with a joining space)
};


// Empty when there is no window reader, when reading fails or when nothing has the focus.
// deliver() treats these alike and turns to the clipboard.
std::optional<platform::FocusedWindow> focused_now(AppState& state) {
  if (!state.platform || !state.platform->input.foreground) return std::nullopt;
  try {
    return state.platform->input.foreground->focused_window();
  } catch (const std::exception& e) {
    spdlog::debug("The focused window could not be read: {}", e.what());
    return std::nullopt;
  }
}

// Typed or pasted only into the window the dictation was made for, while it still has the focus;
// anywhere else the text would land in a window the user did not speak it for, so it waits on the
// clipboard.
Delivered deliver(AppState& state, const std::string& text, const DictationRequestInput& in) {
  if (in.test) return {Delivery::Delivered, text};
  TextInjector* injector = state.dictation ? state.dictation->injector.get() : nullptr;
  if (!injector) return {Delivery::Failed, text};
  auto to_clipboard = [&] {
    return Delivered{injector->copy_to_clipboard(text) ? Delivery::OnClipboard : Delivery::Failed, text};
  };
  if (!in.config.auto_inject_text) return to_clipboard();
  const std::optional<platform::FocusedWindow> now = focused_now(state);
  if (!in.target_window || !now || now->id != in.target_window->id) {
    spdlog::info("Dictated text left on the clipboard: {}",
                 in.target_window ? "the window it was spoken for no longer has the focus" : "no window had the focus");
    return to_clipboard();
  }
  // Taken before typing starts and used twice: to measure the gap since the last delivery and as
  // the time stored for this one. The join window thus runs from start to start, however long the
  // typing takes.
  const auto at = std::chrono::steady_clock::now();
  std::optional<LastDelivery> last;
  {
    // Only a copy is made under the mutex, so it is not held while the injector types.
    std::lock_guard lock(state.dictation->mutex);
    last = state.dictation->last_delivery;
  }
  const std::string joined = join_after(last, now->id, at, text);
  InjectTarget target;
  target.terminal = is_terminal_window(now->window_class, now->instance);
  // join_after adds at most one space in front and changes nothing else, so a different size means
  // a space was added: "Next" has 4 bytes, " Next" has 5.
  target.leading_space = joined.size() != text.size();
  Delivered out{Delivery::Failed, joined};
  try {
    switch (injector->inject(joined, target)) {
      case InjectOutcome::Delivered: out.how = Delivery::Delivered; break;
      case InjectOutcome::CutOnClipboard: out.how = Delivery::Cut; break;
      case InjectOutcome::Nothing:
      case InjectOutcome::OnClipboard: out.how = Delivery::OnClipboard; break;
    }
  } catch (const std::exception& e) {
    spdlog::debug("Dictated text could not be injected: {}", e.what());
    out.how = Delivery::Failed;
  }
  // Only a full delivery into a window becomes the text that the next one may join. After a copy
  // or a cut the earlier record stays.
  if (out.how == Delivery::Delivered) {
    std::lock_guard lock(state.dictation->mutex);
    state.dictation->last_delivery = LastDelivery{now->id, at, ends_sentence(text)};
  }
  return out;
}

// Includes the dictation being delivered right now, because DeliveryOrder moves on only after its
// delivery has returned.
std::uint64_t waiting_count(AppState& state) { return state.dictation ? state.dictation->order.waiting() : 0; }

// Forgets a kept dictation in its three places: the files, the runtime list and the remembered
// window. It takes the runtime lock and then the dictation mutex, one after the other, so the
// caller must hold neither.
void remove_kept(AppState& state, const std::optional<std::string>& kept_id) {
  if (!kept_id) return;
  forget_kept_dictation(state.data_dir, *kept_id);
  state.runtime_state.with([&](RuntimeState& rs) {
    std::erase_if(rs.kept_dictations, [&](const app_core::KeptDictation& k) { return k.id == *kept_id; });
  });
  if (state.dictation) {
    std::lock_guard lock(state.dictation->mutex);
    state.dictation->kept_targets.erase(*kept_id);
  }
}

// Keeps a first try's audio before it goes to the cloud, so that neither a failure nor the end of the
// program loses it. None when it cannot be kept (it is sent all the same).
std::optional<std::string> keep_audio(AppState& state, const DictationRequestInput& in) {
  // Audio of exactly kKeptDictationMaxBytes is still kept.
  if (in.test || in.wav.size() > kKeptDictationMaxBytes) return std::nullopt;
  app_core::KeptDictation entry;
  entry.id = ids::new_dictation_id();
  entry.created_at = rfc3339_utc_now();
  entry.audio_seconds = wav_seconds(in.wav.size());
  entry.context_hint = in.context_hint;
  try {
    // The disk comes first: an entry appears in the runtime list only once its audio is written,
    // and a failed write leaves the list untouched.
    write_kept_dictation(state.data_dir, entry, in.wav);
  } catch (const std::exception& e) {
    spdlog::warn("The dictation's audio could not be kept for a retry: {}", e.what());
    return std::nullopt;
  }
  // While this is set, retry_kept_dictation skips the entry and discard_kept_dictation refuses it,
  // so the audio is neither sent twice nor dropped under its own request.
  entry.sending = true;
  std::vector<std::string> dropped;
  state.runtime_state.with([&](RuntimeState& rs) {
    rs.kept_dictations.insert(rs.kept_dictations.begin(), entry);
    // The ids past the limit are collected before the resize cuts them off; their files and
    // remembered windows are removed below, outside this lock.
    dropped = kept_past_limit(rs.kept_dictations);
    if (rs.kept_dictations.size() > kKeptDictationLimit) rs.kept_dictations.resize(kKeptDictationLimit);
  });
  for (const std::string& id : dropped) forget_kept_dictation(state.data_dir, id);
  if (state.dictation) {
    std::lock_guard lock(state.dictation->mutex);
    state.dictation->kept_targets[entry.id] = in.target_window;
    for (const std::string& id : dropped) state.dictation->kept_targets.erase(id);
  }
  return entry.id;
}

// Without a reason the earlier one stays. The file is rewritten only when there is a new reason,
// since the sending mark is not stored in it, and that write happens after the lock is released.
void mark_sending(AppState& state, const std::string& kept_id, bool sending, std::optional<std::string> reason) {
  std::optional<app_core::KeptDictation> changed;
  state.runtime_state.with([&](RuntimeState& rs) {
    for (auto& k : rs.kept_dictations) {
      if (k.id != kept_id) continue;
      k.sending = sending;
      if (reason) k.reason = reason;
      changed = k;
    }
  });
  if (changed && reason) update_kept_dictation(state.data_dir, *changed);
}

// After a result's time on the pill: hidden, or back to "Transcribing..." while later dictations still
// wait for their replies.
void schedule_pill_settle(const AppStatePtr& state, std::chrono::milliseconds delay);

// Runs in the dictation's turn (delivery order), on a blocking-pool thread.
void deliver_in_turn(const AppStatePtr& state, const DictationRequestInput& in,
                     const std::shared_ptr<DictationServices::Waiting>& waiting,
                     const std::optional<DictationResponse>& response, const std::optional<std::string>& failure) {
  if (state->dictation) {
    bool cancelled = false;
    {
      std::lock_guard lock(state->dictation->mutex);
      // Leaving the waiting list and reading the mark are one step under the mutex. A cancel
      // either came before and is seen here, or comes later, no longer finds this dictation, and
      // the delivery goes on.
      std::erase(state->dictation->waiting, waiting);
      cancelled = waiting->cancelled;
    }
    if (cancelled) {
      // Dropped by the user; audio kept after the cancel came goes now.
      remove_kept(*state, waiting->kept_id);
      return;
    }
  }
  const std::optional<std::string>& kept_id = waiting->kept_id;
  // run_dictation_request sets either the failure or the response. Past this branch there is a
  // response to dereference.
  if (failure) {
    // The entry is released before the pill offers a retry, because a retry passes over entries
    // still marked as sending.
    if (kept_id) mark_sending(*state, *kept_id, false, *failure);
    app_core::set_status_about(*state, "dictation", "Dictation error: " + *failure, true);
    const bool can_retry = kept_id.has_value();
    const bool shown = state->runtime_state.with([&](RuntimeState& rs) {
      // show_failure_on_pill clears can_retry, so the flag is set after it, within the same locked
      // step.
      if (!show_failure_on_pill(rs, *failure)) return false;
      rs.pill.can_retry = can_retry;
      return true;
    });
    app_core::publish_state(*state);
    if (shown) schedule_pill_settle(state, kFailedHide);
    return;
  }

  // The cloud answered: an earlier dictation's failure no longer holds.
  state->runtime_state.with([](RuntimeState& rs) { app_core::clear_status_about(rs, "dictation"); });

  const std::string text(text::trim(response->text));
  // Nothing but whitespace came back: there is nothing to deliver or to put in the history, but
  // the cloud did answer, so the kept audio goes as well.
  if (text.empty()) {
    remove_kept(*state, kept_id);
    // This dictation still counts itself until its turn ends. A count of 1 means nobody follows
    // and the pill can go; with 2, a later one still waits and the pill stays.
    const bool more = waiting_count(*state) > 1;
    state->runtime_state.with([more](RuntimeState& rs) {
      if (!rs.pill.capturing && !more) rs.pill.visible = false;
    });
    app_core::publish_state(*state);
    return;
  }

  const bool capturing_now = state->runtime_state.with([](const RuntimeState& rs) { return rs.pill.capturing; });
  if (!capturing_now) app_core::post_window_command(app_core::PlacePill{false, 356, 60});

  const Delivered delivered = deliver(*state, text, in);
  const Delivery delivery = delivered.how;
  const bool pasted = delivery == Delivery::Delivered;

  app_core::DictationHistoryEntry entry;
  entry.id = ids::new_dictation_id();
  // The trimmed text, without the joining space that delivered.text may carry.
  entry.text = text;
  entry.duration_seconds = response->duration_seconds;
  entry.context_hint = in.context_hint;
  // A test names its own target and a pasted text the window's application. Copied and cut texts
  // are filed under the clipboard, and a failed delivery leaves the target unset here.
  if (in.test) {
    entry.target_app = in.target_app;
  } else if (pasted && in.target_window) {
    entry.target_app = in.target_window->app;
  } else if (delivery != Delivery::Failed) {
    entry.target_app = std::string(kClipboardTarget);
  }
  entry.created_at = rfc3339_utc_now();
  bool pill_shown = false;
  state->runtime_state.with([&](RuntimeState& rs) {
    rs.dictation_history.insert(rs.dictation_history.begin(), std::move(entry));
    if (rs.dictation_history.size() > app_core::kDictationHistoryLimit)
      rs.dictation_history.resize(app_core::kDictationHistoryLimit);
    // Saved under the lock, so the file holds the list exactly as it was just changed. A failed
    // write is only logged: the entry stays in memory and the delivery goes on.
    try {
      app_core::save_dictation_history(state->data_dir, rs.dictation_history);
    } catch (const std::exception& e) {
      spdlog::debug("Dictation history not saved: {}", e.what());
    }
    // A capture running now keeps its pill; this older result only goes to the history and the event.
    if (delivery == Delivery::Failed) {
      pill_shown = show_failure_on_pill(rs, kUndeliveredReason);
      return;
    }
    if (rs.pill.capturing) return;
    rs.pill.visible = true;
    rs.pill.capturing = false;
    rs.pill.latched = false;
    rs.pill.kind = "done";
    // A cut text gets the copied label too, as the whole of it is on the clipboard.
    rs.pill.label = pasted ? pasted_label(response->duration_seconds) : std::string(kCopiedLabel);
    rs.pill.show_enable_paste = false;
    rs.pill.can_retry = false;
    pill_shown = true;
  });
  // The text has reached the user and the history holds it: only now does its audio go.
  remove_kept(*state, kept_id);
  if (delivery == Delivery::Cut) {
    // Only a beginning reached the window: the pill points at the clipboard, and this says why.
    app_core::set_shared_status_text(*state,
                                     "Typing stopped before the end of the text: the keyboard changed while it "
                                     "was typed. The whole text is on the clipboard (Ctrl+V to paste).",
                                     true);
  }

  // Sent after each non-empty result, even an undelivered one; "pasted" tells the listener whether
  // the text reached its window. A test counts as pasted and is told apart by "sandboxOnly".
  try {
    Json event = Json::object();
    event["text"] = text;
    event["sandboxOnly"] = in.test;
    event["pasted"] = pasted;
    if (state->ui_events) state->ui_events->send(UiEvent{"dictation", dump_compact(event)});
  } catch (const std::exception& e) {
    spdlog::debug("Dictation event not sent: {}", e.what());
  }
  if (delivery == Delivery::Failed) {
    // Neither typed nor on the clipboard: say so rather than pointing the user at an empty clipboard.
    // The text is kept in the history.
    app_core::set_shared_status_text(
        *state, "Dictation could not be delivered: the clipboard could not be written. The text is in your history.",
        true);
  }
  app_core::publish_state(*state);
  // Arming a settle bumps the pill generation and so voids the timer of whatever the pill shows
  // now. That is right only when this result is what it shows.
  if (!pill_shown) return;
  if (delivery == Delivery::Failed) {
    schedule_pill_settle(state, kFailedHide);
  } else {
    schedule_pill_settle(state, pasted ? kPastedHide : kCopiedHide);
  }
}

// Takes one dictation from request to delivery: the cloud call on the runtime, a move to the
// blocking pool, then the handover to DeliveryOrder. A failed call is carried along as text
// instead of ending the coroutine, because a turn that never reaches finish() would hold back all
// the later ones.
asio::awaitable<void> run_dictation_request(AppStatePtr state, DictationRequestInput in,
                                            std::uint64_t turn,
                                            std::shared_ptr<DictationServices::Waiting> waiting) {
  // The audio is kept on the blocking pool while the request goes out: a slow disk does not hold up the
  // dictation, and the reply is delivered only once the keeping is done (it knows then what to remove).
  auto kept = std::make_shared<std::promise<void>>();
  std::shared_future<void> kept_done = kept->get_future().share();
  // The audio is copied because the request reads `in` at the same time. A test's audio is never
  // kept, so an empty vector stands in for it.
  asio::post(state->runtime->blocking_pool(), [state, in_copy = in.test ? std::vector<std::uint8_t>{} : in.wav,
                                               hint = in.context_hint, test = in.test, target = in.target_window,
                                               waiting, kept] {
    try {
      // An id already set here means a retry: its audio is in the folder, so it is only marked as
      // sending and keeps its old reason.
      if (waiting->kept_id) {
        mark_sending(*state, *waiting->kept_id, true, std::nullopt);
      } else if (!test) {
        DictationRequestInput keep;
        keep.wav = std::move(in_copy);
        keep.context_hint = hint;
        keep.target_window = target;
        if (auto id = keep_audio(*state, keep)) {
          if (state->dictation) {
            // cancel_waiting_dictations reads the id under the same mutex. It either finds the id
            // and removes the audio itself, or has already set the mark, and then deliver_in_turn
            // removes what was kept afterwards.
            std::lock_guard lock(state->dictation->mutex);
            waiting->kept_id = id;
          }
        }
      }
      app_core::publish_state(*state);
    } catch (const std::exception& e) {
      spdlog::warn("The dictation's audio could not be kept: {}", e.what());
    }
    // Outside the try block, so a failed keeping releases the waiter too. The coroutine holds the
    // promise as well, so without this call its wait would not end.
    kept->set_value();
  });

  std::optional<DictationResponse> response;
  std::optional<std::string> failure;
  try {
    response = co_await call_dictation(state, in);
  } catch (const std::exception& e) {
    failure = summarize_error_body(outer_message(e));
  }

  // Typing, the clipboard and the history file block: they run on the blocking pool.
  co_await asio::post(state->runtime->blocking_pool(), asio::use_awaitable);
  // Waits only after the move to the blocking pool: this blocks the thread, and a runtime worker
  // must not stand still for the disk.
  kept_done.wait();
  if (!state->dictation) {
    deliver_in_turn(state, in, waiting, response, failure);
    co_return;
  }
  // May return before this dictation is delivered. If an earlier turn is still open, the delivery
  // is stored and later runs on the thread that finishes that turn.
  state->dictation->order.finish(turn, [state, in = std::move(in), waiting, response, failure] {
    deliver_in_turn(state, in, waiting, response, failure);
  });
}

// Holds no owning handle: a timer still pending when the runtime goes away is simply dropped with it.
asio::awaitable<void> run_after_delay(asio::any_io_executor executor, std::chrono::milliseconds delay,
                                      std::function<void()> fn) {
  // The executor and fn are parameters by value and live in the coroutine's frame: the task is
  // spawned detached and outlasts its caller.
  asio::steady_timer timer(executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  fn();
}

}  // namespace

// fmt formats without the C library's locale: a desktop whose language writes decimal commas must not
// change the label.
std::string pasted_label(double seconds) { return fmt::format("Pasted ({:.1f}s)", seconds); }

// Shows a failure without offering a retry: show_failure_on_pill clears the flag and nothing here
// sets it again. The pill is then simply hidden, without the look at waiting dictations that
// schedule_pill_settle takes.
void show_dictation_failure(const AppStatePtr& state, std::string_view reason) {
  const bool shown = state->runtime_state.with([reason](RuntimeState& rs) { return show_failure_on_pill(rs, reason); });
  app_core::publish_state(*state);
  if (shown) schedule_pill_hide(state, kFailedHide);
}

void spawn_dictation_request(const AppStatePtr& state, DictationRequestInput input) {
  auto waiting = std::make_shared<DictationServices::Waiting>();
  // Set from the start for a retry; for a first try it stays empty until keep_audio has written
  // the audio.
  waiting->kept_id = input.kept_id;
  std::uint64_t turn = 0;
  if (state->dictation) {
    // The place in line is taken now, in commit order, whatever order the replies come back in.
    turn = state->dictation->order.enter();
    waiting->turn = turn;
    // Listed before the task is spawned, so a cancel that follows at once already finds it.
    std::lock_guard lock(state->dictation->mutex);
    state->dictation->waiting.push_back(waiting);
  }
  asio::co_spawn(state->runtime->executor(), run_dictation_request(state, std::move(input), turn, waiting),
                 asio::detached);
}

// Does not abort the requests. Each waiting dictation is only marked; its reply still comes in and
// deliver_in_turn drops it in its turn, which keeps the order moving for those after it.
bool cancel_waiting_dictations(const AppStatePtr& state) {
  if (!state->dictation) return false;
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(state->dictation->mutex);
    for (const auto& w : state->dictation->waiting) {
      // A cancelled dictation stays listed until its turn, so a second cancel can meet it again
      // and must not count it twice.
      if (w->cancelled) continue;
      w->cancelled = true;
      if (w->kept_id) dropped.push_back(*w->kept_id);
    }
  }
  // After the mutex is released, because remove_kept locks it again.
  for (const std::string& id : dropped) remove_kept(*state, id);
  // The dropped list names only dictations whose audio was already kept. One without kept audio is
  // recognised by the pill still saying that it transcribes.
  return !dropped.empty() || state->runtime_state.with([](const RuntimeState& rs) { return rs.pill.kind == "transcribing"; });
}

// Without an id it takes the first entry not being sent, which is the newest since the list is
// newest first: with A sending, then B and C, it picks B. With the id of an entry being sent it
// finds nothing and returns false.
bool retry_kept_dictation(const AppStatePtr& state, std::optional<std::string> id) {
  std::optional<app_core::KeptDictation> kept = state->runtime_state.with([&](const RuntimeState& rs) {
    std::optional<app_core::KeptDictation> found;
    for (const auto& k : rs.kept_dictations) {
      if (k.sending) continue;
      if (!id || k.id == *id) {
        found = k;
        break;
      }
    }
    return found;
  });
  if (!kept) return false;
  std::optional<std::vector<std::uint8_t>> wav = read_kept_audio(state->data_dir, kept->id);
  // An entry whose audio cannot be read can never be retried, so it leaves the list instead of
  // being offered again.
  if (!wav) {
    remove_kept(*state, kept->id);
    app_core::publish_state(*state);
    return false;
  }
  DictationRequestInput input;
  // The settings of now, not those of the first try: language, style and account may have changed
  // since. Only the context hint comes from the entry.
  input.config = state->config.copy();
  input.wav = std::move(*wav);
  input.context_hint = kept->context_hint;
  input.kept_id = kept->id;
  if (state->dictation) {
    std::lock_guard lock(state->dictation->mutex);
    // The window is remembered in memory only and is not part of the entry's file. A dictation
    // loaded from disk therefore has none, and deliver() turns to the clipboard.
    if (auto it = state->dictation->kept_targets.find(kept->id); it != state->dictation->kept_targets.end())
      input.target_window = it->second;
  }
  state->runtime_state.with([](RuntimeState& rs) {
    if (rs.pill.capturing) return;
    // Voids the timer still pending for the failure message, which would otherwise hide the new
    // "transcribing" pill. During a capture the pill is left alone, but the retry goes out all the
    // same.
    ++rs.pill_generation;
    rs.pill = app_core::PillViewState{};
    rs.pill.visible = true;
    rs.pill.kind = "transcribing";
    rs.pill.label = std::string(kTranscribingLabel);
  });
  spawn_dictation_request(state, std::move(input));
  app_core::publish_state(*state);
  return true;
}

bool discard_kept_dictation(const AppStatePtr& state, std::string_view id) {
  const bool known = state->runtime_state.with([&](const RuntimeState& rs) {
    return std::any_of(rs.kept_dictations.begin(), rs.kept_dictations.end(),
                       [&](const app_core::KeptDictation& k) { return k.id == id && !k.sending; });
  });
  // An entry being sent is refused as well: its own delivery decides whether it is removed or
  // released.
  if (!known) return false;
  remove_kept(*state, std::string(id));
  state->runtime_state.with([](RuntimeState& rs) {
    // Only a failure that offers a retry is taken down; a result, a plain failure or a running
    // capture stays.
    if (rs.pill.kind == "error" && rs.pill.can_retry && !rs.pill.capturing) rs.pill.visible = false;
  });
  app_core::publish_state(*state);
  return true;
}

void load_kept_dictations_into(AppState& state) {
  std::vector<app_core::KeptDictation> kept = load_kept_dictations(state.data_dir);
  if (kept.empty()) return;
  // Replaces the whole list, so this must run before a dictation adds an entry of its own. The
  // files are read before the lock is taken.
  state.runtime_state.with([&](RuntimeState& rs) { rs.kept_dictations = std::move(kept); });
}

namespace {

void schedule_pill_settle(const AppStatePtr& state, std::chrono::milliseconds delay) {
  if (!state->runtime) return;
  const asio::any_io_executor executor = state->runtime->executor();
  std::weak_ptr<AppState> weak = state;
  // Taken under the lock in the same step that voids older timers. If this one is armed with 5 and
  // a retry then bumps the number to 6, the check below finds 6 and leaves the pill alone.
  const std::uint64_t generation = state->runtime_state.with([](RuntimeState& rs) { return ++rs.pill_generation; });
  auto settle = [weak, generation] {
    auto alive = weak.lock();
    if (!alive) return;
    // Runs from a timer and not within the turn that armed it, so here a single waiting dictation
    // is enough, unlike the check in deliver_in_turn.
    const bool more = waiting_count(*alive) > 0;
    const bool changed = alive->runtime_state.with([&](RuntimeState& rs) {
      if (rs.pill_generation != generation || rs.pill.capturing || !rs.pill.visible) return false;
      if (more) {
        // A fresh view state also clears the old label and the retry flag. No new timer is armed:
        // this message stays until something else changes the pill.
        rs.pill = app_core::PillViewState{};
        rs.pill.visible = true;
        rs.pill.kind = "transcribing";
        rs.pill.label = std::string(kTranscribingLabel);
      } else {
        rs.pill.visible = false;
      }
      return true;
    });
    if (changed) app_core::publish_state(*alive);
  };
  asio::co_spawn(executor, run_after_delay(executor, delay, std::move(settle)), asio::detached);
}

}  // namespace

void schedule_pill_hide(const AppStatePtr& state, std::chrono::milliseconds delay) {
  if (!state->runtime) return;
  const asio::any_io_executor executor = state->runtime->executor();
  std::weak_ptr<AppState> weak = state;
  RunAfter run_after = [executor, weak](std::chrono::milliseconds d, std::function<void()> fn) {
    // The hide itself touches the state only while it still exists.
    auto guarded = [weak, fn = std::move(fn)] {
      // schedule_pill_hide_with holds the runtime state by reference; `alive` keeps its owner
      // until fn has returned.
      if (auto alive = weak.lock()) fn();
    };
    asio::co_spawn(executor, run_after_delay(executor, d, std::move(guarded)), asio::detached);
  };
  schedule_pill_hide_with(state->runtime_state, delay, run_after, [weak] {
    if (auto alive = weak.lock()) app_core::publish_state(*alive);
  });
}

}  // namespace tovren::dictation_flow

// The delivery order, the kept audio and the joining space (delivery.h).
namespace tovren::dictation_flow {

namespace fs = std::filesystem;
using app_core::KeptDictation;

// Places follow the order of the calls. Each one must be handed to finish() later, or those behind
// it are never delivered.
std::uint64_t DeliveryOrder::enter() {
  std::lock_guard lock(mutex_);
  return next_place_++;
}

// Stores a delivery and runs every one whose turn has come, on the calling thread. Say turn 4 is
// next and 5 finishes first: 5 is stored, the search for 4 finds nothing and the call returns.
// When 4 finishes, its thread delivers 4 and then 5.
void DeliveryOrder::finish(std::uint64_t turn, std::function<void()> deliver) {
  std::unique_lock lock(mutex_);
  ready_[turn] = std::move(deliver);
  // Another thread is already delivering. It searches ready_ again under the lock after each
  // delivery, so it picks this one up in its turn, and two texts are never typed at once.
  if (running_) return;
  running_ = true;
  for (auto it = ready_.find(next_turn_); it != ready_.end(); it = ready_.find(next_turn_)) {
    std::function<void()> fn = std::move(it->second);
    ready_.erase(it);
    // Deliveries run unlocked because they are slow and call back into waiting(), which takes the
    // same mutex. The function is moved out and its entry erased first, since other threads may
    // change ready_ meanwhile.
    lock.unlock();
    try {
      if (fn) fn();
    } catch (const std::exception& e) {
      spdlog::warn("A dictation's delivery failed: {}", e.what());
    }
    lock.lock();
    ++next_turn_;
  }
  running_ = false;
}

// Places given out minus turns done. With 8 as the next place and turn 5 being delivered it
// returns 3: turns 5, 6 and 7.
std::uint64_t DeliveryOrder::waiting() {
  std::lock_guard lock(mutex_);
  return next_place_ - next_turn_;
}

namespace {

fs::path kept_folder(const fs::path& data_dir) { return data_dir / std::string(kKeptDictationFolder); }

// Only our own ids name files: an id from a request never reaches outside the folder.
bool valid_kept_id(std::string_view id) {
  // "dct_" and ten lowercase hex digits, 14 characters in all. Dots, slashes and capitals fail, so
  // no path can be built from an accepted id.
  if (id.size() != 14 || id.substr(0, 4) != "dct_") return false;
  return std::all_of(id.begin() + 4, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The sending mark is left out: it belongs to a request of the running program and means nothing
// after a restart.
std::string kept_entry_text(const KeptDictation& k) {
  Json j = Json::object();
  j["id"] = k.id;
  j["createdAt"] = k.created_at;
  j["audioSeconds"] = k.audio_seconds;
  j["contextHint"] = k.context_hint;
  j["reason"] = k.reason ? Json(*k.reason) : Json(nullptr);
  return dump_compact(j);
}

KeptDictation kept_entry_from_text(const std::string& text) {
  using namespace json_read;
  const Json doc = parse_json_strict(text);
  const Json& o = require_object(doc, "kept dictation");
  KeptDictation k;
  k.id = req_string(o, "id");
  k.created_at = req_string(o, "createdAt");
  k.audio_seconds = req_number(o, "audioSeconds");
  k.context_hint = req_string(o, "contextHint");
  k.reason = opt_string(o, "reason");
  // This id later names the files to rewrite or remove, so it is checked on its way in from disk.
  if (!valid_kept_id(k.id)) throw JsonFormatError("kept dictation id is not a dictation id");
  return k;
}

}  // namespace

std::vector<KeptDictation> load_kept_dictations(const fs::path& data_dir) {
  std::vector<KeptDictation> out;
  const fs::path dir = kept_folder(data_dir);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  sweep_stale_temp_files(dir, [](std::string_view stem) { return valid_kept_id(stem); }, std::chrono::seconds(60));
  // The folder is listed in no fixed order, so audio and entries are collected first and matched
  // only after the loop.
  std::vector<std::string> wavs;
  for (const auto& item : fs::directory_iterator(dir, ec)) {
    const std::string name = item.path().filename().string();
    const std::string stem = item.path().stem().string();
    if (!valid_kept_id(stem)) continue;
    if (item.path().extension() == ".wav") {
      wavs.push_back(stem);
      continue;
    }
    if (item.path().extension() != ".json") continue;
    try {
      KeptDictation k = kept_entry_from_text(read_file(item.path()));
      // A file holding another entry's id would make later updates and removals act on that other
      // entry's files.
      if (k.id != stem) throw JsonFormatError("kept dictation id is not its file's");
      out.push_back(std::move(k));
    } catch (const std::exception& e) {
      spdlog::warn("A kept dictation could not be read ({}): {}", name, e.what());
    }
  }
  // Audio is written before its entry and removed after it: audio alone is a write that did not finish,
  // an entry alone has lost what it stands for.
  for (const std::string& id : wavs) {
    if (std::none_of(out.begin(), out.end(), [&](const KeptDictation& k) { return k.id == id; }))
      fs::remove(dir / (id + ".wav"), ec);
  }
  std::erase_if(out, [&](const KeptDictation& k) {
    if (std::find(wavs.begin(), wavs.end(), k.id) != wavs.end()) return false;
    fs::remove(dir / (k.id + ".json"), ec);
    return true;
  });
  // Newest first, the order in which keep_audio inserts and which kept_past_limit expects. The UTC
  // timestamps share one form, so comparing them as text compares the times.
  std::sort(out.begin(), out.end(),
            [](const KeptDictation& a, const KeptDictation& b) { return a.created_at > b.created_at; });
  for (const std::string& id : kept_past_limit(out)) forget_kept_dictation(data_dir, id);
  if (out.size() > kKeptDictationLimit) out.resize(kKeptDictationLimit);
  return out;
}

void write_kept_dictation(const fs::path& data_dir, const KeptDictation& entry, const std::vector<std::uint8_t>& wav) {
  if (!valid_kept_id(entry.id)) throw Error("Not a dictation id: " + entry.id);
  const fs::path dir = kept_folder(data_dir);
  create_private_dirs(dir);
  try {
    atomic_write_file(dir / (entry.id + ".wav"), entry.id,
                      std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
    atomic_write_file(dir / (entry.id + ".json"), entry.id, kept_entry_text(entry));
  } catch (...) {
    // Whichever write failed, both files go, so no half pair stays behind. The rethrown error
    // tells keep_audio to send the dictation without a kept copy.
    forget_kept_dictation(data_dir, entry.id);
    throw;
  }
}

void update_kept_dictation(const fs::path& data_dir, const KeptDictation& entry) {
  if (!valid_kept_id(entry.id)) return;
  const fs::path dir = kept_folder(data_dir);
  std::error_code ec;
  // No audio means the dictation was removed in the meantime; writing its entry now would bring
  // back half of it.
  if (!fs::exists(dir / (entry.id + ".wav"), ec)) return;
  try {
    atomic_write_file(dir / (entry.id + ".json"), entry.id, kept_entry_text(entry));
  } catch (const std::exception& e) {
    spdlog::debug("Kept dictation not updated: {}", e.what());
  }
}

std::optional<std::vector<std::uint8_t>> read_kept_audio(const fs::path& data_dir, std::string_view id) {
  if (!valid_kept_id(id)) return std::nullopt;
  try {
    const std::string bytes = read_file(kept_folder(data_dir) / (std::string(id) + ".wav"));
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void forget_kept_dictation(const fs::path& data_dir, std::string_view id) {
  if (!valid_kept_id(id)) return;
  const fs::path dir = kept_folder(data_dir);
  std::error_code ec;
  // A missing file is no error here, so calling this again, or after a write that failed halfway,
  // does no harm.
  fs::remove(dir / (std::string(id) + ".json"), ec);
  fs::remove(dir / (std::string(id) + ".wav"), ec);
  sync_dir(dir);
}

// Relies on the newest-first order: with a limit of 3 and five entries it would return the ids at
// positions 3 and 4, the two oldest. At or below the limit it returns nothing.
std::vector<std::string> kept_past_limit(const std::vector<KeptDictation>& newest_first) {
  std::vector<std::string> out;
  for (std::size_t i = kKeptDictationLimit; i < newest_first.size(); ++i) out.push_back(newest_first[i].id);
  return out;
}

// 96044 bytes give (96044 - 44) / 32000 = 3.0 seconds. The size is unsigned, so without the check
// anything under 44 bytes would wrap round to a huge length.
double wav_seconds(std::size_t bytes) { return bytes > 44 ? static_cast<double>(bytes - 44) / 32000.0 : 0.0; }

bool ends_sentence(std::string_view text) {
  const std::string_view t = text::trim(text);
  std::size_t end = t.size();
  // Closing quotes and brackets after the mark: "He said so." ends a sentence too.
  auto strip = [&](std::string_view tail) {
    if (end >= tail.size() && t.substr(end - tail.size(), tail.size()) == tail) {
      end -= tail.size();
      return true;
    }
    return false;
  };
  // Each match shortens the text by one mark, so the loop ends when none is left. For a text
  // ending in .") it strips the bracket, then the quote, and the full stop decides.
  while (strip("\"") || strip("'") || strip(")") || strip("\xE2\x80\x9D") || strip("\xE2\x80\x99")) {
  }
  // The last mark is the ellipsis character in UTF-8. A comma is not in the list, so a text ending
  // in one does not end a sentence, and neither does an empty text.
  for (std::string_view mark : {".", "!", "?", ":", ";", "\xE2\x80\xA6"})
    if (end >= mark.size() && t.substr(end - mark.size(), mark.size()) == mark) return true;
  return false;
}

std::string join_after(const std::optional<LastDelivery>& last, std::uint64_t window,
                       std::chrono::steady_clock::time_point now, const std::string& text) {
  // A space is considered only after a finished sentence in the same window. A gap of exactly
  // kJoinWindow still joins.
  if (!last || !last->ended_sentence || last->window != window || now - last->at > kJoinWindow) return text;
  // Must come before front(), which is undefined on an empty string.
  if (text.empty()) return text;
  // Unsigned, so that the bytes of non-ASCII letters lie above 0x7F instead of being negative.
  // Such a letter then skips the punctuation test and gets its space.
  const unsigned char first = static_cast<unsigned char>(text.front());
  if (first == ' ' || first == '\t' || first == '\n' || first == '\r') return text;
  // Punctuation that belongs to the end of the text before stays glued to it.
  if (first < 0x80 && !std::isalnum(first) && first != '"' && first != '(' && first != '\'') return text;
  // After "Done." the text "Next one" becomes " Next one", while ", and more" was already returned
  // unchanged above.
  return " " + text;
}

}  // namespace tovren::dictation_flow
