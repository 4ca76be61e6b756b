#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The live notes route over the real local server: local state, the spool metadata and the cloud edit,
// and where an edit goes once the meeting has stopped.
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <future>

#include "audio_engine/audio_engine.h"
#include "audio_engine/spool.h"
#include "base/atomic_file.h"
#include "fixture.h"
#include "support/wait.h"

namespace tovren::test {
namespace {

using app_core::RuntimeState;

class NotesRoutes : public ControlRoutes {
 protected:
  void TearDown() override {
    if (state->audio_engine->meeting_recording.load()) post("/local-api/meeting/cancel", std::nullopt);
    ControlRoutes::TearDown();
  }
  // A recording meeting with its spool writer open; signed out so that no cloud meeting is made.
  std::string start_recording() {
    const LocalReply r = post("/local-api/meeting/start", Json::object());
    EXPECT_EQ(r.status, 200);
    return r.json().at("sessionId").get<std::string>();
  }
  std::string stored_notes(const std::string& id) {
    return Json::parse(read_file(audio_engine::spool_meta_path(state->spool_dir, id))).at("liveNotes").get<std::string>();
  }
  LocalReply notes(const Json& body, bool token = true) { return post("/local-api/live/notes", body, token); }
  std::vector<RecordedRequest> patches() { return cloud.requests_to("PATCH", "/api/transcripts/*"); }

