#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The live-session supervisor against the fake cloud, one tick at a time: creating a missing cloud
// meeting, appending voiced chunks, skipping silence, and leaving the position alone when a send fails.
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "base/event_bus.h"
#include "fixture.h"
#include "meeting_flow/live_socket.h"
#include "meeting_flow/live_sync.h"
#include "meeting_flow/spool_upload.h"

namespace tovren::test {
namespace {

using namespace std::chrono_literals;

class LiveSync : public LiveFixture {
 protected:
  void tick() { run(meeting_flow::live_meeting_sync_tick(state)); }
  std::vector<RecordedRequest> appends() { return cloud.requests_to("POST", "/api/meetings/live/*/append"); }
};

TEST_F(LiveSync, MissingCloudMeetingIsCreatedItsAudioAppendedAndTheSocketTakesOverWhereItEnds) {
  plant_meeting();
  grow(64000 * 7);
  make_quiet_for(20s);
  tick();
  ASSERT_EQ(cloud.requests_to("POST", "/api/meetings/live/start").size(), 1u);
  const auto id = remote_id();
  ASSERT_TRUE(id);
  ASSERT_EQ(appends().size(), 1u);
  EXPECT_EQ(appends()[0].query(), "offsetSeconds=0.00&chunkIndex=0&language=auto&mode=flagship");
  EXPECT_EQ(appends()[0].header("Content-Type"), "audio/wav");
  EXPECT_EQ(meeting().chunk_index, 1u);
  EXPECT_EQ(meeting().sent_offset, 64000u * 7);
  // The document is the cloud's transcript now.
  auto doc = state->runtime_state.with([](app_core::RuntimeState& rs) { return rs.live_transcript.value_or(Json()); });
  EXPECT_EQ(doc.value("id", ""), *id);

  ASSERT_TRUE(eventually([&] { return streaming(); }));
  grow(64000);
  ASSERT_TRUE(eventually([&] { return info(*id).bytes >= 64000; }));
  std::this_thread::sleep_for(300ms);
  const LiveSessionInfo i = info(*id);
  EXPECT_EQ(i.appended_audio + i.audio, audio);

  // While the socket streams, the supervisor stays away.
  make_quiet_for(60s);
  tick();
  EXPECT_EQ(appends().size(), 1u);
}

TEST_F(LiveSync, ChunkRules) {
  struct Case {
    const char* name;
    std::uint64_t bytes;
    std::optional<std::int16_t> level;  // every sample at this value; none: loud varying audio
    std::chrono::seconds quiet;
    bool fail_append = false;
    std::string mode = "flagship";
    bool hold_live_lock = false;
    bool paused = false;
    // Expected.
    std::size_t appends = 0;
    std::uint64_t sent_offset = 0;
    std::uint64_t chunk_index = 0;
    std::size_t fetches = 0;
  } cases[] = {
      {.name = "voiced 6 s", .bytes = 384000, .quiet = 20s, .appends = 1, .sent_offset = 384000, .chunk_index = 1},
      {.name = "voiced 5.9 s waits", .bytes = 377600, .quiet = 20s},
      {.name = "silence skipped", .bytes = 384000, .level = 0, .quiet = 20s, .sent_offset = 384000},
      {.name = "silence in ultimate fetches the transcript", .bytes = 384000, .level = 0, .quiet = 20s,
       .mode = "ultimate", .sent_offset = 384000, .fetches = 1},
      {.name = "failed append keeps the position", .bytes = 384000, .quiet = 20s, .fail_append = true, .appends = 1},
      {.name = "fewer than 15 s since the last attempt", .bytes = 384000, .quiet = 10s},
      {.name = "live lock held", .bytes = 384000, .quiet = 20s, .hold_live_lock = true},
      {.name = "paused", .bytes = 384000, .quiet = 20s, .paused = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_faults();
    state->config.lock()->meeting_mode = c.mode;
    const std::string id = create_cloud_meeting();
    cloud.clear_requests();
    plant_meeting(id);
    written = 0;
    audio.clear();
    grow(c.bytes, c.level);
    make_quiet_for(c.quiet);
    state->audio_engine->meeting_paused = c.paused;
    if (c.fail_append) cloud.inject("POST", "/api/meetings/live/*/append", Fault{.status = 503, .body = R"({"error":"busy"})"});
    std::optional<AsyncMutex::Guard> held;
    if (c.hold_live_lock) held = state->live_lock->try_scoped_lock();
    tick();
    held.reset();
    state->audio_engine->meeting_paused = false;
    EXPECT_EQ(appends().size(), c.appends);
    EXPECT_EQ(meeting().sent_offset, c.sent_offset);
    EXPECT_EQ(meeting().chunk_index, c.chunk_index);
    EXPECT_EQ(cloud.requests_to("GET", "/api/transcripts/*").size(), c.fetches);
    EXPECT_TRUE(cloud.requests_to("POST", "/api/meetings/live/start").empty());
    if (c.appends == 1 && !c.fail_append) {
      EXPECT_EQ(info(id).appended_audio, audio);
    }

    if (c.fail_append) {
      // The same audio, with what followed, goes out on a later tick.
      grow(64000);
      make_quiet_for(20s);
      tick();
      EXPECT_EQ(appends().size(), 2u);
      EXPECT_EQ(info(id).appended_audio, audio);
      EXPECT_EQ(meeting().sent_offset, c.bytes + 64000);
      EXPECT_EQ(meeting().chunk_index, 1u);
    }
  }
}

// The supervisor creates the cloud meeting of a recording whose first start failed and appends its
// backlog while the new socket registers at the old position; the cloud drops that socket on its first
// audio byte, before any pong. The socket's end must not wind the position back over the append's bytes.
TEST_F(LiveSync, ADeadSocketNeverSendsAgainWhatAnAppendDelivered) {
  plant_meeting();
  grow(64000 * 7);
  make_quiet_for(20s);
  cloud.inject("POST", "/api/meetings/live/*/append", Fault{.delay = 1500ms, .delay_only = true});
  cloud.set_live_behaviour(LiveBehaviour{.drop_after_bytes = 1});
  tick();
  const auto id = remote_id();
  ASSERT_TRUE(id);
  ASSERT_EQ(appends().size(), 1u);
  ASSERT_TRUE(streaming()) << "the socket was meant to register while the append was held";
  EXPECT_EQ(meeting().sent_offset, 64000u * 7);

  grow(64000);
  ASSERT_TRUE(eventually([&] { return info(*id).bytes > 0 && !streaming(); })) << "the socket did not die";
  // Only the frame the dead socket sent unconfirmed goes again, through the append.
  EXPECT_EQ(meeting().sent_offset, 64000u * 7);
  grow(64000 * 6);
  make_quiet_for(20s);
  tick();
  ASSERT_EQ(appends().size(), 2u);
  EXPECT_NE(appends()[1].query().find("offsetSeconds=7.00&chunkIndex=1"), std::string::npos) << appends()[1].query();
  const std::string appended = info(*id).appended_audio;
  EXPECT_TRUE(appended == audio) << "appended " << appended.size() << " bytes of " << audio.size()
                                 << " recorded: some sent twice or left out";
  EXPECT_EQ(meeting().sent_offset, written);
}

// The append of a long backlog is still on its way when the meeting finishes: the upload of the recording
// starts at once instead of waiting for that append, which gives way.
TEST_F(LiveSync, TheUploadOfAFinishedRecordingDoesNotWaitForASlowAppend) {
  const std::string id = create_cloud_meeting();
  plant_meeting(id);
  grow(64000 * 7);
  make_quiet_for(20s);
  cloud.inject("POST", "/api/meetings/live/*/append", Fault{.delay = 20s, .delay_only = true});
  auto tick_done = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(state->runtime->executor(), meeting_flow::live_meeting_sync_tick(state),
                        [tick_done](std::exception_ptr) { *tick_done = true; });
  ASSERT_TRUE(eventually([&] { return appends().size() == 1; }));

  // Finished as the lifecycle leaves it: no active meeting, the spool pending upload.
  state->runtime_state.with([](app_core::RuntimeState& rs) { rs.active_meeting.reset(); });
  state->audio_engine->meeting_recording = false;
  const auto started = std::chrono::steady_clock::now();
  meeting_flow::start_spool_upload(state, finished_meta(id));
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to("POST", "/api/meetings/live/*/finalize").empty(); }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The tick lets go of the live lock as it ends, so the upload may send before the tick's end is reported.
  EXPECT_TRUE(eventually([&] { return tick_done->load(); }));
  ASSERT_TRUE(eventually([&] {
    return state->runtime_state.with([](app_core::RuntimeState& rs) { return !rs.current_upload_id.has_value(); });
  }));
  EXPECT_EQ(read_meta(session_id).status, audio_engine::SpoolStatus::Uploaded);
}

TEST_F(LiveSync, FailedCreationWaitsBeforeTryingAgain) {
  plant_meeting();
  grow(384000);
  make_quiet_for(20s);
  cloud.inject("POST", "/api/meetings/live/start", Fault{.status = 500, .body = R"({"error":"down"})"});
  tick();
  EXPECT_FALSE(remote_id());
  EXPECT_TRUE(appends().empty());
  tick();  // the failed attempt counts as cloud activity
  EXPECT_EQ(cloud.requests_to("POST", "/api/meetings/live/start").size(), 1u);
  EXPECT_EQ(meeting().sent_offset, 0u);
}

// The meeting's own start of its cloud meeting can wait long for the reply; the supervisor does not
// create a second one meanwhile, and adopts nothing of its own afterwards.
TEST_F(LiveSync, ASlowStartIsNotDoubled) {
  plant_meeting();
  grow(384000);
  cloud.inject("POST", "/api/meetings/live/start", Fault{.delay = 1500ms, .delay_only = true});
  state->runtime_state.with([](app_core::RuntimeState& rs) { rs.active_meeting->live_start_pending = true; });
  boost::asio::co_spawn(state->runtime->executor(),
                        meeting_flow::start_live_cloud_meeting(state, state->config.copy(), "Weekly", "Zoom", session_id),
                        boost::asio::detached);
  make_quiet_for(20s);
  tick();
  EXPECT_FALSE(remote_id());
  ASSERT_TRUE(eventually([&] { return remote_id().has_value(); }));
  EXPECT_TRUE(eventually([&] { return !meeting().live_start_pending; }));
  EXPECT_EQ(cloud.requests_to("POST", "/api/meetings/live/start").size(), 1u);
}

// The pages learn from the published state that a refused start leaves the recording without a live
// transcript, and that a later start that succeeds gives it one.
TEST_F(LiveSync, TheLiveViewIsToldWhenTheStartIsRefusedAndWhenALaterOneSucceeds) {
  auto events = state->ui_events->subscribe();
  auto published_session = [&]() -> std::optional<std::string> {
    std::optional<std::string> last;
    UiEvent ev;
    while (events->try_recv(ev) == EventBus::Receiver::Status::Event) {
      if (ev.name != "state") continue;
      const Json meeting = parse_json_strict(ev.payload).at("activeMeeting");
      if (meeting.is_object()) last = meeting.at("liveSession").get<std::string>();
    }
    return last;
  };
  plant_meeting();
  grow(64000);
  state->runtime_state.with([](app_core::RuntimeState& rs) { rs.active_meeting->live_start_pending = true; });
  cloud.inject("POST", "/api/meetings/live/start", Fault{.status = 503, .body = R"({"error":"busy"})", .times = -1});
  run(meeting_flow::start_live_cloud_meeting(state, state->config.copy(), "Weekly sync", "Zoom", session_id));
  EXPECT_EQ(published_session(), "unavailable");

  // The supervisor's later tries keep it so while the cloud refuses, and make it live once it answers.
  make_quiet_for(20s);
  tick();
  EXPECT_FALSE(remote_id());
  EXPECT_NE(published_session(), std::optional<std::string>("starting"));
  cloud.clear_faults();
  make_quiet_for(20s);
  tick();
  ASSERT_TRUE(remote_id());
  EXPECT_EQ(published_session(), "live");
}

}  // namespace
}  // namespace tovren::test
