// Faults are written with designated initializers that name only what each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Cloud work of one account still waiting for its reply when that account signs out and another signs
// in: the fake cloud holds the reply until both have happened. Nothing more goes to the cloud with the old
// account's key, and nothing of the old account shows in the state the pages render.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fstream>
#include <functional>
#include <future>

#include "api_client/workspace.h"
#include "audio_engine/audio_engine.h"
#include "audio_engine/spool.h"
#include "audio_engine/wav.h"
#include "base/ids.h"
#include "base/time.h"
#include "dictation_flow/dictation.h"
#include "fixture.h"
#include "meeting_flow/live_sync.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "meeting_flow/spool_upload.h"

namespace tovren::test {
namespace {

using namespace std::chrono_literals;
using app_core::RuntimeState;
using Clock = std::chrono::steady_clock;

class InFlightWork : public AccountRoutes {
 protected:
  void SetUp() override {
    AccountRoutes::SetUp();
    cloud.add_user({"tok_b", Json{{"id", "usr_b"}, {"email", "b@example.com"}, {"name", "Bea"}}, "secret-b"});
  }
  void TearDown() override {
    if (state->audio_engine->meeting_recording.load()) meeting_flow::cancel_meeting(state);
    AccountRoutes::TearDown();
  }

  // A route call that waits for its reply while the test goes on.
  void post_meanwhile(std::string target, std::optional<Json> body) {
    meanwhile.push_back(std::async(std::launch::async, [this, target, body] { LocalRoutesTest::post(target, body); }));
  }
  void upload_meanwhile(std::string title) {
    const std::string boundary = "heldImportBoundary";
    LocalCall c;
    c.target = "/local-api/upload-file";
    c.content_type = "multipart/form-data; boundary=" + boundary;
    c.raw = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n" + title + "\r\n--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.wav\"\r\n\r\n" + std::string(3000, 'a') +
            "\r\n--" + boundary + "--\r\n";
    meanwhile.push_back(std::async(std::launch::async, [this, c] { call(c); }));
  }
  void run_on_runtime(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::detached);
  }
  // A finished recording of account A's live meeting, waiting in the spool.
  audio_engine::SpoolSessionMeta plant_recording(const std::string& cloud_id) {
    return plant_pending_recording("Recorded for A", std::nullopt, cloud_id);
  }
  bool held_request_arrived(const std::string& method, const std::string& path) {
    for (const RecordedRequest& r : cloud.requests_to(method, path))
      if (r.header("Authorization") == kBearerA) return true;
    return false;
  }
  std::optional<std::string> active_cloud_id() {
    return state->runtime_state.with([](RuntimeState& rs) -> std::optional<std::string> {
      return rs.active_meeting ? rs.active_meeting->meta.remote_transcript_id : std::nullopt;
    });
  }

