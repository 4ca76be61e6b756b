/*
 * Turns the messages of a live transcription socket into changes of the live transcript document
 * and passes the result to the pages. handle_live_transcript_message works on the active meeting
 * inside runtime_state.with, serialises the document there, and sends the event after the block is
 * left. A retrospective patch changes nothing itself: it spawns a fetch of the whole cloud
 * transcript, which later replaces the document. That fetch and the messages share the active
 * meeting's entry, so each write first checks with is_meeting that the session and cloud id still
 * match. A ticket counter settles which of several overlapping fetches may write.
 */
#include "meeting_flow/live_transcript.h"

#include <optional>

#include "api_client/endpoints.h"
#include "api_client/http_client.h"
#include "app_core/snapshot.h"
#include "base/async.h"
#include "base/event_bus.h"
#include "base/text.h"
#include "meeting_flow/recording_owner.h"

namespace tovren::meeting_flow {

namespace {

using app_core::RuntimeState;

// A missing key, a value of another type and text of blanks alone all give nullopt, so callers
// have one test for "no text". The trimmed view points into the JSON string and is copied before
// it is returned.
std::optional<std::string> trimmed_string(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  std::string_view t = text::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Callers must know that `v` is a number: apply_turn tests is_number first or passes a value it
// has set itself.
double number_value(const Json& v) { return v.get<double>(); }

// Closes the interim line and appends the turn as a segment, then brings the joined text and the
// duration in line with it.
void apply_turn(Json& doc, const Json& turn, std::string text) {
  // Times are kept as Json values rather than doubles, so an integer from the message is stored as
  // an integer.
  Json start = 0;
  if (auto it = turn.find("start"); it != turn.end() && it->is_number()) start = *it;
  Json end;
  if (auto it = turn.find("end"); it != turn.end() && it->is_number()) {
    end = *it;
  } else {
    // A turn without a usable end is given half a second: start 12 yields end 12.5, and with no
    // start either it runs from 0 to 0.5.
    end = number_value(start) + 0.5;
  }
  std::string speaker = "A";
  if (auto it = turn.find("speaker"); it != turn.end() && it->is_string()) speaker = it->get<std::string>();

  if (!doc.is_object()) return;
  // The finished turn takes the place of the interim text, which would otherwise be shown next to
  // it.
  doc.erase("livePartialText");

  if (speaker == "YOU") {
    Json& names = doc["speakerNames"];  // inserted as null when missing
    if (names.is_null()) names = Json::object();
    // A name already stored for YOU is kept, so a later turn does not undo a renamed speaker.
    if (names.is_object() && !names.contains("YOU")) names["YOU"] = default_speaker_you;
  }

  Json& segments = doc["segments"];
  if (segments.is_null()) segments = Json::array();
  if (segments.is_array()) {
    Json seg = Json::object();
    // The id is the position the segment is about to take: with three segments present the new one
    // is "3". It must be read before the push_back.
    seg["id"] = std::to_string(segments.size());
    seg["start"] = start;
    seg["end"] = end;
    seg["speaker"] = speaker;
    seg["text"] = std::move(text);
    segments.push_back(std::move(seg));
    // The text is built anew from the segments instead of being appended to, so it also follows
    // segments that a refetch has replaced. "Hi" and "Yes" give "Hi", a blank line, "Yes"; an
    // entry without string text is skipped and leaves no gap.
    std::string joined;
    bool first = true;
    for (const Json& s : segments) {
      if (!s.is_object()) continue;
      auto t = s.find("text");
      if (t == s.end() || !t->is_string()) continue;
      if (!first) joined += "\n\n";
      joined += t->get_ref<const std::string&>();
      first = false;
    }
    doc["text"] = std::move(joined);
  }

  // The duration can grow but not shrink: 10 becomes 12.5 after a turn ending at 12.5, while 30
  // stays. A missing or non-numeric value is replaced, and the is_number test has to come first
  // because number_value needs a number.
  Json& duration = doc["duration"];
  if (!duration.is_number() || number_value(duration) < number_value(end)) duration = end;
}

}  // namespace

// Each message is checked before the document is touched, so a None result means the document is
// as it was.
LiveMessageEffect apply_live_message(Json& document, const Json& message) {
  if (!message.is_object()) return LiveMessageEffect::None;
  auto type_it = message.find("type");
  if (type_it == message.end() || !type_it->is_string()) return LiveMessageEffect::None;
  const std::string& type = type_it->get_ref<const std::string&>();

  if (type == "partial") {
    std::optional<std::string> text = trimmed_string(message, "text");
    if (!text) return LiveMessageEffect::None;
    // Interim text replaces the previous line as a whole; it is not added to it.
    if (document.is_object()) document["livePartialText"] = std::move(*text);
    return LiveMessageEffect::Partial;
  }
  if (type == "turn") {
    auto turn_it = message.find("turn");
    if (turn_it == message.end() || !turn_it->is_object()) return LiveMessageEffect::None;
    std::optional<std::string> text = trimmed_string(*turn_it, "text");
    if (!text) return LiveMessageEffect::None;
    apply_turn(document, *turn_it, std::move(*text));
    return LiveMessageEffect::Turn;
  }
  if (type == "retrospective_patch") return LiveMessageEffect::Refetch;
  return LiveMessageEffect::None;
}

// Notes that the cloud does carry win over the local ones; a missing or empty-string entry is
// filled.
void keep_local_notes(Json& transcript, std::string_view live_notes) {
  if (live_notes.empty() || !transcript.is_object()) return;
  auto it = transcript.find("meetingNotes");
  if (it == transcript.end() || (it->is_string() && it->get_ref<const std::string&>().empty())) {
    transcript["meetingNotes"] = std::string(live_notes);
  }
}

namespace {

// The session's messages and refetches write the document only while it is the active meeting and its
// cloud side is still that cloud meeting's: once its account has left, the meeting shows no cloud id.
bool is_meeting(const RuntimeState& rs, std::string_view session_id, std::string_view cloud_id) {
  // The last condition lets callers dereference live_transcript once this has returned true.
  return rs.active_meeting && rs.active_meeting->meta.session_id == session_id && !rs.active_meeting->detached &&
         rs.active_meeting->meta.remote_transcript_id == cloud_id && rs.live_transcript;
}

// The state is free to change during the fetch, so the session, the cloud id and the ticket are
// compared again afterwards. A result that no longer fits is dropped without an event.
boost::asio::awaitable<void> refetch_live_transcript(app_core::AppStatePtr state, app_core::DesktopConfig config,
                                                     std::string session_id, std::string cloud_id,
                                                     std::uint64_t ticket) {
  std::optional<Json> fetched;
  try {
    fetched = co_await api_client::cloud_get_transcript(*state->http_clients, std::move(config), cloud_id);
  } catch (const std::exception&) {
    // The live document stays as it is; the next patch or the final transcript brings the revision.
    co_return;
  }
  std::optional<std::string> payload = state->runtime_state.with([&](RuntimeState& rs) -> std::optional<std::string> {
    if (!is_meeting(rs, session_id, cloud_id) || rs.active_meeting->refetch_ticket != ticket ||
        !app_core::meeting_cloud_belongs(*state, rs, session_id, config))
      return std::nullopt;
    // The notes go in before the copies are made, so the live document, the workspace entry and
    // the payload all carry them.
    keep_local_notes(*fetched, rs.active_meeting->meta.live_notes);
    rs.live_transcript = *fetched;
    app_core::upsert_json_by_id(rs.workspace.transcripts, *fetched);
    rs.active_meeting->refetch_task.reset();
    return dump_compact(*fetched);
  });
  if (!payload) co_return;
  if (state->ui_events) state->ui_events->send(UiEvent{"live_transcript", std::move(*payload)});
  app_core::publish_state(*state);
}

// Starts the refetch apart, so the socket that received the patch streams on while the cloud answers.
void request_live_refetch(const app_core::AppStatePtr& state, const std::string& session_id,
                          const std::string& cloud_id) {
  // Without a client or a runtime the patch is passed over and the document stays as it is.
  if (!state->http_clients || !state->runtime) return;
  std::uint64_t ticket = 0;
  std::shared_ptr<AbortHandle> older;
  // Taken before the check: the fetch goes out with the credential of the account the meeting belongs to.
  app_core::DesktopConfig config = state->config.copy();
  const bool active = state->runtime_state.with([&](RuntimeState& rs) {
    if (!is_meeting(rs, session_id, cloud_id) || !active_meeting_owner_signed_in(*state, rs, session_id, config))
      return false;
    // Raising the ticket makes earlier fetches stale: if 4 becomes 5, a fetch holding 4 fails its
    // comparison even when it finishes after the abort below was asked for.
    ticket = ++rs.active_meeting->refetch_ticket;
    older = std::move(rs.active_meeting->refetch_task);
    rs.active_meeting->refetch_task.reset();
    return true;
  });
  if (!active) return;
  if (older) older->abort();
  auto task = std::make_shared<AbortHandle>(
      spawn_abortable(state->runtime->executor(),
                      refetch_live_transcript(state, std::move(config), session_id, cloud_id, ticket)));
  // Between the spawn and this block the fetch may have ended or a newer request may have raised
  // the ticket. Storing the handle then would keep a finished task or overwrite the newer one's
  // handle.
  state->runtime_state.with([&](RuntimeState& rs) {
    if (is_meeting(rs, session_id, cloud_id) && rs.active_meeting->refetch_ticket == ticket && !task->is_finished())
      rs.active_meeting->refetch_task = std::move(task);
  });
}

}  // namespace

boost::asio::awaitable<void> handle_live_transcript_message(app_core::AppStatePtr state, std::string session_id,
                                                            std::string cloud_id, Json message) {
  LiveMessageEffect effect = LiveMessageEffect::None;
  std::optional<std::string> payload;
  state->runtime_state.with([&](RuntimeState& rs) {
    if (!is_meeting(rs, session_id, cloud_id)) return;
    // A refetch leaves the document alone until the cloud answers.
    Json probe = Json::object();
    // The message is tried on a throwaway object to learn its kind; what a partial or a turn
    // writes there is discarded and applied to the real document below.
    const bool refetch = apply_live_message(probe, message) == LiveMessageEffect::Refetch;
    if (refetch) {
      effect = LiveMessageEffect::Refetch;
      return;
    }
    effect = apply_live_message(*rs.live_transcript, message);
    if (effect == LiveMessageEffect::None) return;
    // The workspace copy follows finished turns, not interim text, which changes far more often.
    if (effect == LiveMessageEffect::Turn) app_core::upsert_json_by_id(rs.workspace.transcripts, *rs.live_transcript);
    payload = dump_compact(*rs.live_transcript);
  });

  if (effect == LiveMessageEffect::Refetch) {
    // Called after the block above is left, because the request enters runtime_state.with itself.
    request_live_refetch(state, session_id, cloud_id);
    co_return;
  }

  if (!payload) co_return;
  if (state->ui_events) state->ui_events->send(UiEvent{"live_transcript", std::move(*payload)});
  // Interim text reaches the pages through the event alone; a turn has also changed the workspace,
  // so the state is published too.
  if (effect != LiveMessageEffect::Partial) app_core::publish_state(*state);
}

}  // namespace tovren::meeting_flow
