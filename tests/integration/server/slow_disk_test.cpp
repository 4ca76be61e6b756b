#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api_client/endpoints.h"
#include "api_client/workspace.h"
#include "app_core/window_command.h"
#include "audio_engine/audio_engine.h"
#include "audio_engine/spool.h"
#include "base/atomic_file.h"
#include "base/ids.h"
#include "base/time.h"
#include "client.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "platform/fake/fake_platform.h"
#include "program/local_router.h"
#include "program/shared_state.h"
#include "support/app_fixture.h"
#include "support/runtime_end.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "ui/local_server.h"

namespace tovren::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

audio_engine::SpoolStatus read_meta_status(const std::filesystem::path& spool_dir, const std::string& id) {
  return audio_engine::spool_meta_from_json(parse_json_strict(read_file(audio_engine::spool_meta_path(spool_dir, id))))
      .status;
}

TEST(SlowDiskTest, TheStateAnswersWhileNotesAndSettingsWaitForTheDisk) {
  TempDir dir;
  auto runtime = Runtime::create(2, 2);
  auto state = program::app_state_new(dir.path(), runtime, platform::make_fake_platform()->platform);
  app_core::set_window_command_proxy([](app_core::WindowCommand) {});
  const std::uint16_t port = program::start_local_server(state);
  meeting_flow::start_meeting(state, "Standup", "Manual", "", std::nullopt, false);
  ASSERT_TRUE(state->audio_engine->meeting_recording);
  const std::string session = state->audio_engine->recording_session_id();
  const std::map<std::string, std::string> json_headers = {{"X-Tovren-Desktop-Token", state->ui_token},
                                                           {"Content-Type", "application/json"}};

  set_fsync_delay_for_tests(500ms);
  std::atomic<bool> stop{false};
  std::atomic<int> saves{0};
  // The editor saves notes while the user types, and the settings view saves a change: several at once.
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        const int n = i * 2 + w;
        if (http(port, "POST", "/local-api/live/notes", json_headers, R"({"notes":"draft )" + std::to_string(n) + "\"}")
                .status == 200)
          ++saves;
        const int ms = 1000 + n;
        if (http(port, "POST", "/local-api/config", json_headers, R"({"detectionConfirmMs":)" + std::to_string(ms) + "}")
                .status == 200)
          ++saves;
      }
    });
  }
  std::vector<long> took_ms;
  int answered = 0;
  const auto until = Clock::now() + 4s;
  while (Clock::now() < until) {
    const auto t0 = Clock::now();
    const Reply r = http(port, "GET", "/local-api/state", {{"X-Tovren-Desktop-Token", state->ui_token}});
    const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    took_ms.push_back(ms);
    answered += r.status == 200 ? 1 : 0;
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  for (auto& t : writers) t.join();
  set_fsync_delay_for_tests(0ms);

  EXPECT_GT(answered, 50);
  // One fsync waits 500 ms: a request that waited for the disk shows as hundreds of milliseconds. The
  // 95th percentile carries the target; the worst case only has to stay clear of any disk wait, since a
  // loaded test machine can hold up a single request for a few tens of milliseconds.
  std::sort(took_ms.begin(), took_ms.end());
  EXPECT_LT(took_ms[took_ms.size() * 95 / 100], 50);
  EXPECT_LT(took_ms.back(), 250);
  EXPECT_GE(saves, 4);

  // The files hold the latest change, whole: the last notes the program took and the last setting.
  const std::string notes = state->runtime_state.with(
      [](app_core::RuntimeState& rs) { return rs.active_meeting ? rs.active_meeting->meta.live_notes : std::string(); });
  const Json meta = Json::parse(read_file(audio_engine::spool_meta_path(state->spool_dir, session)));
  EXPECT_EQ(meta.value("liveNotes", std::string("?")), notes);
  const Json config = Json::parse(read_file(dir.path() / "config.json"));
  EXPECT_EQ(config.value("detectionConfirmMs", 0), state->config.copy().detection_confirm_ms);

  meeting_flow::cancel_meeting(state);
  app_core::set_window_command_proxy({});
  state->ui_events->close();
  end_runtime(runtime);
}

// Two workspace refreshes at once (the start-up's and a sign-in's, say), each scanning a spool folder where
// two recordings were left unfinished by a crash: the scans rewrite their metadata, every sync waiting a
// second, while the state is asked for as the windows ask for it.
class BootstrapScan : public CloudAppTest {};

