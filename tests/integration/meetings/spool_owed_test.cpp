// What the cloud has taken is written down at once, and what its meeting is still owed (notes, edits)
// waits in the record until the cloud takes it: a Quit, a refused request or a new start in between
// neither sends the recording twice nor loses the user's text.
// Faults are written with designated initializers that name only what each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "api_client/workspace.h"
#include "audio_engine/spool.h"
#include "base/async.h"
#include "fixture.h"
#include "local_api/spool_routes.h"
#include "local_api/transcript_routes.h"
#include "meeting_flow/spool_upload.h"
#include "platform/fake/shell_fake.h"
#include "program/shared_state.h"
#include "ui/shell_loop.h"

namespace tovren::meeting_flow {
namespace {

using namespace std::chrono_literals;
using audio_engine::SpoolStatus;

class SpoolOwed : public test::MeetingsFixture {
 protected:
  void TearDown() override {
    cloud.release_held();
    MeetingsFixture::TearDown();
  }
  std::size_t transcribes() { return cloud.requests_to("POST", "/api/transcribe").size(); }
  std::vector<Json> cloud_meetings() { return cloud.transcripts(); }

  // A recording made without a live meeting, with notes typed during it.
  audio_engine::SpoolSessionMeta plant_with_notes(const std::string& notes, std::optional<std::string> remote = {}) {
    auto meta = plant_session(64000, "Planning", std::move(remote));
    meta.live_notes = notes;
    audio_engine::write_spool_meta(state->spool_dir, meta);
    return meta;
  }

  // The process ends as a Quit from the tray ends it (nothing waits for an upload), and the program starts
  // again on the same data folder, as signed in as before, with its workspace bootstrap.
  void quit_and_start_again() {
    platform::FakeShell shell;
    ui::ShellLoop loop(state, shell, false);
    loop.handle_tray_menu_event(ui::kTrayItemQuit);
    shell.run_pending();
    ASSERT_EQ(shell.exit_code(), 0);
    start_again();
  }
  void start_again() {
    events.reset();
    state->ui_events->close();
    runtime->shutdown();
    audio_engine::forget_held_uploaded_marks_for_tests();
    runtime = Runtime::create(2, 2);
    state = program::app_state_new(dir.path(), runtime, fake->platform);
    {
      auto cfg = state->config.lock();
      cfg->server_url = cloud.base_url();
      cfg->session_token = std::string(test::FakeCloud::kDefaultToken);
    }
    events = state->ui_events->subscribe();
    block_on(*runtime, api_client::bootstrap_workspace(state, state->config.copy()));
  }

