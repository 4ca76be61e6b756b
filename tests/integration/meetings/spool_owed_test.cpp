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
#include "local_api/notes_routes.h"
#include "local_api/spool_routes.h"
#include "local_api/transcript_routes.h"
#include "meeting_flow/spool_upload.h"
#include "meeting_flow/spool_upload_followup.h"
#include "platform/fake/shell_fake.h"
#include "program/shared_state.h"
#include "ui/shell_loop.h"

namespace tovren::meeting_flow {
namespace {

using namespace std::chrono_literals;
using audio_engine::SpoolStatus;

class SpoolOwed : public test::MeetingsFixture {
 protected:
  test::TempDir restarted;  // data folders of new starts on a copy of the fixture's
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
  // `data_dir`: where the new start finds its data folder (the fixture's own unless given).
  void start_again(const std::filesystem::path& data_dir = {}) {
    events.reset();
    state->ui_events->close();
    runtime->shutdown();
    audio_engine::forget_held_uploaded_marks_for_tests();
    runtime = Runtime::create(2, 2);
    state = program::app_state_new(data_dir.empty() ? dir.path() : data_dir, runtime, fake->platform);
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

// While the cloud takes its time over the recording, the user renames the meeting and finishes its notes,
// by the cloud id or by the local id; both are answered ok, and are on disk by then, so a Quit before the
// cloud answers loses neither: the next start sends the recording with them.
TEST_F(SpoolOwed, AnEditAnsweredDuringTheUploadIsOnDiskAndReachesTheCloudAfterAQuit) {
  struct Case {
    const char* name;
    std::optional<std::string> cloud_id;  // a live meeting to finalize, else it is transcribed as new
    const char* held;                     // the request the cloud holds its answer to
  };
  const Case cases[] = {
      {"finalize, edited by the cloud id", "tr_live_slow", "/api/meetings/live/*/finalize"},
      {"transcribe, edited by the local id", std::nullopt, "/api/transcribe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_faults();
    if (c.cloud_id)
      cloud.add_transcript(Json{{"id", *c.cloud_id}, {"title", "Live"}, {"status", "live"}, {"text", ""}});
    cloud.inject("POST", c.held, {.hold = true});
    const auto meta = plant_with_notes("first notes", c.cloud_id);
    // Listed as a start lists it: the page names it by either id.
    state->runtime_state.with([&](app_core::RuntimeState& rs) {
      rs.pending_spool = audio_engine::recover_spool_sessions(state->spool_dir);
    });
    const std::string id = c.cloud_id.value_or(meta.session_id);
    start_spool_upload(state, meta);
    ASSERT_TRUE(eventually([&] { return cloud.requests_to("POST", c.held).size() == 1; }));

    ui::LocalRequest rename = page_request("PATCH", id, Json{{"title", "Budget review"}});
    const ui::HttpResponse renamed = block_on(*runtime, local_api::handle_patch_transcript(state, rename));
    EXPECT_EQ(renamed.status, 200) << renamed.body;
    ui::LocalRequest notes = page_request("POST", "", Json{{"notes", "final notes"}, {"transcriptId", id}});
    const ui::HttpResponse saved = block_on(*runtime, local_api::handle_live_notes(state, notes));
    EXPECT_EQ(saved.status, 200) << saved.body;
    const auto on_disk = read_meta(meta.session_id);
    EXPECT_EQ(on_disk.title, "Budget review");
    EXPECT_EQ(on_disk.live_notes, "final notes");

    // Quit from the tray while the cloud still holds its answer. A new start finds only what is on disk:
    // here a copy of the data folder, which this process's upload (its frame held by the transfer that
    // never ends) has no lock on.
    {
      platform::FakeShell shell;
      ui::ShellLoop loop(state, shell, false);
      loop.handle_tray_menu_event(ui::kTrayItemQuit);
      shell.run_pending();
      ASSERT_EQ(shell.exit_code(), 0);
    }
    const std::filesystem::path next_start = restarted.path() / c.name;
    std::filesystem::create_directories(next_start);
    std::filesystem::copy(state->spool_dir.parent_path(), next_start, std::filesystem::copy_options::recursive);
    cloud.clear_faults();  // the new start's cloud answers at once
    start_again(next_start);
    ASSERT_TRUE(eventually([&] {
      const auto m = read_meta(meta.session_id);
      return m.status == SpoolStatus::Uploaded && m.owed.empty();
    }, 20s));
    const auto m = cloud_meeting_of(meta.session_id);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->value("meetingNotes", ""), "final notes");
    if (c.cloud_id) {
      // A live meeting takes its title from the finalize that completes it.
      const auto finalizes = cloud.requests_to("POST", "/api/meetings/live/" + *c.cloud_id + "/finalize");
      ASSERT_EQ(finalizes.size(), 2u);
      std::map<std::string, std::string> sent;
      for (const auto& part :
           test::parse_multipart(finalizes.back().header("Content-Type").value_or(""), finalizes.back().body))
        sent[part.name] = part.data;
      EXPECT_EQ(sent["title"], "Budget review");
      EXPECT_EQ(sent["meetingNotes"], "final notes");
    } else {
      EXPECT_EQ(m->value("title", ""), "Budget review");
    }
    cloud.release_held();
    cloud.clear_requests();
  }
}

// The cloud has taken the recording and its notes' save is on its way (and refused) when a page that still
// lists it pending sends a Discard: the record, with the notes it owes, is kept, the user reads why, and the
// notes reach the cloud meeting once the cloud takes them.
TEST_F(SpoolOwed, ADiscardOfARecordingTheCloudHasKeepsItWithWhatItOwes) {
  cloud.inject("PATCH", "/api/transcripts/*",
               {.status = 503, .body = R"({"error":"Service unavailable"})", .delay = 1500ms});
  const auto meta = plant_with_notes("agenda: budget");
  start_spool_upload(state, meta);
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to("PATCH", "/api/transcripts/*").empty(); }));
  // Marked uploaded: the pending list no longer offers it.
  for (const auto& p : runtime_state().pending_spool) EXPECT_NE(p.session_id, meta.session_id);

