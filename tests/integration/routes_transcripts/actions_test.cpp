// Asking the cloud to act on one meeting: summary, question, share link, workspace access and the
// ultimate-mode transcription; the recording meeting is refused by its local id until its cloud meeting
// exists, then reached under its cloud id.
#include "fixture.h"
#include "base/text.h"

namespace tovren::test {
namespace {

// The local id of the meeting being recorded. Tests pair it with no cloud id or with "tr_live_1"
// to choose between refusal and forwarding.
constexpr std::string_view kSession = "mtg_0123456789ab";

// One action route, named by the last segment of its path, and the exact error text it must answer
// with.
struct Waiting {
  std::string route;
  std::string text;
};

// Texts for a local id whose cloud meeting may still appear, so four of them ask the user to wait
// or speak first; the upgrade instead asks for the recording to be finished.
const Waiting kWaiting[] = {
    {"insights", "Speak for a few seconds first so live transcript turns are synced before generating a summary."},
    {"ask", "Waiting for the first live transcript segment before answering questions."},
    {"share", "Live cloud session is still initializing; try copying the link in a moment."},
    {"share-to-org", "Live cloud session is still initializing; try changing access in a moment."},
    {"upgrade-ultimate", "Finish the live recording before running Ultimate Mode reconciliation."},
};

TEST_F(TranscriptRoutes, LocalIdsWithoutACloudMeetingAreRefusedWithTheirWaitingText) {
  sign_in();
  record_meeting(std::string(kSession), std::nullopt);
  for (const auto& w : kWaiting) {
    // The first id is the meeting being recorded, the second belongs to no known meeting; both get
    // the same text.
    for (const std::string& id : {std::string(kSession), std::string("mtg_ffffffffffff")}) {
      // The question is there for the ask route, which checks it before it looks at the id. The
      // same body goes to the other routes too.
      const LocalReply a = post("/local-api/transcripts/" + id + "/" + w.route, Json{{"question", "What next?"}});
      EXPECT_EQ(a.status, 400) << w.route << " " << id;
      EXPECT_EQ(a.json(), Json({{"error", w.text}})) << w.route;
    }
  }
  // The refusal is decided locally, even though the user is signed in and a cloud call would be
  // possible.
  EXPECT_TRUE(cloud.requests().empty());
}

// Once the start of its cloud meeting has ended without one, the recording meeting has no live transcript
// for now: the routes say so rather than asking the user to wait for one.
TEST_F(TranscriptRoutes, ARecordingWhoseCloudMeetingWasNotStartedIsRefusedAsUnavailable) {
  const Waiting unavailable[] = {
      {"insights", "The live transcript is unavailable for this meeting: its summary can be generated once its "
                   "transcript is ready, after the meeting."},
      {"ask", "The live transcript is unavailable for this meeting: ask once its transcript is ready, after the meeting."},
      {"share", "The live transcript is unavailable for this meeting: its link can be copied once it is uploaded, "
                "after the meeting."},
      {"share-to-org", "The live transcript is unavailable for this meeting: its access can be changed once it is "
                       "uploaded, after the meeting."},
  };
  sign_in();
  record_meeting(std::string(kSession), std::nullopt);
  // Must follow record_meeting, which sets the active meeting dereferenced here. A missing cloud
  // id with this flag down means that none is on its way, and that switches the wording from
  // "wait" to "unavailable".
  state->runtime_state.with([](app_core::RuntimeState& rs) { rs.active_meeting->live_start_pending = false; });
  for (const auto& w : unavailable) {
    const LocalReply a = post("/local-api/transcripts/" + std::string(kSession) + "/" + w.route, Json{{"question", "What next?"}});
    EXPECT_EQ(a.status, 400) << w.route;
    EXPECT_EQ(a.json(), Json({{"error", w.text}})) << w.route;
    // Another local id is still only not known yet.
    const LocalReply other = post("/local-api/transcripts/mtg_ffffffffffff/" + w.route, Json{{"question", "What next?"}});
    EXPECT_NE(other.json(), Json({{"error", w.text}})) << w.route;
  }
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(TranscriptRoutes, TheRecordingMeetingIsReachedUnderItsCloudId) {
  sign_in();
  cloud.add_transcript(Json{{"id", "tr_live_1"}, {"title", "Standup"}});
  record_meeting(std::string(kSession), "tr_live_1");
  // Each route acts on the cloud id.
  const std::pair<std::string, std::string> routes[] = {{"insights", "insights"},
                                                        {"share", "share"},
                                                        {"share-to-org", "share-to-org"},
                                                        {"upgrade-ultimate", "ultimate"}};
  // The names agree except for the last pair: the local upgrade-ultimate is ultimate on the cloud
  // side.
  for (const auto& [route, cloud_path] : routes) {
    // Starts the count afresh, so the single request found below belongs to this route.
    cloud.clear_requests();
    const LocalReply a = post("/local-api/transcripts/" + std::string(kSession) + "/" + route);
    EXPECT_EQ(a.status, 200) << route << " " << a.body;
    EXPECT_EQ(cloud.requests_to("POST", "/api/transcripts/tr_live_1/" + cloud_path).size(), 1u) << route;
  }
  cloud.clear_requests();
  // Ask is kept out of the loop because its cloud path holds no meeting id: the id travels in the
  // body, next to the question with its outer spaces trimmed.
  post("/local-api/transcripts/" + std::string(kSession) + "/ask", Json{{"question", " Why? "}});
  const auto asked = cloud.requests_to("POST", "/api/vault/ask");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(body_of(asked[0]), Json({{"question", "Why?"}, {"transcriptId", "tr_live_1"}}));
}

TEST_F(TranscriptRoutes, InsightsAnswerWithTheSummaryWhenTheCloudGivesOne) {
  sign_in();
  cloud.add_transcript(Json{{"id", "tr_1"}, {"title", "Planning"}});
  LocalReply a = post("/local-api/transcripts/tr_1/insights", Json{{"ignored", true}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json(), Json({{"actionItems", Json::array()}, {"summary", "Summary of Planning"}}));
  // What the client posts is dropped; the cloud receives an empty object.
  EXPECT_EQ(body_of(cloud.requests_to("POST", "/api/transcripts/tr_1/insights").at(0)), Json::object());

  // The route answers with the value under "insights" when the reply has that key. Without it, as
  // here, the reply is passed on whole.
  cloud.inject("POST", "/api/transcripts/*/insights", canned(200, R"({"summary":"whole"})"));
  EXPECT_EQ(post("/local-api/transcripts/tr_1/insights").json(), Json({{"summary", "whole"}}));
  // A key that is present but null still counts, so the answer is null and not the whole object.
  cloud.inject("POST", "/api/transcripts/*/insights", canned(200, R"({"insights":null})"));
  EXPECT_EQ(post("/local-api/transcripts/tr_1/insights").body, "null");
}

TEST_F(TranscriptRoutes, AskNeedsAQuestionBeforeAnythingElse) {
  sign_in();
  // No question, a blank one, a number and a body that is not an object are treated alike.
  for (const Json& body : {Json::object(), Json{{"question", " \t "}}, Json{{"question", 5}}, Json::array()}) {
    // This id would earn the waiting text if it were looked at first, so getting the question
    // error proves the order of the checks.
    const LocalReply a = post("/local-api/transcripts/mtg_ffffffffffff/ask", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.json(), Json({{"error", "Enter a question for Tovren."}})) << body;
  }
  // The /local prefix reaches the same route as /local-api.
  const LocalReply a = post("/local/transcripts/tr_1/ask", Json{{"question", "Who spoke?"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json(), Json({{"answer", "You asked: Who spoke?"}}));
  // Counts the whole test: the one good question went out, the four refused bodies did not.
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_F(TranscriptRoutes, ShareCopiesAStringLinkToTheClipboard) {
  sign_in();
  cloud.add_transcript(Json{{"id", "tr_1"}});
  LocalReply a = post("/local-api/transcripts/tr_1/share");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json()["shareUrl"], "https://share.example/tr_1");
  EXPECT_EQ(fake->input->clipboard_text(), "https://share.example/tr_1");

  // A known value, so that an unwanted copy would show.
  fake->input->set_clipboard_text("before");
  // A link that is not a string still reaches the caller unchanged but is kept off the clipboard.
  // The injected reply serves one request: the next share gets the fake cloud's usual link again.
  cloud.inject("POST", "/api/transcripts/*/share", canned(200, R"({"shareUrl":{"u":1}})"));
  a = post("/local/transcripts/tr_1/share");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json(), Json({{"shareUrl", {{"u", 1}}}}));
  EXPECT_EQ(fake->input->clipboard_text(), "before");

  // A clipboard that does not take the text changes nothing in the reply.
  fake->input->set_clipboard_works(false);
  a = post("/local-api/transcripts/tr_1/share");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json()["shareUrl"], "https://share.example/tr_1");
}

TEST_F(TranscriptRoutes, ShareToOrgSendsTheTrimmedOrganisationAndStoresTheRecord) {
  sign_in();
  cloud.add_transcript(Json{{"id", "tr_live_1"}, {"title", "Standup"}});
  record_meeting(std::string(kSession), "tr_live_1");
  // The list starts without the shared meeting, so the test can see it being added.
  set_cached({Json{{"id", "tr_0"}}});

  struct Case {
    Json body;
    Json sent_org;
  } cases[] = {
      {Json::object(), ""},
      {Json{{"orgId", "  org_2 "}}, "org_2"},
      {Json{{"orgId", 7}}, ""},
      {Json{{"orgId", "   "}}, ""},
  };
  // A missing, blank or non-string orgId is sent as an empty string, and "  org_2 " as "org_2".
  // None of them is an error.
  for (const auto& c : cases) {
    cloud.clear_requests();
    const LocalReply a = post("/local-api/transcripts/" + std::string(kSession) + "/share-to-org", c.body);
    EXPECT_EQ(a.status, 200) << c.body;
    const auto sent = cloud.requests_to("POST", "/api/transcripts/tr_live_1/share-to-org");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(body_of(sent[0]), Json({{"orgId", c.sent_org}})) << c.body;
    EXPECT_EQ(live()["orgId"], c.sent_org);  // the live document is the cloud's record now
  }
  // Four calls leave two entries, so the record is added once and then replaced, not repeated. A
  // meeting new to the list goes to the front.
  EXPECT_EQ(cached().size(), 2u);
  EXPECT_EQ(cached().front()["id"], "tr_live_1");

  // A reply without a record changes no state, but the state is still published.
  auto events = state->ui_events->subscribe();
  // Subscribed just before, so the events of the four calls above cannot satisfy the check below.
  cloud.inject("POST", "/api/transcripts/*/share-to-org", canned(200, R"({"ok":true})"));
  const LocalReply a = post("/local/transcripts/tr_live_1/share-to-org", Json{{"orgId", "org_9"}});
  EXPECT_EQ(a.json(), Json({{"ok", true}}));
  // Still the value from the last case of the loop: org_9 was asked for, but without a record from
  // the cloud it is not assumed to have taken effect.
  EXPECT_EQ(live()["orgId"], "");
  UiEvent ev;
  bool state_seen = false;
  while (events->try_recv(ev) == EventBus::Receiver::Status::Event) state_seen = state_seen || ev.name == "state";
  EXPECT_TRUE(state_seen);
}

// The list held is the active workspace's: a meeting whose access moves it to another workspace leaves it,
// one that stays (or comes into it) is kept with the cloud's record.
TEST_F(TranscriptRoutes, ShareToOrgKeepsTheListToTheActiveWorkspace) {
  sign_in();
  cloud.add_transcript(Json{{"id", "tr_1"}, {"title", "Planning"}});
  // The active workspace, the access asked for, and whether the meeting should stay listed. No
  // active workspace and "Personal" both match an empty orgId; " org_2 " matches org_2 once
  // trimmed.
  struct Case {
    std::optional<std::string> active;
    const char* shared_to;
    bool listed;
  } cases[] = {
      {std::nullopt, "org_2", false}, {std::nullopt, "", true},   {"org_2", "", false},
      {"org_2", " org_2 ", true},     {"org_2", "org_3", false},  {"Personal", "", true},
  };
  for (const auto& c : cases) {
    // The temporary returned by lock() ends with this statement, so it is gone before the request
    // below makes the server read the config.
    state->config.lock()->active_org_id = c.active;
    // Rebuilt for each case, because an earlier one may have removed tr_1.
    set_cached({Json{{"id", "tr_0"}}, Json{{"id", "tr_1"}, {"title", "Planning"}}});
    const LocalReply a = post("/local-api/transcripts/tr_1/share-to-org", Json{{"orgId", c.shared_to}});
    const std::string name = c.active.value_or("personal") + " -> " + c.shared_to;
    ASSERT_EQ(a.status, 200) << name;
    const auto list = cached();
    const auto kept = std::find_if(list.begin(), list.end(), [](const Json& t) { return t["id"] == "tr_1"; });
    EXPECT_EQ(kept != list.end(), c.listed) << name;
    // Kept as the cloud's record now is, with its new access.
    if (kept != list.end()) {
      EXPECT_EQ((*kept)["orgId"], std::string(text::trim(c.shared_to))) << name;
    }
    // An entry already listed is updated where it stands: tr_1 stays behind tr_0 and does not jump
    // to the front.
    EXPECT_EQ(list.front()["id"], "tr_0") << name;
  }
}

TEST_F(TranscriptRoutes, UltimateModeRequestBody) {
  sign_in();
  cloud.add_transcript(Json{{"id", "tr_1"}});
  // The configured language and what is sent for it. "auto", empty and blank values leave the
  // field out. Anything else goes as it is, so " en" keeps its space and "AUTO", differing in
  // case, is sent as a language.
  struct Case {
    std::string language;
    std::optional<std::string> sent;
  } cases[] = {{"auto", std::nullopt}, {"en", "en"}, {"   ", std::nullopt}, {" en", " en"}, {"", std::nullopt},
               {"AUTO", "AUTO"}};
  for (const auto& c : cases) {
    state->config.lock()->dictation_language = c.language;
    cloud.clear_requests();
    // The client's mode has no influence; the body is built from the config and the meeting id.
    const LocalReply a = post("/local-api/transcripts/tr_1/upgrade-ultimate", Json{{"mode", "ignored"}});
    EXPECT_EQ(a.status, 200) << c.language;
    const auto sent = cloud.requests_to("POST", "/api/transcripts/tr_1/ultimate");
    ASSERT_EQ(sent.size(), 1u);
    Json want = {{"mode", "ultimate"}, {"stream", false}, {"transcriptId", "tr_1"}};
    if (c.sent) want["language"] = *c.sent;
    EXPECT_EQ(body_of(sent[0]), want) << c.language;
  }
}

TEST_F(TranscriptRoutes, UltimateModeFallsBackToTheTranscriptionEndpointOnlyOn404) {
  sign_in();
  // The old mode lets the test see that the stored record is replaced by the one from the
  // fallback.
  set_cached({Json{{"id", "tr_1"}, {"mode", "flagship"}}});

  // 404: the same body goes to the general endpoint, whose reply decides.
  cloud.inject("POST", "/api/transcripts/*/ultimate", canned(404, R"({"error":"No such endpoint"})"));
  cloud.inject("POST", "/api/transcribe", canned(200, R"({"transcript":{"id":"tr_1","mode":"ultimate"}})"));
  LocalReply a = post("/local-api/transcripts/tr_1/upgrade-ultimate");
  EXPECT_EQ(a.status, 200);
  // The general endpoint wraps its record in "transcript"; the caller gets the inner object.
  EXPECT_EQ(a.json(), Json({{"id", "tr_1"}, {"mode", "ultimate"}}));
  const auto first = cloud.requests_to("POST", "/api/transcripts/tr_1/ultimate");
  const auto second = cloud.requests_to("POST", "/api/transcribe");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].target, "/api/transcribe?stream=false");
  EXPECT_EQ(second[0].body, first[0].body);
  // The list holds exactly the returned record, so the flagship entry was replaced and not kept
  // beside it.
  EXPECT_EQ(cached(), (std::vector<Json>{a.json()}));

  // A 404 from the fallback too is the failure; a 400 from the first is reported without a second try.
  struct Case {
    // An empty second_status means that no fallback request may be made. That includes 500: a
    // server error is no sign that the endpoint is missing.
    int first_status;
    std::optional<int> second_status;
    std::string error;
  } cases[] = {{404, 404, "Not there either"}, {400, std::nullopt, "Bad mode"}, {500, std::nullopt, "Bad mode"}};
  for (const auto& c : cases) {
    cloud.clear_requests();
    // With a fallback, the first reply says "x", a text that must not surface; the error shown has
    // to come from the second endpoint.
    cloud.inject("POST", "/api/transcripts/*/ultimate",
                 canned(c.first_status, c.second_status ? R"({"error":"x"})" : R"({"error":"Bad mode"})"));
    if (c.second_status)
      cloud.inject("POST", "/api/transcribe", canned(*c.second_status, R"({"error":"Not there either"})"));
    a = post("/local-api/transcripts/tr_1/upgrade-ultimate");
    // Whatever status the cloud gave, 400, 404 or 500, the local route reports 502 with the
    // cloud's text.
    EXPECT_EQ(a.status, 502) << c.first_status;
    EXPECT_EQ(a.json(), Json({{"error", c.error}})) << c.first_status;
    EXPECT_EQ(cloud.requests_to("POST", "/api/transcribe").size(), c.second_status ? 1u : 0u) << c.first_status;
  }

  // A record without a string id is returned whole and stored nowhere.
  cloud.inject("POST", "/api/transcripts/*/ultimate", canned(200, R"({"status":"queued"})"));
  a = post("/local-api/transcripts/tr_1/upgrade-ultimate");
  EXPECT_EQ(a.json(), Json({{"status", "queued"}}));
  // Still the single entry stored by the first upgrade in this test.
  EXPECT_EQ(cached().size(), 1u);
}

// The cloud failure texts of every action route: no credential, no reply, a refusal.
TEST_F(TranscriptRoutes, ActionCloudFailures) {
  // transport is the route's own text for when no reply comes. refused is passed through from the
  // cloud and stays empty where the missing-meeting check does not apply.
  struct Route {
    std::string route;
    std::string transport;
    std::string refused;  // the fake cloud's text for a meeting it does not have
  } routes[] = {
      {"insights", "Failed generating summary", "Meeting not found"},
      {"ask", "Failed asking Tovren AI", ""},
      {"share", "Failed creating share link", "Meeting not found"},
      {"share-to-org", "Failed updating meeting access", "Meeting not found"},
      // The upgrade's 404 sends it on to the transcription endpoint, which wants an upload.
      {"upgrade-ultimate", "Failed upgrading transcript with Ultimate Mode", "Unknown or incomplete upload"},
  };
  // Carries a valid question so that ask gets past its own check and reaches the credential and
  // cloud failures.
  const Json body = {{"question", "Why?"}};
  for (const auto& r : routes) {
    // Runs before sign_in, so the missing credential stops these calls before a request leaves.
    EXPECT_EQ(post("/local-api/transcripts/tr_1/" + r.route, body).json(),
              Json({{"error", "Sign in to Tovren Desktop first"}}))
        << r.route;
  }
  EXPECT_TRUE(cloud.requests().empty());

  sign_in();
  for (const auto& r : routes) {
    // Ask has no refusal text in the table, so it sits out this loop but takes part in the other
    // two.
    if (r.refused.empty()) continue;
    const LocalReply a = post("/local-api/transcripts/tr_missing/" + r.route, body);
    EXPECT_EQ(a.status, 502) << r.route;
    EXPECT_EQ(a.json(), Json({{"error", r.refused}})) << r.route;
  }
  // From here on the cloud cannot be reached. With no reply to quote, each route falls back to its
  // own "Failed ..." text, still under 502.
  state->config.lock()->server_url = std::string(kDeadServer);
  for (const auto& r : routes) {
    const LocalReply a = post("/local-api/transcripts/tr_1/" + r.route, body);
    EXPECT_EQ(a.status, 502) << r.route;
    EXPECT_EQ(a.json(), Json({{"error", r.transport}})) << r.route;
  }
}

}  // namespace
}  // namespace tovren::test