  // A route called as the pages call it, with the run's token.
  ui::LocalRequest page_request(std::string method, std::string id, Json body) {
    ui::LocalRequest r;
    r.method = std::move(method);
    r.path_params = {std::move(id)};
    r.headers.set("X-Tovren-Desktop-Token", state->ui_token);
    r.json = std::move(body);
    return r;
  }
  std::optional<Json> cloud_meeting_of(const std::string& session_id) {
    const auto m = read_meta(session_id);
    if (!m.remote_transcript_id) return std::nullopt;
    return cloud.transcript(*m.remote_transcript_id);
  }
  std::string status_text() {
    const auto rs = runtime_state();
    return rs.status_banner ? rs.status_banner->message : std::string();
  }
};

// The cloud holds its answer to the notes' save; the user quits meanwhile. The recording was noted as the
// cloud's the moment it answered, with its notes still owed: the next start sends the notes to that
// meeting, and the recording never goes up a second time.
TEST_F(SpoolOwed, AQuitWhileTheNotesAreSavedLeavesOneMeetingThatGetsTheNotes) {
  cloud.inject("PATCH", "/api/transcripts/*", {.hold = true});
  const auto meta = plant_with_notes("agenda: budget");
  start_spool_upload(state, meta);
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to("PATCH", "/api/transcripts/*").empty(); }));
  ASSERT_EQ(transcribes(), 1u);
  const auto noted = read_meta(meta.session_id);
  EXPECT_EQ(noted.status, SpoolStatus::Uploaded);
  EXPECT_EQ(noted.owed.notes, "agenda: budget");

  quit_and_start_again();
  ASSERT_TRUE(eventually([&] {
    const auto m = cloud_meeting_of(meta.session_id);
    return m && m->value("meetingNotes", "") == "agenda: budget";
  }));
  EXPECT_TRUE(eventually([&] { return read_meta(meta.session_id).owed.empty(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(transcribes(), 1u);
  EXPECT_EQ(cloud_meetings().size(), 1u);
  EXPECT_TRUE(runtime_state().pending_spool.empty());
}

// Notes the cloud refused are kept owed and sent again, not dropped under "Saved": one refusal is made
// good within the same round, a round the cloud refuses throughout is said so and sent at the next start.
TEST_F(SpoolOwed, RefusedNotesStayOwedUntilTheCloudTakesThem) {
  struct Case {
    const char* name;
    int refusals;
    bool rename_during_upload;  // an edit the running upload holds, refused with the notes
    bool new_start;             // else the same run tries again 20 s later
  };
  const Case cases[] = {
      {"one 503", 1, false, false},
      {"every try of the round refused", 3, false, true},
      {"a rename held by the upload, every try refused", 3, true, true},
      {"every try of the round refused, and no new start", 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_faults();
    cloud.clear_requests();
    cloud.inject("PATCH", "/api/transcripts/*",
                 {.status = 503, .body = R"({"error":"Service unavailable"})", .times = c.refusals});
    if (c.rename_during_upload) cloud.inject("POST", "/api/transcribe", {.hold = true});
    const auto meta = plant_with_notes(std::string("notes of ") + c.name);
    start_spool_upload(state, meta);
    const std::string title = c.rename_during_upload ? "Renamed" : "Planning";
    if (c.rename_during_upload) {
      ASSERT_TRUE(eventually([&] { return transcribes() == 1; }));
      ui::LocalRequest edit = page_request("PATCH", meta.session_id, Json{{"title", title}});
      EXPECT_EQ(block_on(*runtime, local_api::handle_patch_transcript(state, edit)).status, 200);
      cloud.release_held();
    }
    ASSERT_TRUE(eventually([&] { return upload_idle() && read_meta(meta.session_id).status == SpoolStatus::Uploaded; }));
    if (c.refusals >= 3) {
      const auto noted = read_meta(meta.session_id);
      EXPECT_EQ(noted.owed.notes, std::string("notes of ") + c.name);
      EXPECT_EQ(noted.owed.title, c.rename_during_upload ? std::optional<std::string>(title) : std::nullopt);
      const std::string said = status_text();
      EXPECT_NE(said.find(c.rename_during_upload ? "its title and notes could not be saved in the cloud yet"
                                                 : "its notes could not be saved in the cloud yet (Service unavailable)"),
                std::string::npos)
          << said;
      if (c.new_start) start_again();
    } else {
      EXPECT_EQ(status_text(), "Saved 'Planning'");
    }
    ASSERT_TRUE(eventually([&] {
      const auto m = cloud_meeting_of(meta.session_id);
      return m && m->value("meetingNotes", "") == std::string("notes of ") + c.name && m->value("title", "") == title;
    }, 40s));
    EXPECT_TRUE(eventually([&] { return read_meta(meta.session_id).owed.empty(); }));
    // Said once all is in the cloud, in place of what was owed.
    if (c.refusals >= 3 && !c.new_start) {
      EXPECT_TRUE(eventually([&] { return status_text() == "Saved 'Planning'"; }));
    }
    EXPECT_EQ(transcribes(), 1u);
  }
}

// A recording whose finalize the cloud refused waits with its cloud meeting. After a new start the user
// renames it and changes its notes by that cloud id; the Retry, once the cloud takes finalizes again,
// carries the new text, and the cloud keeps it.
TEST_F(SpoolOwed, AnEditOfAWaitingRecordingByItsCloudIdTravelsWithItsFinalize) {
  cloud.add_transcript(Json{{"id", "tr_live_w"}, {"title", "Live"}, {"status", "live"}, {"text", ""}});
  cloud.inject("POST", "/api/meetings/live/*/finalize", {.status = 503, .body = R"({"error":"busy"})", .times = -1});
  const auto meta = plant_with_notes("old notes", "tr_live_w");
  start_spool_upload(state, meta);
  ASSERT_TRUE(eventually([&] { return upload_idle() && read_meta(meta.session_id).retry_count == 1; }));

  start_again();
  ASSERT_TRUE(eventually([&] { return upload_idle(); }));
  ASSERT_EQ(runtime_state().pending_spool.size(), 1u);
  ui::LocalRequest edit = page_request("PATCH", "tr_live_w", Json{{"title", "Budget review"}, {"meetingNotes", "new notes"}});
  const ui::HttpResponse answer = block_on(*runtime, local_api::handle_patch_transcript(state, edit));
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(read_meta(meta.session_id).title, "Budget review");
  EXPECT_EQ(read_meta(meta.session_id).live_notes, "new notes");

  cloud.clear_faults();
  ui::LocalRequest retry = page_request("POST", meta.session_id, Json::object());
  ASSERT_EQ(block_on(*runtime, local_api::handle_spool_retry(state, retry)).status, 200);
  ASSERT_TRUE(eventually([&] { return upload_idle() && read_meta(meta.session_id).status == SpoolStatus::Uploaded; }));
  const auto kept = cloud.transcript("tr_live_w");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->value("meetingNotes", ""), "new notes");
  // The meeting takes its title from the finalize that completes it.
  const auto finalizes = cloud.requests_to("POST", "/api/meetings/live/tr_live_w/finalize");
  ASSERT_FALSE(finalizes.empty());
  std::map<std::string, std::string> sent;
  for (const auto& part : test::parse_multipart(finalizes.back().header("Content-Type").value_or(""), finalizes.back().body))
    sent[part.name] = part.data;
  EXPECT_EQ(sent["title"], "Budget review");
  EXPECT_EQ(sent["meetingNotes"], "new notes");
  EXPECT_EQ(transcribes(), 0u);
}

// The disk turns read-only while the cloud transcribes: the cloud has the recording, but this computer can
// neither note it nor remove its audio, and the user is told it would go up again at the next start. Once
// the disk takes writes again, a scan notes it, and nothing goes up a second time.
TEST_F(SpoolOwed, ADiskThatTurnedReadOnlyBeforeTheMarkIsSaidToSendItAgain) {
  const auto disk = dir / "disk";
  std::filesystem::create_directories(disk);
  if (::mount("tovren-test", disk.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0)
    GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  events.reset();
  state->ui_events->close();
  state = program::app_state_new(disk / "data", runtime, fake->platform);
  state->config.lock()->server_url = cloud.base_url();
  sign_in();
  subscribe_events();

  cloud.inject("POST", "/api/transcribe", {.hold = true});
  const auto meta = plant_session(64000, "Planning");
  start_spool_upload(state, meta);
  ASSERT_TRUE(eventually([&] { return transcribes() == 1; }));
  ASSERT_EQ(::mount("tovren-test", disk.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=8m,mode=0700"), 0)
      << std::strerror(errno);
  cloud.release_held();
  ASSERT_TRUE(eventually([&] { return upload_idle(); }));
  const std::string said = status_text();
  EXPECT_EQ(said,
            "Saved 'Planning', but not noted as uploaded here (Read-only file system (os error 30)): unless it can be, "
            "the next start uploads it again");
  EXPECT_TRUE(std::filesystem::exists(audio_engine::spool_wav_path(state->spool_dir, meta.session_id)));

  ASSERT_EQ(::mount("tovren-test", disk.c_str(), "tmpfs", MS_REMOUNT, "size=8m,mode=0700"), 0) << std::strerror(errno);
  EXPECT_TRUE(audio_engine::recover_spool_sessions(state->spool_dir).empty());
  EXPECT_EQ(read_meta(meta.session_id).status, SpoolStatus::Uploaded);
  start_spool_upload(state, meta);
  ASSERT_TRUE(eventually([&] { return upload_idle(); }));
  EXPECT_EQ(transcribes(), 1u);
}

}  // namespace
}  // namespace tovren::meeting_flow