  ui::LocalRequest discard = page_request("DELETE", meta.session_id, Json::object());
  const ui::HttpResponse answer = block_on(*runtime, local_api::handle_spool_delete(state, discard));
  EXPECT_EQ(answer.status, 409);
  EXPECT_NE(answer.body.find("already saved in the cloud"), std::string::npos) << answer.body;
  EXPECT_EQ(status_text().find("Discarded"), std::string::npos) << status_text();
  const auto kept = read_meta(meta.session_id);
  EXPECT_EQ(kept.status, SpoolStatus::Uploaded);
  EXPECT_EQ(kept.owed.notes, "agenda: budget");

  ASSERT_TRUE(eventually([&] {
    const auto m = cloud_meeting_of(meta.session_id);
    return m && m->value("meetingNotes", "") == "agenda: budget";
  }, 20s));
  EXPECT_TRUE(eventually([&] { return read_meta(meta.session_id).owed.empty(); }));
  EXPECT_TRUE(eventually([&] { return status_text() == "Saved 'Planning'"; }));
}

// What the cloud meeting is owed is sent after the recording is marked uploaded, without the upload slot
// and the live lock: while its notes' save waits on the cloud, the next meeting's stop exchange may take
// the live lock and its upload goes up at once.
TEST_F(SpoolOwed, WhatIsOwedAfterAnUploadHoldsUpNeitherTheNextUploadNorTheLiveLock) {
  cloud.inject("PATCH", "/api/transcripts/*", {.hold = true});
  const auto first = plant_with_notes("agenda: budget");
  start_spool_upload(state, first);
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to("PATCH", "/api/transcripts/*").empty(); }));
  EXPECT_TRUE(eventually([&] { return state->live_lock->try_scoped_lock().has_value(); }));

  const auto second = plant_session(64000, "Retro");
  start_spool_upload(state, second);
  EXPECT_TRUE(eventually([&] { return read_meta(second.session_id).status == SpoolStatus::Uploaded; }));
  EXPECT_EQ(transcribes(), 2u);
  EXPECT_EQ(read_meta(first.session_id).owed.notes, "agenda: budget");

  cloud.release_held();
  ASSERT_TRUE(eventually([&] { return read_meta(first.session_id).owed.empty(); }));
  EXPECT_EQ(cloud_meeting_of(first.session_id)->value("meetingNotes", ""), "agenda: budget");
}

