#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The live WebSocket session against the fake cloud: confirmation, streaming from the growing spool,
// pausing, the stop exchange under the live lock, and the ways a session ends early.
#include <gtest/gtest.h>

#include "fixture.h"
#include "meeting_flow/live_socket.h"
#include "meeting_flow/live_sync.h"

namespace tovren::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LiveSocket : public LiveFixture {
 protected:
  // What finishing a meeting does to the socket: takes its stop signal and fires it.
  void fire_stop() {
    auto stop = state->runtime_state.with([](app_core::RuntimeState& rs) {
      return std::exchange(rs.active_meeting->live_stop, nullptr);
    });
    ASSERT_TRUE(stop);
    stop->send(true);
  }
  // Waits for the live lock as the upload does and returns how long that took.
  Clock::duration wait_like_upload() {
    const auto t0 = Clock::now();
    run([](std::shared_ptr<AsyncMutex> m) -> Task<void> { auto g = co_await m->scoped_lock(); }(state->live_lock));
    return Clock::now() - t0;
  }
};

TEST_F(LiveSocket, StreamsEveryByteOnceAndFinishesBeforeTheUploadTakesTheLock) {
  plant_meeting();
  grow(200002);  // ends in half a frame still being written
  const std::string id = start_streaming();
  EXPECT_EQ(cloud.requests_to("POST", "/api/meetings/live/start").size(), 1u);
  ASSERT_TRUE(eventually([&] { return info(id).bytes == 200000; }));
  grow(99998);
  ASSERT_TRUE(eventually([&] { return info(id).bytes == 300000; }));
  EXPECT_TRUE(eventually([&] { return meeting().sent_offset == 300000; }));

  LiveSessionInfo i = info(id);
  EXPECT_EQ(i.query, (std::vector<std::string>{"channels=2", "language=auto", "mode=flagship", "sampleRate=16000"}));
  auto header = [&](std::string_view name) -> std::string {
    for (auto& [k, v] : i.headers)
      if (k == name) return v;
    return "<none>";
  };
  EXPECT_EQ(header("Authorization"), "Bearer tok_test");
  EXPECT_EQ(header("X-Tovren-Skip-Org"), "1");
  for (const auto& [k, v] : i.headers) EXPECT_NE(k, "X-Tovren-Org-Id");

  // More than one tick carries is still waiting when the meeting finishes.
  grow(100000);
  fire_stop();
  ASSERT_TRUE(eventually([&] { return state->live_lock->is_locked() || info(id).stop_received; }));
  wait_like_upload();
  i = info(id);
  EXPECT_TRUE(i.stop_received);
  EXPECT_EQ(i.bytes_at_stop, 400000u);
  EXPECT_EQ(i.audio, audio);
  EXPECT_TRUE(eventually([&] { return info(id).closed; }));
  // The server sees the close before the socket's own close has returned and let go of the meeting.
  EXPECT_TRUE(eventually([&] { return !streaming(); }));
  EXPECT_EQ(meeting().sent_offset, 400000u);
  EXPECT_FALSE(meeting().live_stop);
}

// The cloud takes 20 s to answer the refetch a retrospective patch asks for: the recording streams on
// as it is captured, and a finish gets its stop exchange at once.
TEST_F(LiveSocket, ASlowRefetchNeitherHoldsUpTheAudioNorTheStop) {
  plant_meeting();
  grow(8000);
  const std::string id = start_streaming();
  ASSERT_TRUE(eventually([&] { return info(id).bytes == 8000; }));
  cloud.inject("GET", "/api/transcripts/*", Fault{.delay = 20s, .delay_only = true});
  cloud.live_push(id, Json{{"type", "retrospective_patch"}});
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to("GET", "/api/transcripts/*").empty(); }));

  const auto from = Clock::now();
  for (int i = 0; i < 20; ++i) {  // 2.5 s of audio, written as it comes
    grow(8000);
    std::this_thread::sleep_for(125ms);
  }
  const auto until = Clock::now();
  std::vector<Clock::time_point> arrivals{from};
  for (auto t : info(id).frame_times)
    if (t > from) arrivals.push_back(t);
  arrivals.push_back(until);
  Clock::duration longest{};
  for (std::size_t k = 1; k < arrivals.size(); ++k) longest = std::max(longest, arrivals[k] - arrivals[k - 1]);
  EXPECT_LE(longest, 1s);

  const auto stop_fired = Clock::now();
  fire_stop();
  ASSERT_TRUE(eventually([&] { return info(id).stop_received; }, 3s));
  EXPECT_LT(info(id).stop_at - stop_fired, 1s);
  wait_like_upload();
  EXPECT_LT(Clock::now() - stop_fired, 1s);  // "stopped" came back: the upload may start
  EXPECT_EQ(info(id).audio, audio);
}

