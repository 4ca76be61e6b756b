// A meeting belongs to the workspace it was recorded in: switching the sidebar while it records, or before
// its upload, moves none of its requests to another workspace. Only the headers the fake cloud recorded
// are looked at; it keeps one model for every organisation.
#include <thread>

#include "api_client/workspace.h"
#include "audio_engine/audio_engine.h"
#include "base/async.h"
#include "base/atomic_file.h"
#include "fixture.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "meeting_flow/spool_upload.h"
#include "platform/fake/audio_fake.h"

namespace tovren::test {
namespace {

using namespace std::chrono_literals;
using app_core::RuntimeState;
using audio_engine::SpoolStatus;

class MeetingWorkspace : public AccountRoutes {
 protected:
  void SetUp() override {
    AccountRoutes::SetUp();
    fake->audio->set_source("fake-mic", platform::FakeSource::tone(440.0, 0.5f));
    ASSERT_EQ(post("/local-api/auth/password", Json{{"email", "test@example.com"}, {"password", "secret"}}).status, 200);
    ASSERT_TRUE(eventually([&] { return runtime_state().workspace.user.is_object(); }, 10s));
  }
  void TearDown() override {
    if (state->audio_engine->meeting_recording.load()) meeting_flow::cancel_meeting(state);
    AccountRoutes::TearDown();
  }

