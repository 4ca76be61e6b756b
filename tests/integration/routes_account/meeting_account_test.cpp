// Faults are written with designated initializers that name only what each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// A meeting recorded under one account while that account signs out and another signs in: the meeting
// leaves the cloud of neither, nothing of the first account reaches the second's calls or the pages, and
// the recording waits for its own account, which uploads it once it is back.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include "api_client/sign_in_link.h"
#include "api_client/workspace.h"
#include "audio_engine/audio_engine.h"
#include "audio_engine/spool.h"
#include "audio_engine/wav.h"
#include "base/async.h"
#include "base/ids.h"
#include "base/time.h"
#include "fixture.h"
#include "meeting_flow/live_sync.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "platform/fake/audio_fake.h"

namespace tovren::test {
namespace {

using namespace std::chrono_literals;
using app_core::RuntimeState;
using audio_engine::SpoolStatus;
using Clock = std::chrono::steady_clock;

const std::string kBearerB = "Bearer tok_b";

class MeetingAccount : public AccountRoutes {
 protected:
  void SetUp() override {
    AccountRoutes::SetUp();
    cloud.add_user({"tok_b", kUserB, "secret-b"});
    // Something to hear, so that every chunk the supervisor reads is voiced and goes out.
    fake->audio->set_source("fake-mic", platform::FakeSource::tone(440.0, 0.5f));
  }
  void TearDown() override {
    if (state->audio_engine->meeting_recording.load()) meeting_flow::cancel_meeting(state);
    AccountRoutes::TearDown();
  }

