#pragma once
// The one record every task, thread and route handler shares. Built once by the program's assembly
// (program::app_state_new), which also fills the members that belong to the floors above this one; lives
// until the process ends. Mutable data sits behind the named locks; they are never nested except runtime
// state then call detector.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app_core/config.h"
#include "app_core/runtime_state.h"
#include "audio_engine/spool_meta.h"
#include "base/event_bus.h"
#include "base/guarded.h"
#include "base/runtime.h"
#include "platform/platform.h"

namespace tovren {
class AsyncMutex;
}

namespace tovren::audio_engine {
class AudioEngine;
}

namespace tovren::api_client {
class HttpClients;
}

namespace tovren::dictation_flow {
struct DictationServices;
struct GestureState;
}

namespace tovren::meeting_flow {
struct CallDetector;
}

namespace tovren::app_core {

std::shared_ptr<AsyncMutex> make_live_lock();

struct AppState {
  std::filesystem::path data_dir;
  std::string ui_token;
  std::filesystem::path spool_dir;
  Guarded<std::uint16_t> server_port;
  Guarded<DesktopConfig> config;
  Guarded<RuntimeState> runtime_state;
  std::atomic<bool> capture_active{false};
  std::shared_ptr<EventBus> ui_events;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<platform::Platform> platform;
  std::shared_ptr<audio_engine::AudioEngine> audio_engine;
  std::shared_ptr<api_client::HttpClients> http_clients;
  std::shared_ptr<Guarded<dictation_flow::GestureState>> gesture;
  std::shared_ptr<dictation_flow::DictationServices> dictation;
  std::shared_ptr<Guarded<meeting_flow::CallDetector>> call_detector;  // after runtime_state when both are held
  // Held by the live socket's stop sequence and by the spool upload; the live supervisor only tries it.
  std::shared_ptr<AsyncMutex> live_lock = make_live_lock();
  // The workspace bootstrap retries a recording still waiting in the spool, but the upload belongs to the
  // meeting flow, a floor above the cloud client: the assembly hands it down here. Empty: nothing is retried.
  std::function<void(const std::shared_ptr<AppState>&, audio_engine::SpoolSessionMeta)> start_spool_upload;
  // The same way down for what uploaded recordings still owe their cloud meetings: sent again by it.
  std::function<void(const std::shared_ptr<AppState>&)> send_owed_to_cloud;
  // Which signed-in account and server the program is on: raised by every sign-out, server switch and
  // sign-in (new_account_generation), never lowered. Shared with the HTTPS client, which refuses, and
  // abandons in flight, the requests of work started under an older one.
  std::shared_ptr<std::atomic<std::uint64_t>> account_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
};

using AppStatePtr = std::shared_ptr<AppState>;

// The members this floor knows: the data and spool folders, the configuration, the runtime state with its
// history and pending recordings, the event bus, the token and the audio engine (whose device changes show
// in the status banner). Throws on a data folder or spool folder that cannot be created (the system error,
// no context). program::app_state_new adds the rest; only it should be called outside this folder's tests.
AppStatePtr app_state_core_new(const std::filesystem::path& data_dir, std::shared_ptr<Runtime> runtime,
                               std::shared_ptr<platform::Platform> platform);

// The signed-in account or the server changes. Called with the configuration lock held, `locked` being the
// stored configuration: copies taken from now on carry the new generation, and every piece of cloud work
// that started with an older copy sends nothing more and applies nothing.
void new_account_generation(AppState& state, DesktopConfig& locked);
// Whether cloud work that started with the configuration copy `started_with` still works for the account
// and server the program is on. Takes no lock, so it can be asked under the runtime-state lock.
bool same_account(const AppState& state, const DesktopConfig& started_with);
// Applies a cloud reply to the runtime state, in one lock hold with the account check, only while the work
// that asked for it still belongs to the account: a sign-out raises the generation before it clears the
// caches, so a late reply either lands before the clear or not at all. True when applied.
template <class F>
bool apply_for_account(AppState& state, const DesktopConfig& started_with, F&& apply) {
  return state.runtime_state.with([&](RuntimeState& rs) {
    if (!same_account(state, started_with)) return false;
    std::forward<F>(apply)(rs);
    return true;
  });
}

// Whose a recording made now is (its owner mark): the signed-in user's e-mail, trimmed and in lower case
// (while the e-mail is not known yet, a fingerprint of the sign-in's credential), then a blank and the
// origin of the server signed in to: the same e-mail on another server is another owner. None while
// signed out.
std::optional<std::string> account_mark(const DesktopConfig& config);
// The account part of an owner mark.
std::string owner_mark_account(std::string_view mark);
// Whether `mark` is the account signed in with `config` on the server in use there (a mark of none, a
// recording made signed out, fits whoever signs in; a mark written without a server fits any server).
bool owner_mark_fits(const std::optional<std::string>& mark, const DesktopConfig& config);
// Whether the program may upload this recording for the account signed in with `config` without being
// asked: owner_mark_fits of its mark.
bool recording_fits_account(const audio_engine::SpoolSessionMeta& meta, const DesktopConfig& config);

// A cloud reply named the signed-in user (`user`, the reply's user object): the e-mail and name it holds
// become the configuration's, while the account `started_with` was taken for is still the one signed
// in. Returns the owner mark before and after (none when nothing was taken). Takes the configuration lock.
struct AccountLearned {
  std::optional<std::string> before;
  std::optional<std::string> now;
};
std::optional<AccountLearned> learn_signed_in_user(AppState& state, const DesktopConfig& started_with,
                                                   const Json& user);
// Recordings marked with the sign-in's fingerprint become the account's they turned out to be: the active
// meeting, the pending list and the records on disk. Writes files (run it on the blocking pool).
void take_over_sign_in_recordings(AppState& state, const AccountLearned& learned);
// What the pending list says of a recording made under another account; it never names that account.
inline constexpr std::string_view kOtherAccountRecordingText =
    "Recorded under another account: sign in to it to upload, or Sync now to upload it here";

// The live transcript document of a recording before (or without) its cloud meeting.
Json local_live_transcript(const audio_engine::SpoolSessionMeta& meta);

// Call after the account generation was raised, with no lock held. The active meeting whose cloud side
// belonged to an older generation is detached: its cloud id and live document go from what is shown
// (the document becomes the local one, with the notes kept), its socket's stop signal and refetch are
// dropped, and no cloud work touches it again. The recording goes on locally; its record keeps the cloud
// id for its own account. `leaving` is the account that left, as account_mark gave it before the
// configuration forgot it: it becomes the recording's account when that was not known yet.
void detach_meeting_from_old_account(AppState& state, const std::optional<std::string>& leaving);
// Whether the active meeting is `session_id` and its cloud side belongs to the work that started with
// `started_with`, whose account is still the current one. Ask it under the runtime-state lock, in the
// same hold as the write it guards.
bool meeting_cloud_belongs(const AppState& state, const RuntimeState& rs, std::string_view session_id,
                           const DesktopConfig& started_with);

void upsert_json_by_id(std::vector<Json>& list, Json item);
bool match_json_id(const Json& element, std::string_view id);
// `while_signed_out`: the message asks the user to sign in, and is no longer shown once someone is.
void set_shared_status_text(AppState& state, std::string text, bool is_error, bool while_signed_out = false);
// A message that tells of a state of kind `about` (a failed dictation): it stands until a newer message, a
// dismissal, or clear_status_about when that state ends.
void set_status_about(AppState& state, std::string about, std::string text, bool is_error);
// Takes the standing message back when it tells of `about`; true when it did. Under the runtime-state lock.
bool clear_status_about(RuntimeState& rs, std::string_view about);

}  // namespace tovren::app_core
