#pragma once
// The metadata record of one meeting spool session, stored as "{id}.meta.json" beside "{id}.wav".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tovren::audio_engine {

enum class SpoolStatus { Recording = 0, PendingUpload = 1, Uploaded = 2 };
std::string_view to_string(SpoolStatus s);
std::optional<SpoolStatus> parse_spool_status(std::string_view s);

// The newest title and notes of an uploaded recording that its cloud meeting does not hold yet.
struct SpoolOwed {
  std::optional<std::string> title;
  std::optional<std::string> notes;
  bool empty() const { return !title && !notes; }
  bool operator==(const SpoolOwed&) const = default;
};

struct SpoolSessionMeta {
  std::string session_id;
  std::string title;
  std::string provider_name;
  std::string created_at;
  std::string updated_at;
  std::uint32_t sample_rate_hz = 16000;
  std::uint16_t channels = 2;
  SpoolStatus status = SpoolStatus::Recording;
  std::uint32_t retry_count = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> remote_transcript_id;
  std::string live_notes;
  // The account the recording was made under (the user's e-mail as the configuration keeps it); none when
  // it was made signed out. Only that account's uploads send it, and its cloud id belongs to that account.
  std::optional<std::string> account;
  // The workspace the recording belongs to: the organisation id, or "personal", as it was active when the
  // recording was made signed in (or when it got its cloud meeting). Every request about the recording
  // goes to it, whatever workspace is shown later. None: not fixed yet (made signed out, or an older
  // record); the workspace active when it is uploaded takes it.
  std::optional<std::string> org_id;
  // Once uploaded: what its cloud meeting has not taken yet (edits the cloud refused, or that came after
  // the cloud took the recording), sent on to `remote_transcript_id` until the cloud has them.
  SpoolOwed owed;

  bool operator==(const SpoolSessionMeta&) const = default;
};

// File form (declared member order) and strict reading (throws JsonFormatError).
OrderedJson spool_meta_to_file_json(const SpoolSessionMeta& meta);
SpoolSessionMeta spool_meta_from_json(const Json& value);
// Snapshot form (members in byte order). It leaves out the account (the pages never show which account
// another account's recording belongs to) and the organisation.
Json spool_meta_to_json(const SpoolSessionMeta& meta);

}  // namespace tovren::audio_engine
