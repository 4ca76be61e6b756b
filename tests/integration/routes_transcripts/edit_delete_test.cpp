// Changing one meeting: an edit of the recording meeting applied at once in memory and in its spool, sent
// to the cloud only once the cloud has the meeting; edits of finished meetings; deletes.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "meeting_flow/meeting_lifecycle.h"

namespace tovren::test {
namespace {

// Being signed in matters here: with a session present, the empty request log at the end shows
// that the missing cloud id is what kept the edit local.
TEST_F(TranscriptRoutes, EditOfTheRecordingMeetingBeforeTheCloudHasItStaysLocal) {
  sign_in();
  record_meeting("mtg_0123456789ab", std::nullopt);
  // Three names are seeded so that one patch can show a name replaced, removed and left alone,
  // plus a new one added.
  state->runtime_state.with([](app_core::RuntimeState& rs) {
    (*rs.live_transcript)["speakerNames"] = Json{{"A", "You"}, {"B", "Guest"}, {"C", "Third"}};
  });

  // Title is trimmed at both ends, while notes are kept exactly as typed. Speaker names are merged
  // key by key: B is replaced, null removes C, D is added with its number unconverted, and A,
  // which the patch does not mention, stays.
  const LocalReply a = patch("/local-api/transcripts/mtg_0123456789ab",
                         Json{{"title", "  Budget review \n"},
                              {"meetingNotes", "  keep spaces "},
                              {"speakerNames", {{"B", "Dana"}, {"C", nullptr}, {"D", 4}}},
                              {"toggleActionId", "a1"}});
  EXPECT_EQ(a.status, 200);
  const Json doc = live();
  EXPECT_EQ(a.json(), doc);
  EXPECT_EQ(doc["title"], "Budget review");
  EXPECT_EQ(doc["meetingNotes"], "  keep spaces ");
  EXPECT_EQ(doc["speakerNames"], Json({{"A", "You"}, {"B", "Dana"}, {"D", 4}}));
  // Title and notes live both in the live document and in the active meeting's metadata, so an
  // edit has to reach both copies.
  EXPECT_EQ(active().meta.title, "Budget review");
  EXPECT_EQ(active().meta.live_notes, "  keep spaces ");
  EXPECT_TRUE(cloud.requests().empty());
}

// The two copies of the title part ways here: a title that trims to nothing empties the live
// document's title, while the metadata keeps "Standup". No sign-in is needed, since the meeting
// has no cloud id.
TEST_F(TranscriptRoutes, EditWithABlankTitleKeepsTheMeetingTitle) {
  record_meeting("mtg_0123456789ab", std::nullopt);
  // With the key erased, the patch has to create the speakerNames object instead of merging into
  // one.
  state->runtime_state.with([](app_core::RuntimeState& rs) { rs.live_transcript->erase("speakerNames"); });
  // This edit uses the /local prefix, the other edits /local-api; both reach the same recording
  // meeting.
  const LocalReply a = patch("/local/transcripts/mtg_0123456789ab",
                         Json{{"title", "   "}, {"meetingNotes", ""}, {"speakerNames", {{"A", "Me"}}}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(active().meta.title, "Standup");
  EXPECT_EQ(live()["title"], "");
  EXPECT_EQ(live()["speakerNames"], Json({{"A", "Me"}}));

  // A speakerNames that is not an object is left alone.
  state->runtime_state.with([](app_core::RuntimeState& rs) { (*rs.live_transcript)["speakerNames"] = "odd"; });
  patch("/local-api/transcripts/mtg_0123456789ab", Json{{"speakerNames", {{"A", "Me"}}}});
  EXPECT_EQ(live()["speakerNames"], "odd");
}

// A local id other than the recording meeting's is answered with a plain ok, not an error, and
// touches neither the live document nor the cloud.
TEST_F(TranscriptRoutes, EditOfAnotherLocalIdChangesNothing) {
  record_meeting("mtg_0123456789ab", std::nullopt);
  const LocalReply a = patch("/local-api/transcripts/mtg_ffffffffffff", Json{{"title", "Other"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json(), Json({{"ok", true}}));
  EXPECT_EQ(active().meta.title, "Standup");
  EXPECT_EQ(live()["title"], "Standup");
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(TranscriptRoutes, EditOfTheRecordingMeetingGoesToItsCloudIdOnceItExists) {
  sign_in();
  // The cloud must hold the record before the edit, or it would refuse the patch with "Meeting not
  // found".
  cloud.add_transcript(Json{{"id", "tr_live_1"}, {"title", "Standup"}, {"segments", Json::array()}});
  record_meeting("mtg_0123456789ab", "tr_live_1");
  // The cached list starts without the recording meeting, so its record is inserted at the front:
  // one entry, tr_0, becomes two.
  set_cached({Json{{"id", "tr_0"}}});

  const Json edit = {{"title", " Retro "}, {"replaceSpeakerNames", true}};
  const LocalReply a = patch("/local-api/transcripts/mtg_0123456789ab", edit);
  EXPECT_EQ(a.status, 200);
  const auto sent = cloud.requests_to("PATCH", "/api/transcripts/*");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path(), "/api/transcripts/tr_live_1");
  EXPECT_EQ(body_of(sent[0]), edit);  // the page's body as it came, spaces and all

  const Json record = cloud.transcript("tr_live_1").value();
  EXPECT_EQ(a.json(), record);
  EXPECT_EQ(live(), record);  // the cloud's record is the live document from now on
  // Only the local copy is trimmed by the program: " Retro " went out with its spaces, yet the
  // metadata holds "Retro".
  EXPECT_EQ(active().meta.title, "Retro");
  const auto list = cached();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], record);
}

TEST_F(TranscriptRoutes, EditOfAFinishedMeetingReplacesOrInsertsTheCachedRecord) {
  sign_in();
  cloud.add_transcript(Json{{"id", "tr_1"}, {"title", "Old"}});
  set_cached({Json{{"id", "tr_0"}}, Json{{"id", "tr_1"}, {"title", "Old"}}});
  LocalReply a = patch("/local-api/transcripts/tr_1", Json{{"title", "New"}, {"starred", true}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json(), Json({{"id", "tr_1"}, {"starred", true}, {"title", "New"}}));
  // A record already in the list is replaced where it stands, so tr_1 stays second.
  EXPECT_EQ(cached(), (std::vector<Json>{Json{{"id", "tr_0"}}, a.json()}));

  // A reply that is not under "transcript" is the record; one without a string id changes no list.
  cloud.inject("PATCH", "/api/transcripts/*", canned(200, R"({"id":"tr_9","title":"Nine"})"));
  a = patch("/local-api/transcripts/tr_9", Json{{"title", "Nine"}});
  EXPECT_EQ(a.json(), Json({{"id", "tr_9"}, {"title", "Nine"}}));
  // tr_9 was not in the list, so it goes to the front and the list grows from two to three.
  EXPECT_EQ(cached().front(), a.json());
  cloud.inject("PATCH", "/api/transcripts/*", canned(200, R"({"transcript":null})"));
  a = patch("/local-api/transcripts/tr_9", Json{{"title", "Nine"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "null");
  // The null record was still passed to the page with status 200, but it has no id to match, so
  // the count stays at three.
  EXPECT_EQ(cached().size(), 3u);
}

// The local change comes first and is not rolled back: tr_gone was never added to the cloud, so
// the page gets a 502 while the notes stay edited. The recording meeting is addressed here by its
// cloud id, which works as its local id does.
TEST_F(TranscriptRoutes, EditCloudFailureKeepsTheLocalChange) {
  sign_in();
  record_meeting("mtg_0123456789ab", "tr_gone");
  LocalReply a = patch("/local-api/transcripts/tr_gone", Json{{"meetingNotes", "Agenda"}});
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.json(), Json({{"error", "Meeting not found"}}));
  EXPECT_EQ(active().meta.live_notes, "Agenda");
  EXPECT_EQ(live()["meetingNotes"], "Agenda");

  state->config.lock()->server_url = std::string(kDeadServer);
  a = patch("/local-api/transcripts/tr_other", Json{{"title", "X"}});
  // With no reply from the cloud there is no reason to pass on, so a fixed text is used.
  EXPECT_EQ(a.json(), Json({{"error", "Failed updating meeting"}}));
  // The server address is still the dead one, so getting the sign-in message shows that the
  // session is checked before the cloud is tried.
  state->config.lock()->session_token.reset();
  a = patch("/local-api/transcripts/tr_other", Json{{"title", "X"}});
  EXPECT_EQ(a.json(), Json({{"error", "Sign in to Tovren Desktop first"}}));

  // A body that is not JSON is refused before anything changes.
  Call bad{"PATCH", "/local-api/transcripts/mtg_0123456789ab", Json{{"meetingNotes", "lost"}}, TokenIn::Header,
           {{"Content-Type", "text/plain"}}};
  // The text/plain content type is what earns the 415. The edit targets the recording meeting, so
  // notes reading "lost" would reveal a change made before the refusal.
  EXPECT_EQ(call(bad).status, 415);
  EXPECT_EQ(active().meta.live_notes, "Agenda");
}

// The whole road: a meeting recorded on the (fake) devices, renamed while it records, keeps the new title
// and notes in its spool metadata file.
TEST_F(TranscriptRoutes, EditOfTheRecordingMeetingRewritesItsSpoolMetadata) {
  meeting_flow::start_meeting(state, "Standup", "Manual", "Tovren", std::nullopt, false);
  // The id is copied out under the lock, and is empty when no meeting started; the check below
  // then stops the test before a path is built from it.
  const auto session = state->runtime_state.with([](app_core::RuntimeState& rs) {
    return rs.active_meeting ? rs.active_meeting->meta.session_id : std::string();
  });
  ASSERT_FALSE(session.empty());

  const LocalReply a = patch("/local-api/transcripts/" + session, Json{{"title", "Renamed"}, {"meetingNotes", "n1"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json()["title"], "Renamed");
  // The file is read straight after the reply with no wait, so the rewrite must be finished by the
  // time the route answers.
  std::ifstream in(state->spool_dir / (session + ".meta.json"));
  std::stringstream text;
  text << in.rdbuf();
  const Json meta = Json::parse(text.str(), nullptr, false);
  EXPECT_EQ(meta["title"], "Renamed");
  EXPECT_EQ(meta["liveNotes"], "n1");
  // The checks after the edit do not stop the test when they fail, so the recording is still
  // cancelled.
  meeting_flow::cancel_meeting(state);
}

TEST_F(TranscriptRoutes, DeleteDropsTheMeetingFromTheCachedList) {
  sign_in();
  cloud.add_transcript(Json{{"id", "tr_1"}});
  // Only an object whose id is the string "tr_1" may go. The numeric id and the bare string "tr_1"
  // must neither match nor upset the search, so four entries become three.
  set_cached({Json{{"id", "tr_1"}}, Json{{"id", 1}}, Json("tr_1"), Json{{"id", "tr_2"}}});
  LocalReply a = call(Call{"DELETE", "/local-api/transcripts/tr_1", std::nullopt, TokenIn::Header, {}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json(), Json({{"ok", true}}));
  EXPECT_FALSE(cloud.transcript("tr_1"));
  EXPECT_EQ(cached(), (std::vector<Json>{Json{{"id", 1}}, Json("tr_1"), Json{{"id", "tr_2"}}}));

  // Not in the cloud: the cloud's reason, and the list stays.
  a = call(Call{"DELETE", "/local-api/transcripts/tr_2", std::nullopt, TokenIn::Header, {}});
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.json(), Json({{"error", "Meeting not found"}}));
  // tr_2 is in this list, so dropping it despite the cloud's refusal would leave two.
  EXPECT_EQ(cached().size(), 3u);

  // An empty 204 counts as success, and deleting an id that is not in the list leaves the list as
  // it was.
  cloud.inject("DELETE", "/api/transcripts/*", canned(204, "", ""));
  a = call(Call{"DELETE", "/local-api/transcripts/tr_unknown", std::nullopt, TokenIn::Header, {}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(cached().size(), 3u);

  state->config.lock()->server_url = std::string(kDeadServer);
  a = call(Call{"DELETE", "/local-api/transcripts/tr_2", std::nullopt, TokenIn::Header, {}});
  EXPECT_EQ(a.json(), Json({{"error", "Failed deleting meeting"}}));
}

}  // namespace
}  // namespace tovren::test
