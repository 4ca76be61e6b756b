#include "meeting_flow/recording_owner.h"

namespace tovren::meeting_flow {

bool owner_signed_in(const app_core::AppState& state, const std::optional<std::string>& owner,
                     const app_core::DesktopConfig& config) {
  if (!app_core::config_has_auth(config) || !app_core::same_account(state, config)) return false;
  return app_core::owner_mark_fits(owner, config);
}

bool active_meeting_owner_signed_in(const app_core::AppState& state, const app_core::RuntimeState& rs,
                                    std::string_view session_id, const app_core::DesktopConfig& config) {
  if (!app_core::meeting_cloud_belongs(state, rs, session_id, config)) return false;
  return owner_signed_in(state, rs.active_meeting->account, config);
}

bool cloud_id_may_go(app_core::AppState& state, std::string_view cloud_id, const app_core::DesktopConfig& config) {
  if (cloud_id.empty()) return false;
  return state.runtime_state.with([&](const app_core::RuntimeState& rs) {
    if (rs.active_meeting) {
      const app_core::ActiveMeeting& m = *rs.active_meeting;
      if (m.meta.remote_transcript_id == cloud_id || m.owner_cloud_id == cloud_id)
        return active_meeting_owner_signed_in(state, rs, m.meta.session_id, config);
    }
    for (const audio_engine::SpoolSessionMeta& p : rs.pending_spool)
      if (p.remote_transcript_id == cloud_id) return owner_signed_in(state, p.account, config);
    return true;
  });
}

}  // namespace tovren::meeting_flow
