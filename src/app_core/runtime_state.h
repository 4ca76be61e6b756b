#pragma once
// The part of the shared state the user interface shows besides the configuration.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_core/history.h"
#include "app_core/sign_in_waits.h"
#include "app_core/views.h"
#include "audio_engine/spool_meta.h"
#include "base/json.h"

namespace tovren {
template <class T>
class Watch;
class AbortHandle;
}

namespace tovren::app_core {

using MonoTime = std::chrono::steady_clock::time_point;

// The cached cloud workspace (the last bootstrap reply).
struct WorkspaceBootstrap {
  std::vector<Json> orgs;
  std::vector<Json> transcripts;
  std::vector<Json> glossary;
  std::vector<Json> voiceprints;
  std::optional<std::string> active_org_id;
  Json user;  // null until a bootstrap stored one
  bool email_magic_code_available = false;
};

// Category of the application that has the focus.
enum class FocusedAppCategory { General = 0, Code = 1, Email = 2, Chat = 3, Document = 4 };
std::string_view context_hint(FocusedAppCategory c);

// Whose a recording is and where it belongs, as its record keeps them (SpoolSessionMeta::account and
// org_id): the owner mark (none: made signed out, whoever signs in takes it) and the workspace (none: not
// fixed yet, the one active when it goes up takes it).
struct RecordingOwner {
  std::optional<std::string> account;
  std::optional<std::string> org_id;
};

// The recording meeting. Members owned by the live-transcription work are added with it.
struct ActiveMeeting {
  audio_engine::SpoolSessionMeta meta;
  std::string app_name;
  std::string signature_key;
  bool voice_note = false;
  bool activity_seen = false;
  std::uint32_t quiet_ticks = 0;
  std::optional<MonoTime> last_cloud_attempt;
  // The start of the meeting's cloud meeting is still waiting for its reply: nothing else creates one
  // meanwhile (a slow reply would otherwise leave two cloud meetings for one recording).
  bool live_start_pending = false;
  std::uint64_t sent_offset = 0;
  // How far the cloud is known to hold the meeting's audio: raised by an append that succeeded (or that
  // skipped silence) and by the live socket's pongs, never lowered. A socket that dies winds sent_offset
  // back to what it saw confirmed, but never below this: those bytes would reach the cloud twice.
  std::uint64_t delivered_offset = 0;
  std::uint64_t chunk_index = 0;
  std::optional<std::string> live_socket_session;
  // The live socket's stop signal: send(true) starts its stop sequence.
  std::shared_ptr<Watch<bool>> live_stop;
  // The newest refetch of the cloud transcript, which runs apart from the live socket: only the reply to
  // this ticket is applied, and a newer request aborts the older one still waiting.
  std::uint64_t refetch_ticket = 0;
  std::shared_ptr<AbortHandle> refetch_task;
  // The account generation whose cloud work may create, stream to and show this meeting's cloud side:
  // the one it started under, or, for a meeting started signed out, the first account that gives it a
  // cloud meeting. None before that and once detached.
  std::optional<std::uint64_t> cloud_generation;
  // The account it was recorded under left (signed out, another signed in, the server changed): the
  // recording goes on locally, and nothing of it goes to the cloud until it is uploaded.
  bool detached = false;
  // Whose recording it is, as its metadata record keeps it (see SpoolSessionMeta::account); set here too
  // when that account's e-mail became known only during the meeting, and merged into the record at the end.
  std::optional<std::string> account;
  // The cloud id its record keeps for that account once detached: never shown, and never named by the
  // work of another account.
  std::optional<std::string> owner_cloud_id;
};

// What the pages are told of the recording meeting's live transcript: "live" once its cloud meeting
// exists; "starting" while the start of it waits for the cloud; else "unavailable" (the cloud did not
// start one, nobody is signed in to ask, or the account it was started for left): the meeting records on
// and its transcript comes with the upload after it, or from a later start that succeeds.
std::string_view live_session_state(const ActiveMeeting& meeting, bool signed_in);

struct DoneNotice {
  std::string title;
  std::string subtitle;
  std::optional<std::string> transcript_id;
};

// Why the last load of the workspace failed, and for which account generation: the pages say so instead
// of showing an empty account while the bootstrap tries again.
struct WorkspaceLoadFailure {
  std::string error;
  std::uint64_t generation = 0;
};

struct RuntimeState {
  WorkspaceBootstrap workspace;
  std::optional<WorkspaceLoadFailure> workspace_load_failure;
  bool email_magic_code_available = true;
  std::vector<DictationHistoryEntry> dictation_history;
  // Dictations not delivered yet whose audio is kept for a Retry, newest first.
  std::vector<KeptDictation> kept_dictations;
  std::vector<audio_engine::SpoolSessionMeta> pending_spool;
  // The cloud meetings this run's uploads made of recordings, and those an uploaded recording's record
  // still owes something, by cloud id, with whose each is: a request naming one later still goes to its
  // owner's workspace.
  std::map<std::string, RecordingOwner, std::less<>> uploaded_meetings;
  // The meeting (spool) upload's progress.
  UploadProgressView upload_progress;
  // The audio-file import's, kept apart from the meeting upload's: either may end while the other goes on.
  // The pages show the one that reported last (shown_upload_progress).
  UploadProgressView import_progress;
  bool import_reported_last = false;
  PillViewState pill;
  std::uint64_t pill_generation = 0;
  std::optional<StatusBannerMsg> status_banner;
  std::optional<DetectedCall> detected_call;
  std::optional<ActiveMeeting> active_meeting;
  std::optional<MonoTime> meeting_started_at;
  std::optional<MonoTime> pause_started_at;
  std::uint64_t paused_total_secs = 0;
  std::optional<Json> live_transcript;
  std::optional<DoneNotice> done_notice;
  std::optional<std::string> current_upload_id;
  bool banner_compact = false;
  bool recording_banner_dismissed = false;
  bool upload_banner_dismissed = false;
  std::optional<std::string> last_foreground_app;
  FocusedAppCategory last_foreground_category = FocusedAppCategory::General;
  std::optional<MonoTime> meter_test_until;
  bool dictation_test = false;
  bool media_paused_by_dictation = false;
  // The browser sign-in and the sign-in link question that wait for an answer.
  SignInWaits sign_in_waits;
  // Abort handle of the running spool upload; the cancel-upload route aborts through it.
  std::shared_ptr<AbortHandle> upload_task;
};

// A workspace that loaded replaces the cached one whole, and ends what a failed load said. Every load
// that succeeds stores its result through here.
void store_loaded_workspace(RuntimeState& rs, WorkspaceBootstrap loaded);

// The upload progress the banner and the pages show: of the meeting upload and the import, the one that
// reported last while it runs.
const UploadProgressView& shown_upload_progress(const RuntimeState& rs);

}  // namespace tovren::app_core