  void sign_in_as(const std::string& email, const std::string& password) {
    ASSERT_EQ(LocalRoutesTest::post("/local-api/auth/password", Json{{"email", email}, {"password", password}}).status,
              200);
    ASSERT_TRUE(eventually([&] {
      const Json user = runtime_state().workspace.user;
      return user.is_object() && user.value("email", "") == email;
    }, 10s));
  }
  std::optional<std::string> active_cloud_id() {
    return state->runtime_state.with([](RuntimeState& rs) -> std::optional<std::string> {
      return rs.active_meeting ? rs.active_meeting->meta.remote_transcript_id : std::nullopt;
    });
  }
  std::uint64_t wav_bytes(const std::string& id) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(audio_engine::spool_wav_path(state->spool_dir, id), ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
  }
  audio_engine::SpoolSessionMeta read_meta(const std::string& id) {
    std::ifstream in(audio_engine::spool_meta_path(state->spool_dir, id));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return audio_engine::spool_meta_from_json(parse_json_strict(text));
  }
  // Seven seconds of audio at once, beside the real-time flow: enough for one append of the supervisor.
  void record_seven_seconds_more(const std::string& id) {
    const std::uint64_t before = wav_bytes(id);
    fake->audio->deliver("fake-mic", 48000 * 7);
    ASSERT_TRUE(eventually([&] { return wav_bytes(id) >= before + 7 * 64000; }, 10s));
  }
  // The supervisor's next tick, as it comes once the meeting's quiet time is over.
  void supervisor_tick() {
    state->runtime_state.with([](RuntimeState& rs) {
      if (rs.active_meeting) rs.active_meeting->last_cloud_attempt = Clock::now() - 20s;
    });
    block_on(*runtime, meeting_flow::live_meeting_sync_tick(state));
  }
  // A finished recording waiting in the spool, as an earlier run left it.
  std::string plant_pending(const std::string& title, std::optional<std::string> account,
                            std::optional<std::string> cloud_id) {
    return plant_pending_recording(title, std::move(account), std::move(cloud_id)).session_id;
  }
  std::string mark_of_a() { return "test@example.com " + app_core::config_server_origin(config()); }
  std::optional<Json> pending_entry(const std::string& id) {
    const Json shown = get("/local-api/state").json();
    for (const Json& p : shown["pendingSpool"])
      if (p.value("sessionId", "") == id) return p;
    return std::nullopt;
  }
  std::vector<RecordedRequest> requests_naming(const std::string& cloud_id, const std::string& bearer) {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : cloud.requests())
      if (r.target.find(cloud_id) != std::string::npos && r.header("Authorization") == bearer) out.push_back(r);
    return out;
  }
};

TEST_F(MeetingAccount, ASignOutAndBsSignInMidMeetingLeaveAsMeetingToAAlone) {
  struct Case {
    const char* name;
    std::function<void()> arrange;                    // before the meeting starts
    std::function<bool(const std::string&)> reached;  // the meeting's cloud side is in this shape
    std::function<void(const std::string&)> after_b;  // what A's cloud side does once B is in
  };
  const Case cases[] = {
      {"socket streaming", [] {},
       [this](const std::string& cloud_id) {
         const auto live = cloud.live_session(cloud_id);
         return live && live->bytes > 0;
       },
       [](const std::string&) {}},
      {"socket connecting", [this] { cloud.set_live_behaviour({.send_session_started = false}); },
       [this](const std::string&) { return !cloud.requests_to("GET", "/api/meetings/live/*/stream").empty(); },
       // The server confirms the session only now: the socket must not take the meeting up again.
       [this](const std::string& cloud_id) {
         cloud.live_push(cloud_id, Json{{"type", "session_started"}});
         std::this_thread::sleep_for(400ms);
       }},
      {"append fallback",
       [this] { cloud.inject("GET", "/api/meetings/live/*/stream", {.status = 503, .times = -1}); },
       [this](const std::string& cloud_id) {
         return !cloud.requests_to("GET", "/api/meetings/live/" + cloud_id + "/stream").empty();
       },
       [](const std::string&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_faults();
    cloud.set_live_behaviour({});
    cloud.set_bootstrap_override(std::nullopt);
    sign_in_as("test@example.com", "secret");
    c.arrange();
    meeting_flow::start_meeting(state, "Standup", "Zoom", "zoom", std::nullopt, false);
    const std::string id = state->audio_engine->recording_session_id();
    ASSERT_FALSE(id.empty());
    std::string cloud_id;
    ASSERT_TRUE(eventually([&] {
      cloud_id = active_cloud_id().value_or("");
      return !cloud_id.empty() && c.reached(cloud_id);
    }, 10s));

    // A leaves; B, whose own workspace lists none of A's meetings, comes in.
    ASSERT_EQ(post("/local-api/auth/logout").status, 200);
    cloud.set_bootstrap_override(Json{{"user", kUserB},
                                      {"orgs", Json::array()},
                                      {"transcripts", Json::array()},
                                      {"glossary", Json::array()},
                                      {"voiceprints", Json::array()}});
    sign_in_as("b@example.com", "secret-b");
    c.after_b(cloud_id);
    // The supervisor's turn with audio waiting: under B it has nothing to send for A's meeting.
    record_seven_seconds_more(id);
    supervisor_tick();

    const std::string shown = get("/local-api/state").body;
    EXPECT_NE(shown.find("b@example.com"), std::string::npos);
    for (const std::string& of_a : {cloud_id, std::string("test@example.com"), std::string("Test User")})
      EXPECT_EQ(shown.find(of_a), std::string::npos) << of_a;
    EXPECT_TRUE(state->audio_engine->meeting_recording.load());

    // Stop under B: the recording waits for A.
    meeting_flow::finish_meeting(state);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(eventually([&] { return runtime_state().current_upload_id == std::nullopt; }, 10s));
    EXPECT_EQ(requests_naming(cloud_id, kBearerB).size(), 0u);
    for (const RecordedRequest& r : requests_naming(cloud_id, kBearerB)) ADD_FAILURE() << r.method << " " << r.target;
    const audio_engine::SpoolSessionMeta waiting = read_meta(id);
    EXPECT_EQ(waiting.status, SpoolStatus::PendingUpload);
    EXPECT_EQ(waiting.account, "test@example.com " + app_core::config_server_origin(config()));
    EXPECT_EQ(waiting.remote_transcript_id, cloud_id);
    const Json after_stop = get("/local-api/state").json();
    ASSERT_TRUE(after_stop["pendingSpool"].is_array());
    bool listed = false;
    for (const Json& p : after_stop["pendingSpool"]) {
      if (p.value("sessionId", "") != id) continue;
      listed = true;
      EXPECT_EQ(p.value("lastError", ""), app_core::kOtherAccountRecordingText);
    }
    EXPECT_TRUE(listed);
    const std::string after_stop_text = after_stop.dump();
    for (const std::string& of_a : {cloud_id, std::string("test@example.com")})
      EXPECT_EQ(after_stop_text.find(of_a), std::string::npos) << of_a;

    // A comes back: the recording finalizes A's own live meeting, once, with A's key.
    ASSERT_EQ(post("/local-api/auth/logout").status, 200);
    cloud.set_bootstrap_override(std::nullopt);
    sign_in_as("test@example.com", "secret");
    ASSERT_TRUE(eventually([&] { return read_meta(id).status == SpoolStatus::Uploaded; }, 30s));
    const auto finalized = cloud.requests_to("POST", "/api/meetings/live/" + cloud_id + "/finalize");
    ASSERT_EQ(finalized.size(), 1u);
    EXPECT_EQ(finalized[0].header("Authorization"), kBearerA);

    ASSERT_EQ(post("/local-api/auth/logout").status, 200);
    cloud.clear_requests();
  }
}

// Under B, every way the pages can name A's recording meeting or its cloud id (the live view's Discard,
// the banner's "never for this app", notes and edits sent with A's cloud id, a delete of it) sends nothing
// with B's key that names it: the recording goes on, or is discarded, here only.
TEST_F(MeetingAccount, UnderAnotherAccountNothingNamesTheMeetingOrItsCloudId) {
  struct Case {
    const char* name;
    std::function<void(const std::string& cloud_id)> act;
    bool discards;
  };
  const Case cases[] = {
      {"live view Discard", [this](const std::string&) { ASSERT_EQ(post("/local-api/meeting/cancel").status, 200); },
       true},
      {"ignore-app", [this](const std::string&) {
         ASSERT_EQ(LocalRoutesTest::post("/local-api/meeting/ignore-app", Json{{"appName", "zoom"}}).status, 200);
       }, true},
      {"notes naming the cloud id", [this](const std::string& cloud_id) {
         ASSERT_EQ(LocalRoutesTest::post("/local-api/live/notes", Json{{"notes", "n"}, {"transcriptId", cloud_id}}).status,
                   200);
       }, false},
      {"edit naming the cloud id", [this](const std::string& cloud_id) {
         LocalCall patch;
         patch.method = "PATCH";
         patch.target = "/local-api/transcripts/" + cloud_id;
         patch.body = Json{{"title", "Renamed"}, {"meetingNotes", "n"}};
         EXPECT_EQ(call(patch).status, 200);
       }, false},
      {"delete naming the cloud id", [this](const std::string& cloud_id) {
         LocalCall del;
         del.method = "DELETE";
         del.target = "/local-api/transcripts/" + cloud_id;
         EXPECT_EQ(call(del).status, 409);
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.set_bootstrap_override(std::nullopt);
    sign_in_as("test@example.com", "secret");
    meeting_flow::start_meeting(state, "Standup", "Zoom", "zoom", std::nullopt, false);
    const std::string id = state->audio_engine->recording_session_id();
    std::string cloud_id;
    ASSERT_TRUE(eventually([&] {
      cloud_id = active_cloud_id().value_or("");
      return !cloud_id.empty();
    }, 10s));
    ASSERT_EQ(post("/local-api/auth/logout").status, 200);
    sign_in_as("b@example.com", "secret-b");

    c.act(cloud_id);
    if (!c.discards) meeting_flow::cancel_meeting(state);  // a discard under B too
    // Watched for as long as a request the discard sent (its cloud copy's delete) may take to arrive.
    EXPECT_FALSE(eventually([&] { return !requests_naming(cloud_id, kBearerB).empty(); }, 3s));
    EXPECT_FALSE(state->audio_engine->meeting_recording.load());
    EXPECT_FALSE(std::filesystem::exists(audio_engine::spool_wav_path(state->spool_dir, id)));
    for (const RecordedRequest& r : requests_naming(cloud_id, kBearerB)) ADD_FAILURE() << r.method << " " << r.target;
    EXPECT_TRUE(cloud.transcript(cloud_id).has_value());

    ASSERT_EQ(post("/local-api/auth/logout").status, 200);
    cloud.clear_requests();
  }
}

// A recording made for one server belongs to it: after a switch to another server and a sign-in there with
// the same e-mail, nothing of it goes to the second server unasked, whether it was recording during the
// switch or waiting in the spool; it still goes to its own server once the user is back there.
TEST_F(MeetingAccount, ARecordingOfOneServerIsNeverSentToAnotherUnderTheSameEmail) {
  FakeCloud second;
  const std::string first_url = cloud.base_url();
  for (const bool recording_during_switch : {true, false}) {
    SCOPED_TRACE(recording_during_switch ? "recording during the switch" : "waiting in the spool");
    cloud.clear_faults();
    sign_in_as("test@example.com", "secret");
    meeting_flow::start_meeting(state, "Standup", "Zoom", "zoom", std::nullopt, false);
    const std::string id = state->audio_engine->recording_session_id();
    std::string cloud_id;
    ASSERT_TRUE(eventually([&] {
      cloud_id = active_cloud_id().value_or("");
      return !cloud_id.empty();
    }, 10s));
    if (!recording_during_switch) {
      // Its own server cannot take it now: it waits in the spool.
      cloud.inject("POST", "/api/meetings/live/*/finalize", {.status = 503, .times = -1});
      meeting_flow::finish_meeting(state);
      ASSERT_TRUE(eventually([&] { return read_meta(id).retry_count >= 1; }, 10s));
      ASSERT_TRUE(eventually([&] { return runtime_state().current_upload_id == std::nullopt; }, 10s));
    }
    ASSERT_EQ(LocalRoutesTest::post("/local-api/config", Json{{"serverUrl", second.base_url()}}).status, 200);
    sign_in_as("test@example.com", "secret");
    if (recording_during_switch) meeting_flow::finish_meeting(state);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(eventually([&] { return runtime_state().current_upload_id == std::nullopt; }, 10s));
    for (const RecordedRequest& r : second.requests()) {
      const bool sends_recording = r.target.find(cloud_id) != std::string::npos ||
                                   r.target.find("finalize") != std::string::npos ||
                                   r.target.find("transcribe") != std::string::npos ||
                                   r.target.find("upload") != std::string::npos;
      if (sends_recording) ADD_FAILURE() << r.method << " " << r.target;
    }
    EXPECT_EQ(read_meta(id).status, SpoolStatus::PendingUpload);
    const std::string listed = get("/local-api/state").body;
    EXPECT_NE(listed.find(std::string(app_core::kOtherAccountRecordingText)), std::string::npos);

    // Back on its own server it finalizes its own live meeting.
    cloud.clear_faults();
    ASSERT_EQ(LocalRoutesTest::post("/local-api/config", Json{{"serverUrl", first_url}}).status, 200);
    sign_in_as("test@example.com", "secret");
    ASSERT_TRUE(eventually([&] { return read_meta(id).status == SpoolStatus::Uploaded; }, 30s));
    EXPECT_GE(cloud.requests_to("POST", "/api/meetings/live/" + cloud_id + "/finalize").size(), 1u);
    ASSERT_EQ(post("/local-api/auth/logout").status, 200);
    cloud.clear_requests();
    second.clear_requests();
  }
}

// Recordings waiting in the spool when B signs in: the program sends B's own and the one made signed
// out, leaves A's alone (the bootstrap and the chaining after a success alike), and the user's Retry sends
// A's as a new meeting of B, never naming A's cloud meeting.
TEST_F(MeetingAccount, BsUploadsTakeOnlyBsAndSignedOutRecordingsUntilTheUserRetriesAsHere) {
  cloud.add_transcript(Json{{"id", "tr_a_live"}, {"title", "Live of A"}, {"status", "live"}, {"text", ""}});
  cloud.add_transcript(Json{{"id", "tr_b_live"}, {"title", "Live of B"}, {"status", "live"}, {"text", ""}});
  struct Planted {
    const char* name;
    std::optional<std::string> account;
    std::optional<std::string> cloud_id;
    bool uploaded_unasked;
  };
  const Planted planted[] = {
      {"A's live meeting", "Test@Example.com ", "tr_a_live", false},
      {"A's offline meeting", "test@example.com", std::nullopt, false},
      {"made signed out", std::nullopt, std::nullopt, true},
      {"B's live meeting", "b@example.com", "tr_b_live", true},
  };
  std::map<std::string, std::string> ids;  // name -> session id
  for (const Planted& p : planted) ids[p.name] = plant_pending_recording(p.name, p.account, p.cloud_id).session_id;

  sign_in_as("b@example.com", "secret-b");
  for (const Planted& p : planted) {
    if (!p.uploaded_unasked) continue;
    EXPECT_TRUE(eventually([&] { return read_meta(ids[p.name]).status == SpoolStatus::Uploaded; }, 20s)) << p.name;
  }
  ASSERT_TRUE(eventually([&] { return runtime_state().current_upload_id == std::nullopt; }, 10s));
  std::this_thread::sleep_for(300ms);
  for (const Planted& p : planted) {
    if (p.uploaded_unasked) continue;
    EXPECT_EQ(read_meta(ids[p.name]).status, SpoolStatus::PendingUpload) << p.name;
  }
  EXPECT_EQ(requests_naming("tr_a_live", kBearerB).size(), 0u);
  EXPECT_EQ(cloud.requests_to("POST", "/api/meetings/live/tr_b_live/finalize").size(), 1u);

  // The user asks for A's live meeting here: it goes up as a new meeting of B.
  const std::size_t transcribed = cloud.requests_to("POST", "/api/transcribe").size();
  ASSERT_EQ(post("/local-api/spool/" + ids["A's live meeting"] + "/retry").status, 200);
  EXPECT_TRUE(eventually([&] { return read_meta(ids["A's live meeting"]).status == SpoolStatus::Uploaded; }, 20s));
  EXPECT_EQ(requests_naming("tr_a_live", kBearerB).size(), 0u);
  EXPECT_EQ(cloud.requests_to("POST", "/api/transcribe").size(), transcribed + 1);
  // Delete is as it always was.
  LocalCall del;
  del.method = "DELETE";
  del.target = "/local-api/spool/" + ids["A's offline meeting"];
  ASSERT_EQ(call(del).status, 200);
  EXPECT_FALSE(std::filesystem::exists(audio_engine::spool_meta_path(state->spool_dir, ids["A's offline meeting"])));
}

// A signs in again where the first workspace fetch fails and only the page's refresh names the user: the
// account is known from then on, A's recordings are A's again (the one waiting, and the one made while the
// e-mail was not known), and the end of the next meeting sends both, each once, to their own meetings.
TEST_F(MeetingAccount, TheAccountIsKnownFromAnyReplyThatNamesTheUser) {
  cloud.add_transcript(Json{{"id", "tr_a_live"}, {"title", "Live of A"}, {"status", "live"}, {"text", ""}});
  const std::string waiting = plant_pending("Earlier of A", mark_of_a(), "tr_a_live");

  cloud.inject("GET", "/api/mobile/bootstrap", {.status = 503});
  ASSERT_EQ(post("/local-api/auth/browser-start").status, 200);
  api_client::handle_sign_in_link(state, "tovren://auth/callback?token=" + std::string(FakeCloud::kDefaultToken));
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to("GET", "/api/mobile/bootstrap").empty(); }, 10s));
  ASSERT_TRUE(eventually([&] { return runtime_state().current_upload_id == std::nullopt; }, 10s));
  meeting_flow::start_meeting(state, "Standup", "Zoom", "zoom", std::nullopt, false);
  const std::string id = state->audio_engine->recording_session_id();
  std::string cloud_id;
  ASSERT_TRUE(eventually([&] {
    cloud_id = active_cloud_id().value_or("");
    return !cloud_id.empty();
  }, 10s));

  ASSERT_EQ(post("/local-api/workspace/refresh").status, 200);
  const std::optional<Json> entry = pending_entry(waiting);
  ASSERT_TRUE(entry.has_value());
  EXPECT_NE((*entry)["lastError"], Json(app_core::kOtherAccountRecordingText));
  EXPECT_EQ((*entry)["remoteTranscriptId"], Json("tr_a_live"));

  meeting_flow::finish_meeting(state);
  ASSERT_TRUE(eventually([&] {
    return read_meta(id).status == SpoolStatus::Uploaded && read_meta(waiting).status == SpoolStatus::Uploaded;
  }, 30s));
  ASSERT_TRUE(eventually([&] { return runtime_state().current_upload_id == std::nullopt; }, 10s));
  EXPECT_EQ(cloud.requests_to("POST", "/api/meetings/live/" + cloud_id + "/finalize").size(), 1u);
  EXPECT_EQ(cloud.requests_to("POST", "/api/meetings/live/tr_a_live/finalize").size(), 1u);
  EXPECT_EQ(cloud.requests_to("POST", "/api/transcribe").size(), 0u);
}

// The user's Retry of another account's recording here that fails leaves the record as it was: A's live
// meeting is still A's, the program never sends it under B, and A finalizes it once back.
TEST_F(MeetingAccount, AFailedRetryHereLeavesTheRecordAsItWas) {
  cloud.add_transcript(Json{{"id", "tr_a_live"}, {"title", "Live of A"}, {"status", "live"}, {"text", ""}});
  const std::string id = plant_pending("Live of A", mark_of_a(), "tr_a_live");
  const audio_engine::SpoolSessionMeta before = read_meta(id);
  sign_in_as("b@example.com", "secret-b");
  cloud.inject("POST", "/api/transcribe", {.status = 500, .times = -1});
  cloud.inject("POST", "/api/uploads/*", {.status = 500, .times = -1});
  ASSERT_EQ(post("/local-api/spool/" + id + "/retry").status, 200);
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to("POST", "/api/transcribe").empty(); }, 10s));
  ASSERT_TRUE(eventually([&] { return runtime_state().current_upload_id == std::nullopt; }, 10s));
  const audio_engine::SpoolSessionMeta after = read_meta(id);
  EXPECT_EQ(after.account, before.account);
  EXPECT_EQ(after.remote_transcript_id, before.remote_transcript_id);
  EXPECT_EQ(after.retry_count, before.retry_count);
  EXPECT_EQ(after.status, SpoolStatus::PendingUpload);

  // B's own uploads leave it alone; A's sign-in finalizes A's meeting.
  cloud.clear_faults();
  ASSERT_EQ(post("/local-api/workspace/refresh").status, 200);
  ASSERT_EQ(post("/local-api/auth/logout").status, 200);
  sign_in_as("test@example.com", "secret");
  ASSERT_TRUE(eventually([&] { return read_meta(id).status == SpoolStatus::Uploaded; }, 20s));
  EXPECT_EQ(requests_naming("tr_a_live", kBearerB).size(), 0u);
  EXPECT_EQ(cloud.requests_to("POST", "/api/meetings/live/tr_a_live/finalize").size(), 1u);
}

