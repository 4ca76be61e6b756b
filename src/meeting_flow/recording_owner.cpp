/*
 * Decides whether a cloud request may name a recording, and points the caller's configuration copy
 * at that recording's workspace. The checks end in owner_signed_in, which writes the copy only
 * after its sign-in and account tests pass. A bare cloud id is first matched to a recording under
 * one hold of the runtime-state lock, and the first match decides.
 */
#include "meeting_flow/recording_owner.h"

#include "api_client/cloud.h"

namespace tovren::meeting_flow {

RecordingOwner owner_of(const audio_engine::SpoolSessionMeta& record) { return {record.account, record.org_id}; }

std::string workspace_of(const app_core::DesktopConfig& config) {
  // One rule for both: the workspace kept is the one the organisation header names.
  api_client::HttpHeader org = api_client::organisation_header(config);
  // The header can come back under another name, whose value is then no workspace.
  return org.name == "X-Tovren-Org-Id" ? std::move(org.value) : std::string("personal");
}

bool owner_signed_in(const app_core::AppState& state, const RecordingOwner& owner, app_core::DesktopConfig& config) {
  // A recording without an org_id leaves the copy's organisation as it was.
  if (!app_core::config_has_auth(config) || !app_core::same_account(state, config)) return false;
  if (!app_core::owner_mark_fits(owner.account, config)) return false;
  // "personal" is the workspace without an organisation: the header rule sends it as the skip header.
  if (owner.org_id) config.active_org_id = *owner.org_id;
  return true;
}

bool active_meeting_owner_signed_in(const app_core::AppState& state, const app_core::RuntimeState& rs,
                                    std::string_view session_id, app_core::DesktopConfig& config) {
  // Must come first: the dereference below relies on a yes here meaning that a meeting is active.
  if (!app_core::meeting_cloud_belongs(state, rs, session_id, config)) return false;
  const app_core::ActiveMeeting& m = *rs.active_meeting;
  return owner_signed_in(state, RecordingOwner{m.account, m.meta.org_id}, config);
}

bool cloud_id_may_go(app_core::AppState& state, std::string_view cloud_id, app_core::DesktopConfig& config) {
  // An empty id matching no recording would otherwise reach the final yes.
  if (cloud_id.empty()) return false;
  return state.runtime_state.with([&](const app_core::RuntimeState& rs) {
    if (rs.active_meeting) {
      const app_core::ActiveMeeting& m = *rs.active_meeting;
      if (m.meta.remote_transcript_id == cloud_id || m.owner_cloud_id == cloud_id)
        return active_meeting_owner_signed_in(state, rs, m.meta.session_id, config);
    }
    // A match returns even when the answer is no, so an id also in uploaded_meetings is judged by
    // its spool record.
    for (const audio_engine::SpoolSessionMeta& p : rs.pending_spool)
      if (p.remote_transcript_id == cloud_id) return owner_signed_in(state, owner_of(p), config);
    if (auto it = rs.uploaded_meetings.find(cloud_id); it != rs.uploaded_meetings.end())
      return owner_signed_in(state, it->second, config);
    return true;
  });
}

void remember_uploaded_meeting(app_core::AppState& state, const std::string& cloud_id, const RecordingOwner& owner) {
  state.runtime_state.with([&](app_core::RuntimeState& rs) { rs.uploaded_meetings.insert_or_assign(cloud_id, owner); });
}

}  // namespace tovren::meeting_flow