TEST_F(LiveSocket, PausedMeetingSendsNothingThenDrainsTheBacklogInTickSizedFrames) {
  plant_meeting();
  grow(4000);
  const std::string id = start_streaming();
  ASSERT_TRUE(eventually([&] { return info(id).bytes == 4000; }));
  state->audio_engine->meeting_paused = true;
  grow(256000);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(info(id).bytes, 4000u);
  const std::uint64_t frames_before = info(id).frames;
  state->audio_engine->meeting_paused = false;
  ASSERT_TRUE(eventually([&] { return info(id).bytes == 260000; }));
  EXPECT_GE(info(id).frames - frames_before, 8u);  // at most 32,000 bytes a tick
  EXPECT_EQ(info(id).audio, audio);
}

TEST_F(LiveSocket, SessionNotConfirmedGetsACloseAndNoAudio) {
  struct Case {
    const char* name;
    LiveBehaviour behaviour;
    bool reject_upgrade;
    Clock::duration at_least;
  } cases[] = {
      {"other first message", LiveBehaviour{.first_message = R"({"type":"error","message":"busy"})"}, false, 0ms},
      {"nothing within 5 s", LiveBehaviour{.send_session_started = false}, false, 5s},
      {"upgrade refused", LiveBehaviour{}, true, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.set_live_behaviour(c.behaviour);
    cloud.clear_faults();
    if (c.reject_upgrade) cloud.inject("GET", "/api/meetings/live/*/stream", Fault{.status = 401, .body = "{}"});
    plant_meeting();
    grow(64000);
    const std::string id = create_cloud_meeting();
    const auto t0 = Clock::now();
    run(meeting_flow::run_live_meeting_socket(state, state->config.copy(), session_id, id));
    EXPECT_GE(Clock::now() - t0, c.at_least);
    EXPECT_LT(Clock::now() - t0, c.at_least + 3s);
    EXPECT_FALSE(streaming());
    EXPECT_EQ(info(id).bytes, 0u);
    if (!c.reject_upgrade) {
      EXPECT_TRUE(eventually([&] { return info(id).closed; }));
    }
  }
}

TEST_F(LiveSocket, MeetingThatWentAwayGetsStopAndCloseAtTheNextTick) {
  plant_meeting();
  const std::string id = start_streaming();
  // A cancel takes the meeting away (its signal may never fire).
  state->runtime_state.with([](app_core::RuntimeState& rs) { rs.active_meeting.reset(); });
  EXPECT_TRUE(eventually([&] { return info(id).stop_received && info(id).closed; }, 3s));
}

TEST_F(LiveSocket, UnansweredStopHoldsTheLockAboutTwoSecondsAtMost) {
  cloud.set_live_behaviour(LiveBehaviour{.answer_stop = false});
  plant_meeting();
  grow(8000);
  const std::string id = start_streaming();
  ASSERT_TRUE(eventually([&] { return info(id).bytes == 8000; }));
  const auto t0 = Clock::now();
  fire_stop();
  ASSERT_TRUE(eventually([&] { return state->live_lock->is_locked() || info(id).stop_received; }));
  wait_like_upload();
  const auto held = Clock::now() - t0;
  EXPECT_GE(held, 1700ms);
  EXPECT_LT(held, 4s);
  EXPECT_TRUE(info(id).stop_received);
  EXPECT_TRUE(eventually([&] { return info(id).closed; }));
}

TEST_F(LiveSocket, DroppedServerLeavesTheRestToTheAppendWithoutGap) {
  cloud.set_live_behaviour(LiveBehaviour{.drop_after_bytes = 96000});
  plant_meeting();
  grow(640000);
  const std::string id = start_streaming();
  ASSERT_TRUE(eventually([&] { return !streaming(); }));
  const std::uint64_t by_socket = info(id).bytes;
  // The append starts where the server last answered a ping: it had read that much for sure. Only the
  // frame it was reading when it dropped goes twice.
  const std::uint64_t from = meeting().sent_offset;
  EXPECT_LE(from, by_socket);
  EXPECT_GE(from + meeting_flow::kLiveTickBytes, by_socket);

  make_quiet_for(20s);
  run(meeting_flow::live_meeting_sync_tick(state));
  LiveSessionInfo i = info(id);
  EXPECT_EQ(i.appends, 1u);
  EXPECT_EQ(i.audio, audio.substr(0, by_socket));
  EXPECT_EQ(i.appended_audio, audio.substr(from));
  EXPECT_EQ(meeting().sent_offset, 640000u);
  auto appends = cloud.requests_to("POST", "/api/meetings/live/*/append");
  ASSERT_EQ(appends.size(), 1u);
  EXPECT_NE(appends[0].query().find("offsetSeconds=" + fmt_offset(from)), std::string::npos) << appends[0].query();
}

}  // namespace
}  // namespace tovren::test