TEST_F(BootstrapScan, TheStateAnswersWhileTheSpoolScanWaitsForTheDisk) {
  const std::uint16_t port = program::start_local_server(state);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    audio_engine::SpoolSessionMeta meta;
    meta.session_id = ids::new_meeting_id();
    meta.title = "Crashed";
    meta.provider_name = "Zoom";
    meta.created_at = meta.updated_at = rfc3339_utc_now();
    meta.status = audio_engine::SpoolStatus::Recording;
    const auto header = audio_engine::wav_header(0, 16000, 2);
    std::string wav(reinterpret_cast<const char*>(header.data()), header.size());
    wav.append(64000, '\0');
    std::ofstream(audio_engine::spool_wav_path(state->spool_dir, meta.session_id), std::ios::binary) << wav;
    audio_engine::write_spool_meta(state->spool_dir, meta);
    ids.push_back(meta.session_id);
  }

  set_fsync_delay_for_tests(1s);
  std::atomic<int> scans_done{0};
  for (int i = 0; i < 2; ++i) {
    auto refresh = [](app_core::AppStatePtr s, std::atomic<int>* done) -> boost::asio::awaitable<void> {
      co_await api_client::bootstrap_workspace(s, s->config.copy());
      ++*done;
    };
    boost::asio::co_spawn(runtime->executor(), refresh(state, &scans_done), boost::asio::detached);
  }
  std::vector<long> took_ms;
  const auto until = Clock::now() + 15s;
  while (scans_done < 2 && Clock::now() < until) {
    const auto t0 = Clock::now();
    const Reply r = http(port, "GET", "/local-api/state", {{"X-Tovren-Desktop-Token", state->ui_token}});
    took_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    EXPECT_EQ(r.status, 200);
    std::this_thread::sleep_for(20ms);
  }
  set_fsync_delay_for_tests(0ms);
  ASSERT_EQ(scans_done, 2);
  for (const auto& id : ids) EXPECT_EQ(read_meta_status(state->spool_dir, id), audio_engine::SpoolStatus::PendingUpload);
  // As above: the 95th percentile carries the target, the worst case stays clear of any disk wait.
  ASSERT_FALSE(took_ms.empty());
  std::sort(took_ms.begin(), took_ms.end());
  EXPECT_LT(took_ms.back(), 250);
  EXPECT_LT(took_ms[took_ms.size() * 95 / 100], 50);
  EXPECT_GT(took_ms.size(), 20u);  // the scans took seconds, and the state was asked for all along
}

// The edit of the recording meeting (a speaker renamed, a new title) forces its spool metadata to disk:
// the other routes go on answering meanwhile.
TEST(SlowDiskTest, TheStateAnswersWhileAnEditOfTheRecordingMeetingWaitsForTheDisk) {
  TempDir dir;
  auto runtime = Runtime::create(2, 2);
  auto state = program::app_state_new(dir.path(), runtime, platform::make_fake_platform()->platform);
  app_core::set_window_command_proxy([](app_core::WindowCommand) {});
  const std::uint16_t port = program::start_local_server(state);
  meeting_flow::start_meeting(state, "Standup", "Manual", "", std::nullopt, false);
  const std::string session = state->audio_engine->recording_session_id();
  ASSERT_FALSE(session.empty());
  const std::map<std::string, std::string> json_headers = {{"X-Tovren-Desktop-Token", state->ui_token},
                                                           {"Content-Type", "application/json"}};

  set_fsync_delay_for_tests(1000ms);
  // Two at once, as many as the runtime has threads to serve routes.
  std::atomic<int> edited{0};
  std::vector<std::thread> editors;
  for (const char* speaker : {"B", "C"}) {
    editors.emplace_back([&, speaker] {
      const Reply r = http(port, "PATCH", "/local-api/transcripts/" + session, json_headers,
                           std::string(R"({"title":"Budget review","speakerNames":{")") + speaker + R"(":"Dana"}})");
      if (r.status == 200) ++edited;
    });
  }
  std::this_thread::sleep_for(100ms);  // the edits are waiting for the disk now
  std::vector<long> took_ms;
  while (edited < 2 && took_ms.size() < 60) {
    const auto t0 = Clock::now();
    const Reply r = http(port, "GET", "/local-api/state", {{"X-Tovren-Desktop-Token", state->ui_token}});
    took_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    EXPECT_EQ(r.status, 200);
    std::this_thread::sleep_for(20ms);
  }
  for (auto& t : editors) t.join();
  set_fsync_delay_for_tests(0ms);

  EXPECT_EQ(edited, 2);
  ASSERT_GE(took_ms.size(), 10u);
  // Each edit waits seconds for the disk; a state request that waited with it would show that.
  std::sort(took_ms.begin(), took_ms.end());
  EXPECT_LT(took_ms[took_ms.size() * 95 / 100], 50);
  EXPECT_LT(took_ms.back(), 250);
  const Json meta = Json::parse(read_file(audio_engine::spool_meta_path(state->spool_dir, session)));
  EXPECT_EQ(meta.value("title", std::string()), "Budget review");

  meeting_flow::cancel_meeting(state);
  app_core::set_window_command_proxy({});
  state->ui_events->close();
  end_runtime(runtime);
}

// A test that ends while one of the program's requests still waits on the cloud: the reply comes after
// the test's state is gone, and the transfer's end (on the HTTP clients' own thread, which the waiting
// request keeps alive) hands its completion to the runtime's executor, which must still be there. The test
// runs the fixture's whole life inside its body, so that the reply comes while the process still runs.
TEST(CloudTestEnd, AReplyThatComesAfterTheTestEndedFindsItsRuntimeStillThere) {
  struct Finished : CloudAppTest {
    void TestBody() override {}
    void start_and_end(FakeCloud& slow) {
      SetUp();
      state->config.lock()->server_url = slow.base_url();
      sign_in();
      // As the program's tasks do, it holds the HTTP clients, not the whole state.
      boost::asio::co_spawn(runtime->executor(),
                            api_client::cloud_get_transcript(*state->http_clients, config(), "tr_late"),
                            boost::asio::detached);
      ASSERT_TRUE(eventually([&] { return !slow.requests_to("GET", "/api/transcripts/*").empty(); }));
      TearDown();
    }
  };
  FakeCloud slow;
  Fault late;
  late.delay = 300ms;
  slow.inject("GET", "/api/transcripts/*", late);
  auto finished = std::make_unique<Finished>();
  finished->start_and_end(slow);
  finished.reset();
  std::this_thread::sleep_for(800ms);  // the reply comes, and the transfer ends
}

}  // namespace

}  // namespace tovren::test
