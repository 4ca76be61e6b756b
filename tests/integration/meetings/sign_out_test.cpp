// Faults are written with designated initializers that name only what each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Signing out during a meeting that streams to the cloud: the old account gets nothing more, the recording
// goes on and waits in the spool, and the next sign-in finishes it.
#include <atomic>
#include <thread>

#include "api_client/workspace.h"
#include "audio_engine/audio_engine.h"
#include "base/async.h"
#include "fixture.h"
#include "local_api/auth_routes.h"
#include "meeting_flow/account_switch.h"
#include "meeting_flow/live_sync.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "meeting_flow/spool_upload.h"

namespace tovren::meeting_flow {
namespace {

using app_core::RuntimeState;
using audio_engine::SpoolStatus;
using namespace std::chrono_literals;

class SignOut : public test::MeetingsFixture {};

TEST_F(SignOut, DuringAStreamingMeetingNothingMoreReachesTheCloudAndTheNextSignInFinalizes) {
  spawn_live_meeting_sync(state);
  start_meeting(state, "Standup", "Zoom", "zoom", std::nullopt, false);
  const std::string id = state->audio_engine->recording_session_id();
  ASSERT_FALSE(id.empty());
  std::string cloud_id;
  ASSERT_TRUE(eventually([&] {
    cloud_id = state->runtime_state.with([](RuntimeState& rs) {
      return rs.active_meeting && rs.active_meeting->meta.remote_transcript_id ? *rs.active_meeting->meta.remote_transcript_id
                                                                                : std::string();
    });
    return !cloud_id.empty() && cloud.live_session(cloud_id) && cloud.live_session(cloud_id)->bytes > 0;
  }));

  // What the sign-out route does before it answers.
  {
    auto cfg = state->config.lock();
    local_api::forget_account(*state, *cfg);
  }
  block_on(*runtime, local_api::finish_sign_out(state, std::nullopt));
  const test::LiveSessionInfo at_reply = *cloud.live_session(cloud_id);
  const std::size_t requests_at_reply = cloud.requests().size();

  // The recording goes on for a while; the old account hears nothing of it, not even "stop".
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(state->audio_engine->meeting_recording.load());
  finish_meeting(state);
  std::this_thread::sleep_for(500ms);
  const test::LiveSessionInfo later = *cloud.live_session(cloud_id);
  EXPECT_EQ(later.frames, at_reply.frames);
  EXPECT_EQ(later.bytes, at_reply.bytes);
  EXPECT_EQ(later.appends, at_reply.appends);
  EXPECT_FALSE(later.stop_received);
  EXPECT_TRUE(later.closed);
  EXPECT_EQ(cloud.requests().size(), requests_at_reply);

  // Pending, with its cloud id, until someone signs in.
  const audio_engine::SpoolSessionMeta waiting = read_meta(id);
  EXPECT_EQ(waiting.status, SpoolStatus::PendingUpload);
  EXPECT_EQ(waiting.remote_transcript_id, cloud_id);

  api_client::SignInSession again;
  again.session_token = std::string(test::FakeCloud::kDefaultToken);
  api_client::complete_sign_in(state, std::move(again));
  ASSERT_TRUE(eventually([&] { return read_meta(id).status == SpoolStatus::Uploaded; }, 30s));
  EXPECT_EQ(cloud.requests_to("POST", "/api/meetings/live/" + cloud_id + "/finalize").size(), 1u);
}

TEST_F(SignOut, StopsARunningUploadWhichFinishesAfterTheNextSignIn) {
  // A live meeting's recording big enough for the chunked upload, with the first chunk's reply slow.
  cloud.add_transcript(Json{{"id", "tr_long"}, {"title", "Live"}, {"status", "live"}, {"text", ""}});
  cloud.inject("PUT", "/api/uploads/*/chunk", {.delay = std::chrono::milliseconds(1500), .delay_only = true});
  const audio_engine::SpoolSessionMeta meta = plant_session(6'000'000, "Long one", "tr_long");
  start_spool_upload(state, meta);
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to("PUT", "/api/uploads/*/chunk").empty(); }));

  {
    auto cfg = state->config.lock();
    local_api::forget_account(*state, *cfg);
  }
  block_on(*runtime, local_api::finish_sign_out(state, std::nullopt));
  const std::size_t requests_at_reply = cloud.requests().size();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(cloud.requests().size(), requests_at_reply);
  EXPECT_TRUE(upload_idle());
  EXPECT_EQ(read_meta(meta.session_id).status, SpoolStatus::PendingUpload);

  api_client::SignInSession again;
  again.session_token = std::string(test::FakeCloud::kDefaultToken);
  api_client::complete_sign_in(state, std::move(again));
  ASSERT_TRUE(eventually([&] { return read_meta(meta.session_id).status == SpoolStatus::Uploaded; }, 30s));
  EXPECT_EQ(cloud.requests_to("POST", "/api/meetings/live/tr_long/finalize").size(), 1u);
}

// The live socket's upgrade carries the credential: one that has not gone out when the account changes
// never goes, and the sign-out answers only once an upgrade already on its way has been answered.
TEST_F(SignOut, WaitsForALiveUpgradeOnItsWayAndRefusesOneAfterIt) {
  const app_core::DesktopConfig of_a = config();
  std::optional<LiveUpgradeTurn> on_its_way = LiveUpgradeTurn::take(*state, of_a);
  ASSERT_TRUE(on_its_way.has_value());
  {
    auto cfg = state->config.lock();
    local_api::forget_account(*state, *cfg);
  }
  EXPECT_FALSE(LiveUpgradeTurn::take(*state, of_a).has_value());

  std::atomic<bool> answered{false};
  std::thread sign_out([&] {
    block_on(*runtime, local_api::finish_sign_out(state, std::nullopt));
    answered = true;
  });
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(answered.load());
  on_its_way.reset();  // the upgrade has been answered
  EXPECT_TRUE(eventually([&] { return answered.load(); }, 2s));
  sign_out.join();
  EXPECT_EQ(live_upgrades_on_the_way(*state), 0);
}

}  // namespace
}  // namespace tovren::meeting_flow
