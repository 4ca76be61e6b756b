/*
 * Converts a spool session's metadata record between its in-memory struct and JSON. One template
 * builds the members that both output forms share; the file form then adds the account, the
 * organisation and the owed edits, which the snapshot form lacks. Reading takes the file form back
 * into a struct, so a member added to the writing side needs its counterpart there.
 */
#include "audio_engine/spool_meta.h"

#include <limits>

namespace tovren::audio_engine {

std::string_view to_string(SpoolStatus s) {
  switch (s) {
    case SpoolStatus::Recording:
      return "recording";
    case SpoolStatus::PendingUpload:
      return "pending_upload";
    case SpoolStatus::Uploaded:
      return "uploaded";
  }
  // Reached only by a value outside the three enumerators, such as a cast integer, because each
  // case above returns.
  return "recording";
}

// Inverse of to_string by exact, case-sensitive match: "uploaded" is accepted, "Uploaded" gives
// nullopt. A new status must be added to both functions, or records written with it can't be read
// back.
std::optional<SpoolStatus> parse_spool_status(std::string_view s) {
  if (s == "recording") return SpoolStatus::Recording;
  if (s == "pending_upload") return SpoolStatus::PendingUpload;
  if (s == "uploaded") return SpoolStatus::Uploaded;
  return std::nullopt;
}

namespace {
// One member list for both forms: the file keeps this order, the snapshot form sorts it by name.
template <class J>
J spool_meta_json(const SpoolSessionMeta& m) {
  J j = J::object();
  j["sessionId"] = m.session_id;
  j["title"] = m.title;
  j["providerName"] = m.provider_name;
  j["createdAt"] = m.created_at;
  j["updatedAt"] = m.updated_at;
  j["sampleRateHz"] = m.sample_rate_hz;
  j["channels"] = m.channels;
  j["status"] = std::string(to_string(m.status));
  j["retryCount"] = m.retry_count;
  j["lastError"] = optional_text<J>(m.last_error);
  j["remoteTranscriptId"] = optional_text<J>(m.remote_transcript_id);
  j["liveNotes"] = m.live_notes;
  return j;
}
}  // namespace

OrderedJson spool_meta_to_file_json(const SpoolSessionMeta& m) {
  OrderedJson j = spool_meta_json<OrderedJson>(m);
  // Written only when known, so a recording made signed out keeps the record it always had.
  if (m.account) j["account"] = *m.account;
  if (m.org_id) j["orgId"] = *m.org_id;
  // Written only while something is owed, so a record with nothing owed is the one older versions read.
  if (m.owed.title) j["owedTitle"] = *m.owed.title;
  if (m.owed.notes) j["owedNotes"] = *m.owed.notes;
  return j;
}

Json spool_meta_to_json(const SpoolSessionMeta& m) { return spool_meta_json<Json>(m); }

SpoolSessionMeta spool_meta_from_json(const Json& value) {
  using namespace json_read;
  const Json& o = require_object(value, "spool metadata");
  SpoolSessionMeta m;
  m.session_id = req_string(o, "sessionId");
  m.title = req_string(o, "title");
  m.provider_name = req_string(o, "providerName");
  m.created_at = req_string(o, "createdAt");
  m.updated_at = req_string(o, "updatedAt");
  // The limit passed is the field type's own maximum (4294967295 here, 65535 for channels), which
  // the narrowing cast relies on to keep the value unchanged.
  m.sample_rate_hz = static_cast<std::uint32_t>(req_uint(o, "sampleRateHz", std::numeric_limits<std::uint32_t>::max()));
  m.channels = static_cast<std::uint16_t>(req_uint(o, "channels", std::numeric_limits<std::uint16_t>::max()));
  const auto status = parse_spool_status(req_string(o, "status"));
  // An unknown status rejects the whole record instead of falling back to a default.
  if (!status) throw JsonFormatError("unknown value of member \"status\"");
  m.status = *status;
  m.retry_count = static_cast<std::uint32_t>(req_uint(o, "retryCount", std::numeric_limits<std::uint32_t>::max()));
  m.last_error = opt_string(o, "lastError");
  m.remote_transcript_id = opt_string(o, "remoteTranscriptId");
  m.live_notes = string_or(o, "liveNotes", "");
  m.account = opt_string(o, "account");
  m.org_id = opt_string(o, "orgId");
  m.owed.title = opt_string(o, "owedTitle");
  m.owed.notes = opt_string(o, "owedNotes");
  return m;
}

}  // namespace tovren::audio_engine
