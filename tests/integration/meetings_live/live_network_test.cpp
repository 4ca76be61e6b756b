// Faults are written with designated initializers that name only what each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Live meetings on a bad network, through a relay that can go silent mid-stream: a dead socket ends
// soon and the append resends what the server never read; a stop during the silence still lets the
// upload start in time; another recording's upload does not hold up the stream; requests that create
// something in the cloud are sent once; a cloud meeting created too late is deleted.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fixture.h"
#include "meeting_flow/live_socket.h"
#include "meeting_flow/live_sync.h"
#include "meeting_flow/live_ws.h"
#include "meeting_flow/spool_upload.h"
#include "tcp_relay.h"

namespace tovren::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSendTimeout = 1000ms;
constexpr auto kIdleTimeout = 1500ms;

class LiveNetwork : public LiveFixture {
 protected:
  void SetUp() override {
    LiveFixture::SetUp();
    state->config.lock()->server_url = relay.base_url();
    set_options(kIdleTimeout);
  }
  void TearDown() override {
    LiveFixture::TearDown();
    meeting_flow::set_live_ws_options(meeting_flow::LiveWsOptions{});
  }
  static void set_options(std::chrono::milliseconds idle) {
    meeting_flow::LiveWsOptions o;
    o.send_timeout = kSendTimeout;
    o.idle_timeout = idle;
    o.ping_interval = 300ms;
    meeting_flow::set_live_ws_options(o);
  }
  std::vector<RecordedRequest> appends() { return cloud.requests_to("POST", "/api/meetings/live/*/append"); }
  std::vector<RecordedRequest> finalizes() { return cloud.requests_to("POST", "/api/meetings/live/*/finalize"); }
  // What finishing the meeting does: fire the socket's stop, take the meeting away, start its upload.
  void finish(const audio_engine::SpoolSessionMeta& meta) {
    auto stop = state->runtime_state.with([](app_core::RuntimeState& rs) {
      auto s = std::exchange(rs.active_meeting->live_stop, nullptr);
      rs.active_meeting.reset();
      return s;
    });
    if (stop) stop->send(true);
    state->audio_engine->meeting_recording = false;
    meeting_flow::start_spool_upload(state, meta);
  }

  TcpRelay relay{cloud.port()};
};

TEST_F(LiveNetwork, SilentNetworkEndsTheSocketAndTheAppendResendsWhatTheServerNeverRead) {
  plant_meeting();
  grow(64000);
  const std::string id = start_streaming();
  ASSERT_TRUE(eventually([&] { return info(id).bytes == 64000; }));
  std::this_thread::sleep_for(200ms);  // the pong for it comes back

  relay.stall_websockets();
  const auto t0 = Clock::now();
  // The recording goes on at twice real time while the socket pushes it into the silent connection.
  while (streaming() && Clock::now() - t0 < 10s) {
    grow(32000);
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_FALSE(streaming());
  EXPECT_LT(Clock::now() - t0, kIdleTimeout + 1500ms);
  std::this_thread::sleep_for(200ms);

  const LiveSessionInfo by_socket = info(id);
  EXPECT_TRUE(by_socket.audio == audio.substr(0, by_socket.bytes));
  const std::uint64_t from = meeting().sent_offset;
  EXPECT_LE(from, by_socket.bytes);  // the append leaves no hole
  EXPECT_GE(from, 64000u);

  grow(384000);  // an append needs 6 s of audio
  make_quiet_for(20s);
  run(meeting_flow::live_meeting_sync_tick(state));
  ASSERT_EQ(appends().size(), 1u);
  EXPECT_NE(appends()[0].query().find("offsetSeconds=" + fmt_offset(from)), std::string::npos) << appends()[0].query();
  EXPECT_TRUE(info(id).appended_audio == audio.substr(from));
  EXPECT_EQ(meeting().sent_offset, written);
}

TEST_F(LiveNetwork, StopDuringTheSilenceStillStartsTheUploadInTime) {
  set_options(20s);  // the stop, not the idle check, ends this socket
  plant_meeting();
  grow(64000);
  const std::string id = start_streaming();
  ASSERT_TRUE(eventually([&] { return info(id).bytes == 64000; }));
  relay.stall_websockets();
  grow(640000);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(streaming());

  const auto t0 = Clock::now();
  finish(finished_meta(id));
  ASSERT_TRUE(eventually([&] { return !finalizes().empty(); }));
  // The wait for "stopped" and one send deadline at most.
  EXPECT_LT(finalizes()[0].head_at - t0, 1800ms + kSendTimeout + 500ms);
  ASSERT_TRUE(eventually([&] { return upload_idle(); }));
  EXPECT_EQ(read_meta(session_id).status, audio_engine::SpoolStatus::Uploaded);
}

TEST_F(LiveNetwork, AnotherRecordingsUploadDoesNotHoldUpTheStream) {
  cloud.inject("POST", "/api/transcribe", {.delay = 3000ms, .delay_only = true});
  plant_meeting();
  const audio_engine::SpoolSessionMeta older = finished_meta(std::nullopt);
  grow(64000);  // the older recording's file: its own audio, then it is done

  plant_meeting();
  written = 0;
  audio.clear();
  grow(32000);
  const std::string id = start_streaming();
  ASSERT_TRUE(eventually([&] { return info(id).bytes == 32000; }));

  meeting_flow::start_spool_upload(state, older);
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to("POST", "/api/transcribe").empty(); }));
  grow(96000);
  EXPECT_TRUE(eventually([&] { return info(id).bytes == 128000; }, 2s));
  EXPECT_FALSE(upload_idle());  // the upload is still waiting for its reply
  ASSERT_TRUE(eventually([&] { return upload_idle(); }));
  EXPECT_EQ(read_meta(older.session_id).status, audio_engine::SpoolStatus::Uploaded);
  EXPECT_TRUE(info(id).audio == audio);
}

