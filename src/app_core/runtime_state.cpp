/*
 * Derives what the pages show from the runtime state and keeps the rules of the sign-in waits.
 * Each wait carries the account generation it began under, so a change of account makes it stale
 * without anyone having to clear it. A browser wait or a link question can be answered
 * successfully once, since success empties it.
 */
#include "app_core/runtime_state.h"

#include <utility>

#include "base/text.h"

namespace tovren::app_core {

std::string_view context_hint(FocusedAppCategory c) {
  switch (c) {
    case FocusedAppCategory::General:
      return "general";
    case FocusedAppCategory::Code:
      return "code";
    case FocusedAppCategory::Email:
      return "email";
    case FocusedAppCategory::Chat:
      return "chat";
    case FocusedAppCategory::Document:
      return "document";
  }
  // Reached only by a value outside the enumeration, such as a cast integer.
  return "general";
}

std::string_view live_session_state(const ActiveMeeting& meeting, bool signed_in) {
  // Tested first, so a meeting with a cloud id reads "live" whatever the other flags say. Without
  // one, a detached meeting is "unavailable" even while a start is pending.
  if (meeting.meta.remote_transcript_id) return "live";
  if (!signed_in || meeting.detached) return "unavailable";
  return meeting.live_start_pending ? "starting" : "unavailable";
}

void store_loaded_workspace(RuntimeState& rs, WorkspaceBootstrap loaded) {
  rs.workspace = std::move(loaded);
  rs.workspace_load_failure.reset();
}

const UploadProgressView& shown_upload_progress(const RuntimeState& rs) {
  // With both running, the last reporter wins; with only the import running, it is shown whatever
  // the flag says. When neither runs, the meeting upload's idle progress is returned.
  if (rs.import_progress.active && (rs.import_reported_last || !rs.upload_progress.active)) return rs.import_progress;
  return rs.upload_progress;
}

// ---- the sign-in waits ----

bool SignInWaits::browser_live(Time now, std::uint64_t generation) const {
  // The limit is exclusive: a wait exactly kBrowserLifetime old has ended.
  return browser_ && browser_->generation == generation && now - browser_->made < kBrowserLifetime;
}

void SignInWaits::start_browser(std::string nonce, Time now, std::uint64_t generation) {
  // Replaces any earlier wait, so the nonce of an older browser attempt no longer matches.
  browser_ = Browser{std::move(nonce), now, generation};
}

bool SignInWaits::answer_browser(std::string_view nonce, Time now, std::uint64_t generation) {
  const bool live = browser_live(now, generation);
  // Compared whether live or not, so that the answer's timing says nothing about the nonce.
  const bool same = browser_ && text::constant_time_equals(browser_->nonce, nonce);
  if (!live) {
    browser_.reset();
    return false;
  }
  // A wrong nonce leaves the live wait in place, so a stray answer cannot cancel the real one.
  if (!same) return false;
  browser_.reset();
  return true;
}

bool SignInWaits::answer_browser_without_nonce(Time now, std::uint64_t generation) {
  const bool live = browser_live(now, generation);
  browser_.reset();
  return live;
}

bool SignInWaits::browser_waiting(Time now, std::uint64_t generation) const { return browser_live(now, generation); }

std::uint64_t SignInWaits::link_arrived(bool* dropped) {
  if (dropped) *dropped = question_.has_value();
  question_.reset();
  // The newest id makes earlier links stale: once link 5 arrives, hold_question refuses link 4,
  // even if its check finishes later.
  return ++links_seen_;
}

bool SignInWaits::link_current(std::uint64_t id, std::uint64_t arrived_in, std::uint64_t generation) const {
  return id == links_seen_ && arrived_in == generation;
}

bool SignInWaits::hold_question(PendingSignInLink link, std::uint64_t arrived_in, std::uint64_t generation) {
  if (!link_current(link.id, arrived_in, generation)) return false;
  question_ = std::move(link);
  question_generation_ = generation;
  return true;
}

const PendingSignInLink* SignInWaits::question(std::uint64_t generation) const {
  if (!question_ || question_generation_ != generation) return nullptr;
  // Points into the held question, so it must not be used after a later call replaces or takes
  // that question.
  return &*question_;
}

std::optional<PendingSignInLink> SignInWaits::take_question(std::uint64_t id, std::uint64_t generation) {
  // A question from another generation is dropped whatever id was asked for; one of this
  // generation survives a wrong id.
  if (question_ && question_generation_ != generation) question_.reset();
  if (!question_ || question_->id != id) return std::nullopt;
  return std::exchange(question_, std::nullopt);
}

}  // namespace tovren::app_core