  Json stored_meta(const std::string& id) {
    return Json::parse(read_file(audio_engine::spool_meta_path(state->spool_dir, id)));
  }
  std::optional<std::string> cloud_id_of_meeting() {
    return state->runtime_state.with([](RuntimeState& rs) -> std::optional<std::string> {
      return rs.active_meeting ? rs.active_meeting->meta.remote_transcript_id : std::nullopt;
    });
  }
  // Until the cloud has heard nothing for half a second: what follows an upload's answer (the owed sends,
  // the workspace reload) runs after its slot is free, and a meeting started meanwhile is not what these
  // tests look at.
  void wait_for_a_quiet_cloud() {
    std::size_t seen = cloud.requests().size();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::size_t now = cloud.requests().size();
      if (now != seen) {
        seen = now;
        quiet_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quiet_since >= std::chrono::milliseconds(500)) {
        return;
      }
    }
  }
  // Signed in, a meeting that records for a moment; with `live` its cloud meeting exists first.
  std::string record_signed_in(bool live) {
    wait_for_a_quiet_cloud();
    sign_in();
    if (!live) cloud.inject("POST", "/api/meetings/live/start", {.status = 503, .body = R"({"error":"busy"})"});
    const std::string id = start_recording();
    if (live) {
      EXPECT_TRUE(eventually([&] { return cloud_id_of_meeting().has_value(); }, std::chrono::seconds(5)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return id;
  }
  bool upload_over(const std::string& id) {
    return !runtime_state().current_upload_id && stored_meta(id).value("status", "") != "recording";
  }
  // The notes of the cloud meeting the recording became; none while it has none.
  std::optional<std::string> cloud_notes_of(const std::string& id) {
    const Json meta = stored_meta(id);
    if (meta.value("status", "") != "uploaded" || !meta["remoteTranscriptId"].is_string()) return std::nullopt;
    const auto t = cloud.transcript(meta["remoteTranscriptId"].get<std::string>());
    if (!t) return std::nullopt;
    return t->value("meetingNotes", std::string());
  }
};

TEST_F(NotesRoutes, BeforeTheCloudMeetingExistsNotesStayLocal) {
  const std::string id = start_recording();
  sign_in();
  const LocalReply r = notes(Json{{"notes", "  agenda: budget "}, {"transcriptId", id}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), Json({{"ok", true}}));
  const RuntimeState rs = runtime_state();
  EXPECT_EQ(rs.active_meeting->meta.live_notes, "  agenda: budget ");
  EXPECT_EQ(rs.live_transcript->at("meetingNotes"), "  agenda: budget ");
  EXPECT_EQ(stored_notes(id), "  agenda: budget ");
  EXPECT_TRUE(patches().empty());
}

TEST_F(NotesRoutes, WhichMemberGivesTheNotes) {
  const std::string id = start_recording();
  struct Case {
    Json body;
    std::string stored;
  };
  const Case cases[] = {
      {Json{{"notes", "a"}, {"meetingNotes", "b"}}, "a"},
      {Json{{"notes", nullptr}, {"meetingNotes", "b"}}, ""},
      {Json{{"notes", 3}}, ""},
      {Json{{"meetingNotes", "only b"}}, "only b"},
      {Json{{"notes", ""}}, ""},
      {Json::array({"x"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_compact(c.body));
    state->runtime_state.with([](RuntimeState& rs) { rs.active_meeting->meta.live_notes = "old"; });
    ASSERT_EQ(notes(c.body).status, 200);
    EXPECT_EQ(runtime_state().active_meeting->meta.live_notes, c.stored);
    EXPECT_EQ(stored_notes(id), c.stored);
  }
}

TEST_F(NotesRoutes, OnceTheCloudKnowsTheMeetingTheNotesGoThere) {
  const std::string id = start_recording();
  state->runtime_state.with([](RuntimeState& rs) { rs.active_meeting->meta.remote_transcript_id = "tr_live"; });
  cloud.add_transcript(Json{{"id", "tr_live"}, {"title", "Live"}, {"text", ""}});
  sign_in();
  ASSERT_EQ(notes(Json{{"notes", "decisions"}, {"transcriptId", id}}).status, 200);
  const auto sent = patches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path(), "/api/transcripts/tr_live");
  EXPECT_EQ(body_of(sent[0]), Json({{"meetingNotes", "decisions"}}));

  // Signed out, the same request stays local.
  state->config.lock()->session_token.reset();
  cloud.clear_requests();
  ASSERT_EQ(notes(Json{{"notes", "more"}, {"transcriptId", id}}).status, 200);
  EXPECT_TRUE(patches().empty());
  EXPECT_EQ(stored_notes(id), "more");
}

TEST_F(NotesRoutes, WithoutAMeetingOnlyTheCloudEditIsSent) {
  cloud.add_transcript(Json{{"id", "tr_old"}, {"title", "Old"}, {"text", ""}});
  sign_in();
  ASSERT_EQ(notes(Json{{"notes", "follow-up"}, {"transcriptId", " tr_old "}}).status, 200);
  const auto sent = patches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path(), "/api/transcripts/tr_old");
  EXPECT_FALSE(runtime_state().active_meeting);
  EXPECT_FALSE(runtime_state().live_transcript);
}

TEST_F(NotesRoutes, ACloudFailureIsOnlyLogged) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  spdlog::default_logger()->sinks().push_back(sink);
  sign_in();
  Fault fault;
  fault.status = 500;
  fault.body = R"({"error":"database down"})";
  cloud.inject("PATCH", "/api/transcripts/*", fault);
  const LocalReply r = notes(Json{{"notes", "x"}, {"transcriptId", "tr_1"}});
  spdlog::default_logger()->sinks().pop_back();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), Json({{"ok", true}}));
  bool logged = false;
  for (const auto& line : sink->last_formatted())
    logged = logged || (line.find("Live notes cloud sync deferred") != std::string::npos &&
                        line.find("database down") != std::string::npos && line.find("warn") != std::string::npos);
  EXPECT_TRUE(logged);
}

// The page's last autosave (or a rename) can come after the Stop, when the upload already holds the
// recording: it reaches the cloud meeting the upload makes, or fails; it never answers ok and is dropped.
TEST_F(NotesRoutes, EditsMadeWhileTheUploadHoldsTheRecordingReachTheCloudOrFail) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool live;
    Fault upload;  // the upload's last request, slowed so the notes come while it runs
    bool saved;
  };
  const Case cases[] = {
      {"live meeting finalized", true, {.delay = 300ms, .delay_only = true}, true},
      {"live meeting whose finalize fails", true, {.status = 500, .body = R"({"error":"down"})", .delay = 300ms}, false},
      {"recording transcribed as a new meeting", false, {.delay = 300ms, .delay_only = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = record_signed_in(c.live);
    const std::string upload_path = c.live ? "/api/meetings/live/*/finalize" : "/api/transcribe";
    cloud.inject("POST", upload_path, c.upload);
    const std::size_t uploads_before = cloud.requests_to("POST", upload_path).size();
    ASSERT_EQ(post("/local-api/meeting/stop").status, 200);
    ASSERT_TRUE(eventually([&] { return cloud.requests_to("POST", upload_path).size() > uploads_before; }, 10s));

    const std::string text = std::string("last words: ") + c.name;
    const std::string title = std::string("Renamed: ") + c.name;
    auto renamed = std::async(std::launch::async, [&] {
      return call(LocalCall{.method = "PATCH", .target = "/local-api/transcripts/" + id, .body = Json{{"title", title}}});
    });
    const LocalReply r = notes(Json{{"notes", text}, {"transcriptId", id}});
    const LocalReply rename = renamed.get();
    ASSERT_TRUE(eventually([&] { return upload_over(id); }, 10s));
    if (c.saved) {
      // What the upload did not carry is owed by the record and sent right after its mark, once the upload
      // has let go of its slot.
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_TRUE(eventually([&] { return cloud_notes_of(id) == text; }, 10s)) << cloud_notes_of(id).value_or("(none)");
      EXPECT_EQ(rename.status, 200) << rename.body;
      const Json meta = stored_meta(id);
      ASSERT_TRUE(meta["remoteTranscriptId"].is_string());
      const std::string cloud_id = meta["remoteTranscriptId"].get<std::string>();
      EXPECT_TRUE(eventually([&] { return cloud.transcript(cloud_id)->value("title", "") == title; }, 10s));
    } else {
      // The recording stays pending, and its record holds both edits for the next upload.
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(rename.status, 200) << rename.body;
      const Json meta = stored_meta(id);
      EXPECT_EQ(meta.value("status", ""), "pending_upload");
      EXPECT_EQ(meta.value("liveNotes", ""), text);
      EXPECT_EQ(meta.value("title", ""), title);
    }
  }
}

// Saves from the moment of the Stop to 90 ms after it, naming the meeting by its local id or by its cloud
// id: each one answered ok is in the cloud meeting once the upload is over.
TEST_F(NotesRoutes, EveryNotesSaveAnsweredOkJustAfterTheStopReachesTheCloudMeeting) {
  using namespace std::chrono_literals;
  constexpr int kSaves = 16;
  int answered_ok = 0;
  for (int i = 0; i < kSaves; ++i) {
    SCOPED_TRACE(i);
    const std::string id = record_signed_in(true);
    const std::optional<std::string> cloud_id = cloud_id_of_meeting();
    ASSERT_TRUE(cloud_id);
    const std::string text = "notes of save " + std::to_string(i);
    ASSERT_EQ(post("/local-api/meeting/stop").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 90 / (kSaves - 1)));
    const LocalReply r = notes(Json{{"notes", text}, {"transcriptId", i % 2 == 0 ? id : *cloud_id}});
    ASSERT_TRUE(eventually([&] { return upload_over(id); }, 10s));
    if (r.status != 200) continue;
    ++answered_ok;
    // Notes that came once the cloud had the recording follow it there.
    EXPECT_TRUE(eventually([&] { return cloud_notes_of(id) == text; }, 10s)) << cloud_notes_of(id).value_or("(none)");
  }
  EXPECT_GT(answered_ok, 0);
}