  void switch_to(const std::string& org) {
    ASSERT_EQ(post("/local-api/workspace/switch", Json{{"orgId", org}}).status, 200) << org;
  }
  // The workspace a request went to: the organisation it named, or "personal" for the skip header.
  static std::string workspace(const RecordedRequest& r) {
    if (auto org = r.header("X-Tovren-Org-Id")) return r.header("X-Tovren-Skip-Org") ? "both" : *org;
    return r.header("X-Tovren-Skip-Org") == "1" ? "personal" : "none";
  }
  std::vector<RecordedRequest> naming(const std::string& cloud_id) {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : cloud.requests())
      if (r.target.find(cloud_id) != std::string::npos) out.push_back(r);
    return out;
  }
  audio_engine::SpoolSessionMeta read_meta(const std::string& id) {
    return audio_engine::spool_meta_from_json(
        parse_json_strict(read_file(audio_engine::spool_meta_path(state->spool_dir, id))));
  }
  std::optional<std::string> active_cloud_id() {
    return state->runtime_state.with([](RuntimeState& rs) -> std::optional<std::string> {
      return rs.active_meeting ? rs.active_meeting->meta.remote_transcript_id : std::nullopt;
    });
  }
};

TEST_F(MeetingWorkspace, AMeetingStartedInAnOrganisationStaysThereWhenTheSidebarSwitchesToPersonal) {
  switch_to("org_beta");
  const LocalReply started = post("/local-api/meeting/start", Json{{"title", "Beta standup"}});
  ASSERT_EQ(started.status, 200);
  const std::string id = started.json()["sessionId"].get<std::string>();
  std::string cloud_id;
  ASSERT_TRUE(eventually([&] {
    cloud_id = active_cloud_id().value_or("");
    return !cloud_id.empty() && cloud.live_session(cloud_id) && cloud.live_session(cloud_id)->bytes > 0;
  }, 10s));
  const std::vector<RecordedRequest> starts = cloud.requests_to("POST", "/api/meetings/live/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(workspace(starts[0]), "org_beta");

  // The user goes to the Personal workspace while the meeting records, writes notes, and stops.
  switch_to("personal");
  EXPECT_EQ(post("/local-api/live/notes", Json{{"notes", "During"}, {"transcriptId", cloud_id}}).status, 200);
  ASSERT_EQ(post("/local-api/meeting/stop").status, 200);
  ASSERT_TRUE(eventually([&] { return read_meta(id).status == SpoolStatus::Uploaded; }, 30s));
  ASSERT_TRUE(eventually([&] { return !runtime_state().current_upload_id; }, 10s));

  // Later, from the Personal workspace: notes by the local id, a new title and a read by the cloud id.
  EXPECT_EQ(post("/local-api/live/notes", Json{{"notes", "After"}, {"transcriptId", id}}).status, 200);
  EXPECT_EQ(call({.method = "PATCH", .target = "/local-api/transcripts/" + cloud_id, .body = Json{{"title", "Renamed"}}})
                .status,
            200);
  EXPECT_EQ(get("/local-api/transcripts/" + cloud_id).status, 200);
  // The stopped meeting's notes, and the title while they are on their way, are owed to the cloud meeting
  // and sent from its record in the background, both in one request when they meet there.
  ASSERT_TRUE(eventually([&] { return read_meta(id).owed.empty(); }, 10s));

  std::map<std::string, int> seen;  // each request about the meeting, by method, path and what it changed
  for (const RecordedRequest& r : naming(cloud_id)) {
    const std::string what = r.method + " " + r.path();
    if (r.method == "PATCH") {
      const Json changed = body_of(r);
      for (const auto& [field, value] : changed.items()) ++seen[what + " " + field];
    } else {
      ++seen[what];
    }
    EXPECT_EQ(workspace(r), "org_beta") << r.method << " " << r.target;
  }
  const std::string path = "/api/transcripts/" + cloud_id;
  EXPECT_EQ(seen["POST /api/meetings/live/" + cloud_id + "/finalize"], 1);
  EXPECT_EQ(seen["PATCH " + path + " meetingNotes"], 2);  // during the meeting and after it
  EXPECT_EQ(seen["PATCH " + path + " title"], 1);
  EXPECT_EQ(seen["GET " + path], 1);
  const auto live = cloud.live_session(cloud_id);
  ASSERT_TRUE(live);
  std::optional<std::string> socket_org;
  for (const auto& [name, value] : live->headers)
    if (name == "X-Tovren-Org-Id") socket_org = value;
  EXPECT_EQ(socket_org, "org_beta");

  // What the sidebar shows is reloaded for the workspace shown: Personal.
  const std::vector<RecordedRequest> boots = cloud.requests_to("GET", "/api/mobile/bootstrap");
  ASSERT_FALSE(boots.empty());
  EXPECT_EQ(workspace(boots.back()), "personal");
}

TEST_F(MeetingWorkspace, AWaitingRecordingGoesUpToItsOwnWorkspaceAndOneWithoutGoesToTheOneShown) {
  cloud.add_transcript(Json{{"id", "tr_beta"}, {"title", "Live"}, {"status", "live"}, {"text", ""}});
  const std::string mark_of_a = "test@example.com " + app_core::config_server_origin(config());
  struct Case {
    const char* name;
    std::optional<std::string> org;  // as the record keeps it; none as older records and those made signed out
    std::optional<std::string> cloud_id;
    const char* shown;               // the workspace shown when it goes up
    const char* sent_to;             // the request that uploads it
    const char* workspace;
  };
  const Case cases[] = {
      {"recorded in an organisation", "org_beta", "tr_beta", "personal", "/api/meetings/live/tr_beta/finalize",
       "org_beta"},
      {"recorded in Personal", "personal", std::nullopt, "org_gamma", "/api/transcribe", "personal"},
      {"workspace not fixed", std::nullopt, std::nullopt, "org_gamma", "/api/transcribe", "org_gamma"},
  };
  for (const Case& c : cases) {
    switch_to(c.shown);
    audio_engine::SpoolSessionMeta meta = plant_pending_recording(c.name, mark_of_a, c.cloud_id);
    meta.org_id = c.org;
    audio_engine::write_spool_meta(state->spool_dir, meta);
    EXPECT_EQ(read_meta(meta.session_id).org_id, c.org) << c.name;  // the record keeps it, or has none
    cloud.clear_requests();
    meeting_flow::start_spool_upload(state, read_meta(meta.session_id));
    ASSERT_TRUE(eventually([&] { return read_meta(meta.session_id).status == SpoolStatus::Uploaded; }, 20s)) << c.name;
    ASSERT_TRUE(eventually([&] { return !runtime_state().current_upload_id; }, 10s)) << c.name;
    const std::vector<RecordedRequest> sent = cloud.requests_to("POST", c.sent_to);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(workspace(sent[0]), c.workspace) << c.name;
  }
}

// An earlier run uploaded a recording and left its cloud meeting owed its notes. The sends of what is owed
// that a new start (its workspace bootstrap) or the user's Retry of another recording makes go to the
// workspace in the record, whatever the sidebar shows by then.
TEST_F(MeetingWorkspace, WhatAnUploadedMeetingIsStillOwedGoesToItsOwnWorkspaceLater) {
  const std::string mark_of_a = "test@example.com " + app_core::config_server_origin(config());
  struct Case {
    const char* name;
    const char* org;    // the recording's, as its record keeps it
    const char* shown;  // the workspace shown when the notes go
    bool by_retry;      // else a new start's bootstrap sends them
  };
  const Case cases[] = {
      {"a new start, recorded in an organisation", "org_beta", "personal", false},
      {"the user's Retry, recorded in Personal", "personal", "org_gamma", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cloud_id = "tr_owed_" + std::to_string(++n);
    cloud.add_transcript(Json{{"id", cloud_id}, {"title", c.name}, {"status", "completed"}, {"text", "Hello"}});
    switch_to(c.shown);
    // As the earlier run left it: noted as the cloud's, its audio gone, its notes still owed.
    audio_engine::SpoolSessionMeta meta = plant_pending_recording(c.name, mark_of_a, cloud_id);
    std::filesystem::remove(audio_engine::spool_wav_path(state->spool_dir, meta.session_id));
    meta.status = SpoolStatus::Uploaded;
    meta.org_id = c.org;
    meta.live_notes = std::string("notes of ") + c.name;
    meta.owed.notes = meta.live_notes;
    audio_engine::write_spool_meta(state->spool_dir, meta);
    cloud.clear_requests();
    if (c.by_retry) {
      const audio_engine::SpoolSessionMeta waiting = plant_pending_recording("Waiting", mark_of_a);
      ASSERT_EQ(post("/local-api/spool/" + waiting.session_id + "/retry").status, 200);
    } else {
      block_on(*runtime, api_client::bootstrap_workspace(state, state->config.copy()));
    }
    ASSERT_TRUE(eventually([&] { return read_meta(meta.session_id).owed.empty(); }, 20s));
    const std::vector<RecordedRequest> sent = naming(cloud_id);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PATCH");
    EXPECT_EQ(body_of(sent[0]).value("meetingNotes", ""), meta.live_notes);
    EXPECT_EQ(workspace(sent[0]), c.org);
    ASSERT_TRUE(eventually([&] { return !runtime_state().current_upload_id; }, 20s));
  }
}

// The reload after an upload is of the workspace shown when it goes out (a switch during a long upload
// moves it), and its reply, when the sidebar has switched again meanwhile, is dropped: the meetings shown
// are never another workspace's.
TEST_F(MeetingWorkspace, TheReloadAfterAnUploadIsForTheWorkspaceShownWhenItGoes) {
  const std::string mark_of_a = "test@example.com " + app_core::config_server_origin(config());
  switch_to("org_beta");
  cloud.inject("POST", "/api/transcribe", {.hold = true});
  const audio_engine::SpoolSessionMeta meta = plant_pending_recording("Beta review", mark_of_a);
  meeting_flow::start_spool_upload(state, read_meta(meta.session_id));
  ASSERT_TRUE(eventually([&] { return cloud.requests_to("POST", "/api/transcribe").size() == 1; }, 10s));
  switch_to("org_gamma");
  cloud.clear_requests();
  cloud.inject("GET", "/api/mobile/bootstrap", {.hold = true});
  cloud.release_held();
  ASSERT_TRUE(eventually([&] { return cloud.requests_to("GET", "/api/mobile/bootstrap").size() == 1; }, 10s));
  EXPECT_EQ(workspace(cloud.requests_to("GET", "/api/mobile/bootstrap")[0]), "org_gamma");

  switch_to("personal");
  cloud.set_bootstrap_override(Json{{"user", {{"id", "usr_1"}, {"email", "test@example.com"}, {"name", "Test User"}}},
                                    {"orgs", Json::array()},
                                    {"transcripts", Json::array({{{"id", "tr_gamma_only"}, {"title", "Gamma"}}})},
                                    {"glossary", Json::array()},
                                    {"voiceprints", Json::array()}});
  cloud.release_held();
  ASSERT_TRUE(eventually([&] {
    const auto banner = runtime_state().status_banner;
    return banner && banner->message == "Saved 'Beta review'";
  }, 10s));
  for (const Json& t : runtime_state().workspace.transcripts) EXPECT_NE(t.value("id", ""), "tr_gamma_only");
  cloud.set_bootstrap_override(std::nullopt);
}

// A meeting recorded in an organisation, opened while the sidebar shows Personal (the banner's "Open
// note"): its summary, questions, links, access, upgrade, export and audio go to the recording's workspace.
TEST_F(MeetingWorkspace, EveryRouteAboutARecordedMeetingGoesToItsRecordingsWorkspace) {
  const std::string mark_of_a = "test@example.com " + app_core::config_server_origin(config());
  cloud.add_transcript(Json{{"id", "tr_gate"}, {"title", "Live"}, {"status", "live"}, {"text", ""}});
  switch_to("org_beta");
  audio_engine::SpoolSessionMeta meta = plant_pending_recording("Beta review", mark_of_a, "tr_gate");
  meta.org_id = "org_beta";
  audio_engine::write_spool_meta(state->spool_dir, meta);
  meeting_flow::start_spool_upload(state, read_meta(meta.session_id));
  ASSERT_TRUE(eventually([&] { return read_meta(meta.session_id).status == SpoolStatus::Uploaded; }, 20s));
  // Done, its reload included.
  ASSERT_TRUE(eventually([&] {
    const auto banner = runtime_state().status_banner;
    return banner && banner->message.rfind("Saved '", 0) == 0;
  }, 10s));
  switch_to("personal");
  cloud.clear_requests();

  struct Route {
    const char* method;
    const char* path;  // after /local-api/transcripts/tr_gate
    std::optional<Json> body;
  };
  const Route routes[] = {
      {"POST", "/insights", Json::object()},
      {"POST", "/ask", Json{{"question", "What next?"}}},
      {"POST", "/share", Json::object()},
      {"POST", "/share-to-org", Json{{"orgId", "org_beta"}}},
      {"POST", "/upgrade-ultimate", Json::object()},
      {"GET", "/export?format=txt", std::nullopt},
      {"GET", "/audio", std::nullopt},
  };
  for (const Route& r : routes) {
    cloud.clear_requests();
    (void)call({.method = r.method, .target = std::string("/local-api/transcripts/tr_gate") + r.path, .body = r.body});
    const std::vector<RecordedRequest> sent = cloud.requests();
    ASSERT_FALSE(sent.empty()) << r.path;
    for (const RecordedRequest& c : sent) EXPECT_EQ(workspace(c), "org_beta") << r.path << ": " << c.target;
  }
}

}  // namespace
}  // namespace tovren::test
