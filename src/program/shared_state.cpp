#include "program/shared_state.h"

#include "api_client/http_client.h"
#include "dictation_flow/dictation.h"
#include "dictation_flow/gesture.h"
#include "local_api/auth_routes.h"
#include "meeting_flow/call_detector.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "meeting_flow/spool_upload.h"
#include "meeting_flow/spool_upload_followup.h"

namespace tovren::program {

app_core::AppStatePtr app_state_new(const std::filesystem::path& data_dir, std::shared_ptr<Runtime> runtime,
                                    std::shared_ptr<platform::Platform> platform) {
  platform::Platform* services = platform.get();
  app_core::AppStatePtr state = app_core::app_state_core_new(data_dir, std::move(runtime), std::move(platform));
  dictation_flow::GestureState gesture;
  gesture.tap_mode = state->config.copy().dictation_tap_mode;
  state->gesture = std::make_shared<Guarded<dictation_flow::GestureState>>(std::move(gesture));
  state->dictation = dictation_flow::make_dictation_services(services);
  dictation_flow::load_kept_dictations_into(*state);
  api_client::HttpClientSettings http = api_client::default_http_settings();
  http.account_generation = state->account_generation;
  // A stored sign-in the cloud refuses has ended; the client only tells, the sign-out is the routes'.
  std::weak_ptr<app_core::AppState> weak = state;
  http.credential_refused = [weak](std::uint64_t generation, const std::string& credential) {
    if (app_core::AppStatePtr s = weak.lock()) (void)local_api::end_refused_sign_in(s, generation, credential);
  };
  state->http_clients = api_client::build_http_clients(std::move(http));
  meeting_flow::CallDetector detector = meeting_flow::call_detector_new();
  detector.snoozed = meeting_flow::read_call_snoozes(data_dir);
  state->call_detector = std::make_shared<Guarded<meeting_flow::CallDetector>>(std::move(detector));
  state->start_spool_upload = [](const app_core::AppStatePtr& s, audio_engine::SpoolSessionMeta meta) {
    meeting_flow::start_spool_upload(s, std::move(meta));
  };
  state->send_owed_to_cloud = [](const app_core::AppStatePtr& s) { meeting_flow::send_all_owed(s); };
  // Before any route takes an edit: an edit of a meeting whose record still owes it text goes through that
  // record from the first request on.
  meeting_flow::note_all_owed(state);
  return state;
}

}  // namespace tovren::program
