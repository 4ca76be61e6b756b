/*
 * Checks how live messages build up a transcript document and how locally kept notes are merged
 * into a finished one. A document starts from initial_live_transcript; each message then goes to
 * apply_live_message, which edits the document in place and returns an effect that says whether a
 * partial, a turn, a refetch or nothing came of it. keep_local_notes is tested apart from that
 * flow, on transcripts parsed from JSON. Each test builds its own documents, so no state passes
 * from one to the next.
 */
#include "meeting_flow/live_transcript.h"

#include <gtest/gtest.h>

#include "meeting_flow/meeting_lifecycle.h"

namespace tovren::meeting_flow {
namespace {

// StartDocument spells these values out again in its expected JSON, so a change here must be made
// there as well.
Json start_doc() {
  audio_engine::SpoolSessionMeta meta;
  meta.session_id = "mtg_0123456789ab";
  meta.title = "Standup";
  meta.provider_name = "Zoom";
  meta.created_at = "2026-01-01T10:00:00+00:00";
  return initial_live_transcript(meta);
}

TEST(LiveTranscriptTest, StartDocument) {
  EXPECT_EQ(start_doc(), Json::parse(R"({"id":"mtg_0123456789ab","title":"Standup",
      "createdAt":"2026-01-01T10:00:00+00:00","sourcePlatform":"Zoom","sourceType":"desktop_meeting","isLive":true,
      "text":"","segments":[],"speakerNames":{"A":"You"},"meetingNotes":""})"));
}

TEST(LiveTranscriptTest, MessagesChangeTheDocument) {
  struct Case {
    const char* name;
    Json before;  // null: the start document
    const char* message;
    LiveMessageEffect effect;
    Json after;  // the members compared (a null member: must be absent)
  };
  // A document with a partial pending, to show which messages clear it: a turn with text does, a
  // blank partial or blank turn does not.
  const Json partial_doc = [] {
    Json d = start_doc();
    d["livePartialText"] = "hel";
    return d;
  }();
  // A turn without an end gets one half a second after its start, so start 12 gives 12.5. Members
  // of the wrong type count as missing: start "3" becomes 0, a null end 0.5 and speaker 5 "A". The
  // text member is rebuilt from the segments, joined by a blank line, and duration stays at 9 when
  // a later turn ends at 4.
  const Case cases[] = {
      {"partial trimmed", nullptr, R"({"type":"partial","text":"  hello "})", LiveMessageEffect::Partial,
       {{"livePartialText", "hello"}}},
      {"blank partial", partial_doc, R"({"type":"partial","text":"   "})", LiveMessageEffect::None,
       {{"livePartialText", "hel"}}},
      {"partial without text", nullptr, R"({"type":"partial"})", LiveMessageEffect::None, {{"livePartialText", nullptr}}},
      {"first turn", partial_doc, R"({"type":"turn","turn":{"text":" Hi all ","start":1,"end":2.5,"speaker":"B"}})",
       LiveMessageEffect::Turn,
       {{"livePartialText", nullptr},
        {"segments", Json::parse(R"([{"id":"0","start":1,"end":2.5,"speaker":"B","text":"Hi all"}])")},
        {"text", "Hi all"},
        {"duration", 2.5}}},
      {"defaults", nullptr, R"({"type":"turn","turn":{"text":"x","start":12}})", LiveMessageEffect::Turn,
       {{"segments", Json::parse(R"([{"id":"0","start":12,"end":12.5,"speaker":"A","text":"x"}])")}}},
      {"malformed members", nullptr, R"({"type":"turn","turn":{"text":"x","start":"3","end":null,"speaker":5}})",
       LiveMessageEffect::Turn,
       {{"segments", Json::parse(R"([{"id":"0","start":0,"end":0.5,"speaker":"A","text":"x"}])")}}},
      {"blank turn keeps the partial", partial_doc, R"({"type":"turn","turn":{"text":"  "}})", LiveMessageEffect::None,
       {{"livePartialText", "hel"}, {"segments", Json::array()}}},
      {"turn missing", nullptr, R"({"type":"turn"})", LiveMessageEffect::None, {{"segments", Json::array()}}},
      {"second turn joins texts",
       Json::parse(R"({"segments":[{"id":"0","start":0,"end":9,"speaker":"A","text":"one"}],"duration":9})"),
       R"({"type":"turn","turn":{"text":"two","start":3,"end":4}})", LiveMessageEffect::Turn,
       {{"text", "one\n\ntwo"}, {"duration", 9}}},
      {"segments created when missing", Json::object(), R"({"type":"turn","turn":{"text":"a","end":2}})",
       LiveMessageEffect::Turn,
       {{"segments", Json::parse(R"([{"id":"0","start":0,"end":2,"speaker":"A","text":"a"}])")}, {"duration", 2}}},
      {"speaker YOU named", nullptr, R"({"type":"turn","turn":{"text":"a","speaker":"YOU"}})", LiveMessageEffect::Turn,
       {{"speakerNames", {{"A", "You"}, {"YOU", "You"}}}}},
      {"a given name stays", Json::parse(R"({"speakerNames":{"YOU":"Ana"}})"),
       R"({"type":"turn","turn":{"text":"a","speaker":"YOU"}})", LiveMessageEffect::Turn,
       {{"speakerNames", {{"YOU", "Ana"}}}}},
      {"patch asks for a refetch", nullptr, R"({"type":"retrospective_patch"})", LiveMessageEffect::Refetch,
       {{"segments", Json::array()}}},
      {"other types", nullptr, R"({"type":"stopped"})", LiveMessageEffect::None, {{"segments", Json::array()}}},
      {"not an object", nullptr, R"([1])", LiveMessageEffect::None, {{"segments", Json::array()}}},
  };
  for (const auto& c : cases) {
    Json doc = c.before.is_null() ? start_doc() : c.before;
    EXPECT_EQ(apply_live_message(doc, Json::parse(c.message)), c.effect) << c.name;
    // Only the members listed in the case are compared, so a change to some other member goes
    // unnoticed here.
    for (const auto& [key, want] : c.after.items()) {
      if (want.is_null()) {
        EXPECT_FALSE(doc.contains(key)) << c.name << ": " << key;
      } else {
        // The null default turns a missing member into a failed comparison that names the case,
        // where operator[] would insert the member.
        EXPECT_EQ(doc.value(key, Json()), want) << c.name << ": " << key;
      }
    }
  }
}

TEST(LiveTranscriptTest, TurnsNumberTheirSegmentsAndTheDocumentNeverShrinks) {
  Json doc = start_doc();
  apply_live_message(doc, Json::parse(R"({"type":"turn","turn":{"text":"a","start":0,"end":30}})"));
  // This turn ends at 6, before the 30 already reached, so duration must keep the larger value.
  // The ids follow the position in segments, as strings.
  apply_live_message(doc, Json::parse(R"({"type":"turn","turn":{"text":"b","start":5,"end":6}})"));
  ASSERT_EQ(doc["segments"].size(), 2u);
  EXPECT_EQ(doc["segments"][0]["id"], "0");
  EXPECT_EQ(doc["segments"][1]["id"], "1");
  EXPECT_EQ(doc["duration"], 30);
  // A document that is not an object is left alone, and a turn then changes nothing in it.
  Json odd = Json::array();
  // The effect is still Turn although nothing was stored, so it tells what the message was, not
  // that a segment was added.
  EXPECT_EQ(apply_live_message(odd, Json::parse(R"({"type":"turn","turn":{"text":"a"}})")), LiveMessageEffect::Turn);
  EXPECT_EQ(odd, Json::array());
}

TEST(LiveTranscriptTest, LocalNotesSurviveACloudTranscriptWithout) {
  struct Case {
    const char* transcript;
    const char* notes;
    const char* want;
  };
  // Local notes fill in only where the transcript has none or an empty string; "cloud" wins over
  // "mine". Empty local notes add no member at all, and a transcript that is not an object stays
  // as it is.
  const Case cases[] = {
      {R"({"id":"t"})", "mine", R"({"id":"t","meetingNotes":"mine"})"},
      {R"({"id":"t","meetingNotes":""})", "mine", R"({"id":"t","meetingNotes":"mine"})"},
      {R"({"id":"t","meetingNotes":"cloud"})", "mine", R"({"id":"t","meetingNotes":"cloud"})"},
      {R"({"id":"t"})", "", R"({"id":"t"})"},
      {R"([1])", "mine", R"([1])"},
  };
  for (const auto& c : cases) {
    Json t = Json::parse(c.transcript);
    keep_local_notes(t, c.notes);
    EXPECT_EQ(t, Json::parse(c.want)) << c.transcript;
  }
}

}  // namespace
}  // namespace tovren::meeting_flow