  std::vector<std::future<void>> meanwhile;
};

TEST_F(InFlightWork, ARepliesAfterSignOutAndBsSignInSendNothingMoreWithAsKeyAndShowNothingOfA) {
  struct Case {
    const char* name;
    const char* method;
    std::string path;                          // the request whose reply the cloud holds
    std::function<void()> start;  // A's work, started while A is signed in
    std::string marker;                        // what A's reply would bring into the state
  };
  const Case cases[] = {
      {"live meeting start", "POST", "/api/meetings/live/start",
       [this] { meeting_flow::start_meeting(state, "Standup", "Zoom", "zoom", std::nullopt, false); },
       ""},
      {"supervisor retry of the live start", "POST", "/api/meetings/live/start",
       [this] {
         // The meeting above left the cloud with its account. One of this account whose own start failed,
         // once its quiet time is over.
         meeting_flow::cancel_meeting(state);
         cloud.clear_faults();
         cloud.inject("POST", "/api/meetings/live/start", {.status = 503});
         meeting_flow::start_meeting(state, "Retro", "Zoom", "zoom", std::nullopt, false);
         ASSERT_TRUE(eventually([&] {
           return state->runtime_state.with([](RuntimeState& rs) { return !rs.active_meeting->live_start_pending; });
         }, 10s));
         cloud.clear_requests();
         cloud.inject("POST", "/api/meetings/live/start", {.hold = true});
         state->runtime_state.with([](RuntimeState& rs) { rs.active_meeting->last_cloud_attempt = Clock::now() - 20s; });
         run_on_runtime(meeting_flow::live_meeting_sync_tick(state));
       },
       ""},
      {"workspace refresh", "GET", "/api/mobile/bootstrap",
       [this] { post_meanwhile("/local-api/workspace/refresh", std::nullopt); }, ""},
      {"workspace switch", "GET", "/api/mobile/bootstrap",
       [this] { post_meanwhile("/local-api/workspace/switch", Json{{"orgId", "org_1"}}); }, ""},
      {"workspace bootstrap", "GET", "/api/mobile/bootstrap",
       [this] { api_client::spawn_bootstrap_refresh(state); }, ""},
      {"glossary term", "POST", "/api/glossary",
       [this] { post_meanwhile("/local-api/glossary", Json{{"term", "Term of A"}}); }, "Term of A"},
      {"import upload", "POST", "/api/transcribe", [this] { upload_meanwhile("Import of A"); },
       "Import of A"},
      {"import's workspace reload", "GET", "/api/mobile/bootstrap",
       [this] { upload_meanwhile("Imported by A"); }, ""},
      {"spool upload and finalize", "POST", "/api/meetings/live/tr_a_live/finalize",
       [this] { meeting_flow::start_spool_upload(state, plant_recording("tr_a_live")); }, ""},
      {"dictation", "POST", "/api/dictation",
       [this] {
         cloud.set_dictation_text("Words dictated by A");
         dictation_flow::DictationRequestInput in;
         in.config = config();
         in.wav.assign(3200, 0);
         in.context_hint = "general";
         in.test = true;
         dictation_flow::spawn_dictation_request(state, std::move(in));
       },
       "Words dictated by A"},
  };
  cloud.add_transcript(Json{{"id", "tr_a_live"}, {"title", "Live of A"}, {"status", "live"}, {"text", ""}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in();
    cloud.clear_faults();
    cloud.clear_requests();
    cloud.inject(c.method, c.path, {.hold = true});
    c.start();
    ASSERT_TRUE(eventually([&] { return held_request_arrived(c.method, c.path); }, 10s));

    const auto signed_out_at = Clock::now();
    ASSERT_EQ(post("/local-api/auth/logout").status, 200);
    ASSERT_EQ(LocalRoutesTest::post("/local-api/auth/password", Json{{"email", "b@example.com"}, {"password", "secret-b"}})
                  .status,
              200);
    ASSERT_TRUE(eventually([&] {
      const Json user = runtime_state().workspace.user;
      return user.is_object() && user.value("email", "") == "b@example.com";
    }));
    cloud.release_held();
    for (auto& f : meanwhile) f.get();
    meanwhile.clear();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(eventually([&] { return runtime_state().current_upload_id == std::nullopt; }, 10s));

    for (const RecordedRequest& r : cloud.requests()) {
      if (r.head_at < signed_out_at) continue;
      EXPECT_NE(r.header("Authorization"), kBearerA) << r.method << " " << r.target;
    }
    const std::string shown = get("/local-api/state").body;
    EXPECT_NE(shown.find("b@example.com"), std::string::npos);
    for (const std::string& of_a : {std::string("test@example.com"), std::string("Test User"), c.marker}) {
      if (of_a.empty()) continue;
      EXPECT_EQ(shown.find(of_a), std::string::npos) << of_a;
    }
    // A meeting that lost its account while it started records on offline.
    EXPECT_EQ(active_cloud_id(), std::nullopt);
    if (std::string(c.name) == "supervisor retry of the live start") meeting_flow::cancel_meeting(state);

    ASSERT_EQ(post("/local-api/auth/logout").status, 200);
  }
}

}  // namespace
}  // namespace tovren::test
