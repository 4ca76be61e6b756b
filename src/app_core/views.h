#pragma once
// The view records of the state snapshot. Their JSON forms list members in byte order of their names.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace tovren::app_core {

struct PillViewState {
  bool visible = false;
  bool capturing = false;
  bool latched = false;
  std::string kind = "listening";
  std::string label;
  bool show_enable_paste = false;
  // A failed dictation whose audio is kept: the pill offers to send it again.
  bool can_retry = false;
  bool operator==(const PillViewState&) const = default;
};

struct UploadProgressView {
  bool active = false;
  std::string label;
  std::uint8_t percent = 0;
  bool operator==(const UploadProgressView&) const = default;
};

struct StatusBannerMsg {
  std::string message;
  bool is_error = false;
  // A message that asks the user to sign in holds only while nobody is: once someone is signed in, the
  // pages no longer see it.
  bool while_signed_out = false;
  // What state the message tells of ("dictation", "api-key-check"), or empty: a later success of that kind
  // ends it (clear_status_about).
  std::string about = std::string();
  // When it was put up (Unix ms): the pages show the newest notice, theirs or this one.
  std::uint64_t at = now_unix_ms();
  bool operator==(const StatusBannerMsg&) const = default;
};

// What the call classifier answers for one detection sample.
struct DetectedCall {
  std::string signature_key;
  std::string provider_name;
  std::string app_name;
  std::string suggested_title;
  std::string source_signal;
  bool is_voice_note_candidate = false;
  bool operator==(const DetectedCall&) const = default;
};

struct ActiveMeetingView {
  std::string session_id;
  std::optional<std::string> remote_transcript_id;
  std::string title;
  std::string provider_name;
  std::string app_name;
  bool paused = false;
  std::uint64_t elapsed_seconds = 0;
  bool has_loopback = false;
  std::string live_notes;
  std::string live_session = "starting";  // live_session_state
};

struct BannerViewState {
  std::string mode = "hidden";  // hidden, recording, uploading, ask, done
  std::string title;
  std::string subtitle;
  std::string provider_name;
  std::string app_name;
  bool paused = false;
  bool compact = false;
  std::uint64_t elapsed_seconds = 0;
  std::optional<std::string> transcript_id;
  bool operator==(const BannerViewState&) const = default;
};

struct PermissionsStatus {
  std::string microphone;
  std::string system_audio;
  std::string accessibility;
  std::string platform = "linux";
};

// Constant on this platform: nothing here asks the user for these permissions.
PermissionsStatus permission_status();

Json to_json(const PillViewState& v);
Json to_json(const UploadProgressView& v);
Json to_json(const StatusBannerMsg& v);
Json to_json(const DetectedCall& v);
Json to_json(const ActiveMeetingView& v);
Json to_json(const BannerViewState& v);
Json to_json(const PermissionsStatus& v);

}  // namespace tovren::app_core