// Signed in as A with an organisation and A's workspace loaded, B's credential arrives: B's calls carry
// none of A's organisation, and the pages see nothing of A, not even while B's workspace is loading.
TEST_F(MeetingAccount, ASignInOverAnotherAccountStartsFromACleanAccount) {
  cloud.add_user({"tvr_b_key", kUserB, ""});
  struct Case {
    const char* name;
    std::string bearer;
    std::function<void()> sign_in_b;
    bool checked_first = false;  // the credential is tried with a workspace fetch before it signs in
  };
  const Case cases[] = {
      {"browser callback", kBearerB,
       [this] {
         const std::string url = post("/local-api/auth/browser-start").json().value("url", "");
         const std::string nonce = url.substr(url.find("nonce=") + 6);
         ASSERT_EQ(get("/auth/callback?nonce=" + nonce + "&token=tok_b").status, 200);
       }},
      {"sign-in link answering a browser sign-in", kBearerB,
       [this] {
         ASSERT_EQ(post("/local-api/auth/browser-start").status, 200);
         api_client::handle_sign_in_link(state, "tovren://auth/callback?token=tok_b");
       }},
      {"API key", "Bearer tvr_b_key",
       [this] {
         ASSERT_EQ(LocalRoutesTest::post("/local-api/auth/apikey", Json{{"apiKey", "tvr_b_key"}}).status, 200);
       },
       true},
  };
  const Json workspace_of_a{{"user", Json{{"id", "usr_test"}, {"email", "test@example.com"}, {"name", "Test User"}}},
                            {"orgs", Json::array({Json{{"id", "org_a"}, {"name", "Org of A"}}})},
                            {"transcripts", Json::array({Json{{"id", "tr_plans_a"}, {"title", "Plans of A"}}})},
                            {"glossary", Json::array({Json{{"id", "g_a"}, {"term", "Term of A"}}})},
                            {"voiceprints", Json::array()}};
  const Json workspace_of_b{{"user", kUserB},
                            {"orgs", Json::array({Json{{"id", "org_b"}, {"name", "Org of B"}}})},
                            {"transcripts", Json::array()},
                            {"glossary", Json::array()},
                            {"voiceprints", Json::array()}};
  const std::vector<std::string> of_a{"test@example.com", "Test User", "org_a", "Org of A", "Plans of A", "Term of A"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_faults();
    cloud.set_bootstrap_override(workspace_of_a);
    sign_in_as("test@example.com", "secret");
    state->config.lock()->active_org_id = "org_a";
    ASSERT_NE(get("/local-api/state").body.find("Plans of A"), std::string::npos);

    cloud.set_bootstrap_override(workspace_of_b);
    // B's first workspace load is held; a check of the credential before it is answered at once.
    if (c.checked_first) cloud.inject("GET", "/api/mobile/bootstrap", {.delay_only = true});
    cloud.inject("GET", "/api/mobile/bootstrap", {.hold = true});
    cloud.clear_requests();
    c.sign_in_b();
    const std::size_t loads = c.checked_first ? 2 : 1;
    ASSERT_TRUE(eventually([&] { return cloud.requests_to("GET", "/api/mobile/bootstrap").size() >= loads; }, 10s));
    {
      const std::string shown = get("/local-api/state").body;
      for (const std::string& text : of_a) EXPECT_EQ(shown.find(text), std::string::npos) << "while loading: " << text;
    }
    cloud.release_held();
    ASSERT_TRUE(eventually([&] {
      const Json user = runtime_state().workspace.user;
      return user.is_object() && user.value("email", "") == "b@example.com";
    }, 10s));
    // A few of B's calls after the bootstrap.
    EXPECT_EQ(post("/local-api/workspace/refresh").status, 200);
    const std::string shown = get("/local-api/state").body;
    EXPECT_NE(shown.find("b@example.com"), std::string::npos);
    for (const std::string& text : of_a) EXPECT_EQ(shown.find(text), std::string::npos) << text;
    std::size_t of_b = 0;
    for (const RecordedRequest& r : cloud.requests()) {
      if (r.header("Authorization") != c.bearer) continue;
      ++of_b;
      EXPECT_NE(r.header("X-Tovren-Org-Id"), "org_a") << r.method << " " << r.target;
    }
    EXPECT_GE(of_b, 2u);

    ASSERT_EQ(post("/local-api/auth/logout").status, 200);
  }
}

}  // namespace
}  // namespace tovren::test
