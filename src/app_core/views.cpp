/*
 * Turns the view records into the JSON objects that pages receive, one to_json overload per record
 * type. The functions hold no state and take no locks, so a caller passes a record that no other
 * thread is changing. Member names become camelCase keys, and the pages depend on that spelling. A
 * new field in a record stays invisible to them until it is added here as well.
 */
#include "app_core/views.h"

namespace tovren::app_core {

Json to_json(const PillViewState& v) {
  return Json{{"canRetry", v.can_retry},        {"visible", v.visible},         {"capturing", v.capturing}, {"latched", v.latched},
              {"kind", v.kind},               {"label", v.label},         {"showEnablePaste", v.show_enable_paste}};
}

Json to_json(const UploadProgressView& v) {
  return Json{{"active", v.active}, {"label", v.label}, {"percent", v.percent}};
}

Json to_json(const StatusBannerMsg& v) {
  // while_signed_out and about are left out, so whatever they decide must be settled before the
  // conversion.
  return Json{{"at", v.at}, {"message", v.message}, {"isError", v.is_error}};
}

Json to_json(const DetectedCall& v) {
  return Json{{"signatureKey", v.signature_key},     {"providerName", v.provider_name},
              {"appName", v.app_name},               {"suggestedTitle", v.suggested_title},
              {"sourceSignal", v.source_signal},     {"isVoiceNoteCandidate", v.is_voice_note_candidate}};
}

Json to_json(const ActiveMeetingView& v) {
  return Json{{"sessionId", v.session_id},
              {"remoteTranscriptId", optional_text(v.remote_transcript_id)},
              {"title", v.title},
              {"providerName", v.provider_name},
              {"appName", v.app_name},
              {"paused", v.paused},
              {"elapsedSeconds", v.elapsed_seconds},
              {"hasLoopback", v.has_loopback},
              {"liveNotes", v.live_notes},
              {"liveSession", v.live_session}};
}

Json to_json(const BannerViewState& v) {
  return Json{{"mode", v.mode},
              {"title", v.title},
              {"subtitle", v.subtitle},
              {"providerName", v.provider_name},
              {"appName", v.app_name},
              {"paused", v.paused},
              {"compact", v.compact},
              {"elapsedSeconds", v.elapsed_seconds},
              {"transcriptId", optional_text(v.transcript_id)}};
}

Json to_json(const PermissionsStatus& v) {
  return Json{{"microphone", v.microphone},
              {"systemAudio", v.system_audio},
              {"accessibility", v.accessibility},
              {"platform", v.platform}};
}

PermissionsStatus permission_status() {
  // Nothing is probed: "granted" does not show that a microphone exists or can be opened. Note
  // that system audio reports "ready" where the other two report "granted".
  PermissionsStatus p;
  p.microphone = "granted";
  p.system_audio = "ready";
  p.accessibility = "granted";
  p.platform = "linux";
  return p;
}

}  // namespace tovren::app_core