TEST_F(LiveNetwork, AppendAndFinalizeReadThenDroppedAreNotSentAgain) {
  plant_meeting(create_cloud_meeting());
  const std::string id = *remote_id();
  grow(384000);
  make_quiet_for(20s);
  run(api_client::cloud_get_transcript(*state->http_clients, state->config.copy(), id));  // a warm connection

  cloud.inject("POST", "/api/meetings/live/*/append", {.drop = true});
  run(meeting_flow::live_meeting_sync_tick(state));
  EXPECT_EQ(appends().size(), 1u);
  EXPECT_EQ(meeting().sent_offset, 0u);
  EXPECT_EQ(meeting().chunk_index, 0u);

  cloud.inject("POST", "/api/meetings/live/*/finalize", {.drop = true});
  finish(finished_meta(id));
  ASSERT_TRUE(eventually([&] { return upload_idle(); }));
  EXPECT_EQ(finalizes().size(), 1u);
  EXPECT_TRUE(cloud.requests_to("POST", "/api/transcribe").empty());
  const audio_engine::SpoolSessionMeta m = read_meta(session_id);
  EXPECT_EQ(m.status, audio_engine::SpoolStatus::PendingUpload);
  EXPECT_EQ(m.retry_count, 1u);
  EXPECT_EQ(m.last_error, "Failed finalizing live meeting");
}

TEST_F(LiveNetwork, CloudMeetingCreatedAfterTheRecordingEndedIsDeleted) {
  for (bool by_supervisor : {false, true}) {
    SCOPED_TRACE(by_supervisor ? "supervisor" : "meeting start");
    cloud.clear_requests();
    cloud.inject("POST", "/api/meetings/live/start", {.delay = 600ms, .delay_only = true});
    plant_meeting();
    grow(384000);
    make_quiet_for(20s);
    auto task = by_supervisor
                    ? meeting_flow::live_meeting_sync_tick(state)
                    : meeting_flow::start_live_cloud_meeting(state, state->config.copy(), "Weekly sync", "Zoom", session_id);
    boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::detached);
    ASSERT_TRUE(eventually([&] { return !cloud.requests_to("POST", "/api/meetings/live/start").empty(); }));
    state->runtime_state.with([](app_core::RuntimeState& rs) { rs.active_meeting.reset(); });

    ASSERT_TRUE(eventually([&] { return !cloud.requests_to("DELETE", "/api/transcripts/*").empty(); }));
    const std::string path = cloud.requests_to("DELETE", "/api/transcripts/*")[0].path();
    const std::string deleted = path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(eventually([&] { return !cloud.transcript(deleted); }));
    EXPECT_TRUE(info(deleted).query.empty());  // no socket was opened for it
    EXPECT_TRUE(appends().empty());
  }
}

}  // namespace
}  // namespace tovren::test