// Right after a start, before anything has been sent: an edit by the cloud id of a meeting whose record
// still owes it older notes goes through that record, so the older notes are never sent over it.
TEST_F(SpoolOwed, AnEditByCloudIdRightAfterAStartReplacesWhatTheRecordOwes) {
  cloud.add_transcript(Json{{"id", "tr_owing"}, {"title", "Planning"}, {"status", "completed"}, {"text", "Hi"}});
  auto meta = plant_with_notes("older notes", "tr_owing");
  std::filesystem::remove(audio_engine::spool_wav_path(state->spool_dir, meta.session_id));
  meta.status = SpoolStatus::Uploaded;
  meta.owed.notes = "older notes";
  audio_engine::write_spool_meta(state->spool_dir, meta);

  // A new start, before its bootstrap has sent what is owed.
  events.reset();
  state->ui_events->close();
  state = program::app_state_new(dir.path(), runtime, fake->platform);
  {
    auto cfg = state->config.lock();
    cfg->server_url = cloud.base_url();
    cfg->session_token = std::string(test::FakeCloud::kDefaultToken);
  }
  events = state->ui_events->subscribe();
  ui::LocalRequest edit = page_request("PATCH", "tr_owing", Json{{"meetingNotes", "newer notes"}});
  const ui::HttpResponse answer = block_on(*runtime, local_api::handle_patch_transcript(state, edit));
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(read_meta(meta.session_id).owed.notes, "newer notes");

  send_all_owed(state);
  ASSERT_TRUE(eventually([&] { return read_meta(meta.session_id).owed.empty(); }));
  EXPECT_EQ(cloud.transcript("tr_owing")->value("meetingNotes", ""), "newer notes");
  for (const auto& r : cloud.requests_to("PATCH", "/api/transcripts/tr_owing"))
    EXPECT_EQ(r.body.find("older notes"), std::string::npos) << r.body;
}

// Notes the cloud refused are kept owed and sent again, not dropped under "Saved": one refusal is made
// good within the same round, a round the cloud refuses throughout is said so and sent at the next start.
TEST_F(SpoolOwed, RefusedNotesStayOwedUntilTheCloudTakesThem) {
  struct Case {
    const char* name;
    int refusals;
    bool rename_during_upload;  // an edit made while the upload runs, refused with the notes
    bool new_start;             // else the same run tries again 20 s later
  };
  const Case cases[] = {
      {"one 503", 1, false, false},
      {"every try of the round refused", 3, false, true},
      {"a rename during the upload, every try refused", 3, true, true},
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
    const std::shared_ptr<AbortHandle> task =
        state->runtime_state.with([](app_core::RuntimeState& rs) { return rs.upload_task; });
    ASSERT_TRUE(task);
    const std::string title = c.rename_during_upload ? "Renamed" : "Planning";
    if (c.rename_during_upload) {
      ASSERT_TRUE(eventually([&] { return transcribes() == 1; }));
      ui::LocalRequest edit = page_request("PATCH", meta.session_id, Json{{"title", title}});
      EXPECT_EQ(block_on(*runtime, local_api::handle_patch_transcript(state, edit)).status, 200);
      cloud.release_held();
    }
    // The upload's end, after the mark and the sends that follow it, says how those went.
    ASSERT_TRUE(eventually([&] { return task->is_finished(); }, 20s));
    ASSERT_EQ(read_meta(meta.session_id).status, SpoolStatus::Uploaded);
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
  ASSERT_TRUE(eventually([&] { return upload_idle() && !status_text().empty(); }));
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