// Saves in a row, from the moment the Stop is sent to 50 ms after, and from the moment it is answered to
// 200 ms after, through the notes route and the transcript edit, naming the meeting by its local id and
// by its cloud id, while the finalize takes a moment: the cloud meeting ends with the last notes and the
// last title answered ok.
TEST_F(NotesRoutes, TheCloudKeepsTheLastEditAnsweredOkAroundTheStop) {
  using namespace std::chrono_literals;
  struct Row {
    bool after_answer;
    std::chrono::milliseconds offset;
  };
  const Row rows[] = {{false, 0ms},  {false, 10ms}, {false, 25ms},  {false, 50ms}, {true, 0ms},
                      {true, 20ms},  {true, 50ms},  {true, 100ms}, {true, 200ms}};
  constexpr int kSaves = 4;
  int trial = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.after_answer ? "after the answer + " : "after the Stop is sent + ") +
                 std::to_string(row.offset.count()) + " ms");
    const std::string id = record_signed_in(true);
    const std::optional<std::string> cloud_id = cloud_id_of_meeting();
    ASSERT_TRUE(cloud_id);
    cloud.inject("POST", "/api/meetings/live/*/finalize", {.delay = 150ms, .delay_only = true});
    auto stop = std::async(std::launch::async, [this] { return post("/local-api/meeting/stop"); });
    if (row.after_answer) {
      ASSERT_EQ(stop.get().status, 200);
    }
    std::this_thread::sleep_for(row.offset);
    std::optional<std::string> last_notes;
    std::optional<std::string> last_title;
    for (int k = 0; k < kSaves; ++k) {
      const std::string named = (k + trial) % 2 == 0 ? id : *cloud_id;
      const std::string text = "notes " + std::to_string(trial) + "." + std::to_string(k);
      const std::string title = "Title " + std::to_string(trial) + "." + std::to_string(k);
      const bool by_edit = k % 2 == 1;
      const LocalReply r =
          by_edit ? call(LocalCall{.method = "PATCH", .target = "/local-api/transcripts/" + named,
                                   .body = Json{{"title", title}, {"meetingNotes", text}}})
                  : notes(Json{{"notes", text}, {"transcriptId", named}});
      if (r.status != 200) continue;
      last_notes = text;
      if (by_edit) last_title = title;
    }
    if (!row.after_answer) {
      ASSERT_EQ(stop.get().status, 200);
    }
    ASSERT_TRUE(eventually([&] { return upload_over(id); }, 10s));
    ASSERT_TRUE(last_notes.has_value());
    // What came once the cloud had the recording follows it there.
    EXPECT_TRUE(eventually([&] { return cloud_notes_of(id) == last_notes; }, 10s))
        << cloud_notes_of(id).value_or("(none)");
    const Json meta = stored_meta(id);
    ASSERT_TRUE(meta["remoteTranscriptId"].is_string());
    if (last_title) {
      // The title the cloud keeps is the last one sent to that meeting, by an edit or by the finalize.
      const std::string meeting = meta["remoteTranscriptId"].get<std::string>();
      auto kept_title = [&] {
      std::optional<std::string> kept;
      for (const RecordedRequest& r : cloud.requests()) {
        if (r.path().find(meeting) == std::string::npos) continue;
        if (r.method == "PATCH") {
          const Json sent = body_of(r);
          if (sent.is_object() && sent.contains("title")) kept = sent["title"].get<std::string>();
        } else if (r.path().ends_with("/finalize")) {
          for (const FormPart& part : parse_multipart(r.header("Content-Type").value_or(""), r.body))
            if (part.name == "title") kept = part.data;
        }
      }
      return kept;
      };
      EXPECT_TRUE(eventually([&] { return kept_title() == last_title; }, 10s)) << kept_title().value_or("(none)");
    }
    cloud.clear_faults();
    ++trial;
  }
}

TEST_F(NotesRoutes, WrongTokenChangesNothing) {
  const std::string id = start_recording();
  sign_in();
  state->runtime_state.with([](RuntimeState& rs) { rs.active_meeting->meta.remote_transcript_id = "tr_live"; });
  const LocalReply r = notes(Json{{"notes", "secret"}, {"transcriptId", "tr_live"}}, false);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(runtime_state().active_meeting->meta.live_notes, "");
  EXPECT_EQ(stored_notes(id), "");
  EXPECT_TRUE(patches().empty());
}

}  // namespace
}  // namespace tovren::test
