// Faults are written with designated initializers that name only what each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "fixture.h"
#include "meeting_flow/live_transcript.h"
#include "meeting_flow/meeting_lifecycle.h"

namespace tovren::meeting_flow {
namespace {

using app_core::RuntimeState;

// Messages applied to a recording meeting's document through the shared state.
class LiveMessages : public test::MeetingsFixture {
 protected:
  // The base SetUp runs first because the shared state used below comes from the fixture. The
  // active meeting and the live document are then seeded from one meta under a single lock, so
  // they agree on ids and title.
  void SetUp() override {
    MeetingsFixture::SetUp();
    session = "mtg_00000000abcd";
    audio_engine::SpoolSessionMeta meta;
    meta.session_id = session;
    meta.title = "Standup";
    meta.remote_transcript_id = "tr_live";
    state->runtime_state.with([&](RuntimeState& rs) {
      rs.active_meeting = app_core::ActiveMeeting{};
      rs.active_meeting->meta = meta;
      rs.live_transcript = initial_live_transcript(meta);
    });
  }
  // Blocks until the handler's task ends, so its direct effects can be checked on the next line. A
  // refetch started by a patch may still be running then, which is why those tests poll.
  void handle(const std::string& session_id, const char* message) {
    block_on(*runtime, handle_live_transcript_message(state, session_id, "tr_live", Json::parse(message)));
  }
  // Returns a copy made under the lock, so a later change cannot alter a saved result. The live
  // transcript must be set, as SetUp does.
  Json document() { return state->runtime_state.with([](RuntimeState& rs) { return *rs.live_transcript; }); }
  // Taking events also removes them: a second count sees only what was broadcast since the first.
  std::size_t count(const std::string& name) { return take_events(name).size(); }

  std::string session;
};

TEST_F(LiveMessages, PartialsAndTurnsReachTheDocumentTheCacheAndThePages) {
  handle(session, R"({"type":"partial","text":"hel"})");
  EXPECT_EQ(document()["livePartialText"], "hel");
  {
    // Taking the partial's event here also keeps it out of the list of names drained at the end.
    const auto live = take_events("live_transcript");
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0]["livePartialText"], "hel");
  }
  EXPECT_TRUE(state->runtime_state.lock()->workspace.transcripts.empty());  // a partial is not cached

  handle(session, R"({"type":"turn","turn":{"text":"hello","start":0,"end":1}})");
  EXPECT_FALSE(document().contains("livePartialText"));
  EXPECT_EQ(document()["text"], "hello");
  {
    auto rs = state->runtime_state.lock();
    ASSERT_EQ(rs->workspace.transcripts.size(), 1u);
    // The cache entry goes by the local session id, not by "tr_live".
    EXPECT_EQ(rs->workspace.transcripts[0]["id"], session);
  }
  // Drain: a turn broadcasts the document and publishes the state.
  UiEvent ev;
  std::vector<std::string> names;
  while (events->try_recv(ev) == EventBus::Receiver::Status::Event) names.push_back(ev.name);
  // Comparing whole vectors checks the order too, and that no other event was sent.
  EXPECT_EQ(names, (std::vector<std::string>{"live_transcript", "state"}));
}

TEST_F(LiveMessages, MessagesForAnotherMeetingAreDropped) {
  const Json before = document();
  // The remote id is still "tr_live", so only the session id can cause the drop.
  handle("mtg_ffffffffffff", R"({"type":"turn","turn":{"text":"stray"}})");
  handle("mtg_ffffffffffff", R"({"type":"retrospective_patch"})");
  EXPECT_EQ(document(), before);
  EXPECT_EQ(count("live_transcript"), 0u);
  EXPECT_TRUE(cloud.requests_to("GET", "/api/transcripts/*").empty());
}

TEST_F(LiveMessages, APatchFetchesTheRevisedTranscriptKeepingLocalNotes) {
  cloud.add_transcript(Json{{"id", "tr_live"}, {"title", "Revised"}, {"text", "better"}});
  // Set after the document was seeded and absent from the cloud's record, so the notes checked
  // below can only come from the active meeting's meta.
  state->runtime_state.with([](RuntimeState& rs) { rs.active_meeting->meta.live_notes = "my notes"; });
  handle(session, R"({"type":"retrospective_patch"})");
  ASSERT_TRUE(eventually([&] { return document().value("text", "") == "better"; }));
  const Json doc = document();
  EXPECT_EQ(doc["id"], "tr_live");
  EXPECT_EQ(doc["meetingNotes"], "my notes");
  // Also uses up this event, so the zero count at the end covers the failed fetch alone.
  EXPECT_TRUE(eventually([&] { return count("live_transcript") == 1; }));

  // A failed fetch leaves the document alone.
  cloud.inject("GET", "/api/transcripts/*", {.status = 500, .body = R"({"error":"down"})"});
  handle(session, R"({"type":"retrospective_patch"})");
  // Two counts the successful fetch as well. The request is seen before its reply is handled,
  // hence the pause that follows.
  ASSERT_TRUE(eventually([&] { return cloud.requests_to("GET", "/api/transcripts/*").size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(document(), doc);
  EXPECT_EQ(count("live_transcript"), 0u);
}

// Two patches in a row, the cloud answering the first one last: the document ends as the newer reply has
// it, whatever order the replies come in.
TEST_F(LiveMessages, TheNewestRefetchWins) {
  cloud.add_transcript(Json{{"id", "tr_live"}, {"title", "Live"}, {"text", "newer"}});
  cloud.inject("GET", "/api/transcripts/*",
               {.status = 200, .body = R"({"id":"tr_live","title":"Live","text":"older"})",
                .delay = std::chrono::milliseconds(700)});
  handle(session, R"({"type":"retrospective_patch"})");
  // The first request must arrive before the second patch is sent, or the second could draw the
  // delayed "older" reply.
  ASSERT_TRUE(eventually([&] { return cloud.requests_to("GET", "/api/transcripts/*").size() == 1; }));
  handle(session, R"({"type":"retrospective_patch"})");
  ASSERT_TRUE(eventually([&] { return document().value("text", "") == "newer"; }));
  // The first request had already arrived, so its 700 ms delay ends well within these 1200 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the older reply's time has passed
  EXPECT_EQ(document().value("text", ""), "newer");
}

}  // namespace
}  // namespace tovren::meeting_flow
