// Faults are written with designated initializers that name only what each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "api_client/workspace.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "audio_engine/audio_engine.h"
#include "base/async.h"
#include "fixture.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "meeting_flow/spool_upload.h"
#include "platform/fake/shell_fake.h"
#include "program/shared_state.h"
#include "support/flaky_disk.h"
#include "ui/shell_loop.h"

namespace tovren::meeting_flow {
namespace {

using app_core::RuntimeState;
using audio_engine::SpoolStatus;

// The live cloud meeting is refused here, so the recording's own road is seen alone: no live socket,
// and the upload transcribes the file.
class MeetingRoad : public test::MeetingsFixture {
 protected:
  void SetUp() override {
    MeetingsFixture::SetUp();
    cloud.inject("POST", "/api/meetings/live/start", {.status = 503, .body = R"({"error":"busy"})", .times = -1});
  }
};

TEST_F(MeetingRoad, FinishingSignedInUploadsTheRecording) {
  start_meeting(state, "Standup", "Zoom", "zoom", std::nullopt, false);
  const std::string id = state->audio_engine->recording_session_id();
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  finish_meeting(state);
  ASSERT_TRUE(eventually([&] { return read_meta(id).status == SpoolStatus::Uploaded; }, std::chrono::seconds(30)));
  ASSERT_TRUE(eventually([&] { return upload_idle(); }));
  ASSERT_EQ(cloud.requests_to("POST", "/api/meetings/live/start").size(), 1u);
  EXPECT_TRUE(cloud.requests_to("POST", "/api/meetings/live/*/finalize").empty());
  const auto transcribes = cloud.requests_to("POST", "/api/transcribe");
  ASSERT_EQ(transcribes.size(), 1u);
  const auto parts = test::parse_multipart(transcribes[0].header("Content-Type").value_or(""), transcribes[0].body);
  ASSERT_FALSE(parts.empty());
  EXPECT_GT(parts[0].data.size(), 44u + 6400u);  // the recorded audio, not just a header
  EXPECT_FALSE(std::filesystem::exists(audio_engine::spool_wav_path(state->spool_dir, id)));
  auto rs = state->runtime_state.lock();
  EXPECT_FALSE(rs->active_meeting);
  ASSERT_TRUE(rs->done_notice);
  EXPECT_EQ(rs->done_notice->title, "Meeting note ready");
}

// Its notes, when the cloud refuses them, are said to be still owed beside the loss, as for a whole
// recording, and stay in the record to be sent again.
TEST_F(MeetingRoad, ARecordingThatLostAudioIsStillCalledIncompleteOnceUploaded) {
  struct Case {
    const char* name;
    const char* notes;  // typed during the meeting; the cloud refuses every try of their save
  };
  const Case cases[] = {{"without notes", ""}, {"with notes the cloud refuses", "agenda: budget"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool notes = *c.notes != '\0';
    if (notes)
      cloud.inject("PATCH", "/api/transcripts/*",
                   {.status = 503, .body = R"({"error":"Service unavailable"})", .times = 3});
    test::FlakyDisk disk;
    state->audio_engine->set_spool_file_ops(disk.ops());
    start_meeting(state, "Standup", "Zoom", "zoom", std::nullopt, false);
    const std::string id = state->audio_engine->recording_session_id();
    ASSERT_FALSE(id.empty());
    if (notes) {
      ASSERT_NE(set_spool_meeting_notes(*state, id, c.notes), RecordChange::Gone);
    }
    disk.full = true;
    ASSERT_TRUE(eventually([&] { return state->audio_engine->spool_write_loss().lost_bytes > 0; }));
    disk.full = false;
    finish_meeting(state);
    ASSERT_TRUE(eventually([&] { return !take_events("meeting_finalized").empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(read_meta(id).status, SpoolStatus::Uploaded);
    const auto banner = state->runtime_state.with([](RuntimeState& rs) { return rs.status_banner; });
    ASSERT_TRUE(banner);
    EXPECT_TRUE(banner->is_error);
    EXPECT_TRUE(banner->message.starts_with("Saved 'Standup', but the recording is incomplete: ")) << banner->message;
    EXPECT_NE(banner->message.find(" s of audio could not be written: No space left on device"), std::string::npos)
        << banner->message;
    // The banner cuts a long text short: the sentence's start is enough to see it said.
    EXPECT_EQ(banner->message.find("). Its notes could not be saved in the cloud yet (") != std::string::npos, notes)
        << banner->message;
    EXPECT_EQ(read_meta(id).owed.notes, notes ? std::optional<std::string>(c.notes) : std::nullopt);
    state->audio_engine->set_spool_file_ops(nullptr);
  }
}

TEST_F(MeetingRoad, CancellingDeletesTheCloudMeeting) {
  cloud.add_transcript(Json{{"id", "tr_cancel"}, {"title", "Live"}});
  start_meeting(state, "Standup", "Zoom", "zoom", std::nullopt, false);
  const std::string id = state->audio_engine->recording_session_id();
  // The cloud id as the live start would have stored it.
  state->runtime_state.with([](RuntimeState& rs) { rs.active_meeting->meta.remote_transcript_id = "tr_cancel"; });
  cancel_meeting(state);
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to("DELETE", "/api/transcripts/tr_cancel").empty(); }));
  // The fake cloud books a request before it acts on it: the deletion itself is waited for.
  EXPECT_TRUE(eventually([&] { return !cloud.transcript("tr_cancel"); }));
  EXPECT_FALSE(std::filesystem::exists(audio_engine::spool_meta_path(state->spool_dir, id)));
  EXPECT_TRUE(cloud.requests_to("POST", "/api/transcribe").empty());
}

TEST_F(MeetingRoad, TheWorkspaceBootstrapRetriesAPendingRecording) {
  const auto meta = plant_session(64000, "Offline one", std::nullopt, 5);
  block_on(*runtime, api_client::bootstrap_workspace(state, state->config.copy()));
  // The bootstrap starts the upload without the automatic retry limit.
  ASSERT_TRUE(eventually([&] { return read_meta(meta.session_id).status == SpoolStatus::Uploaded; }));
  EXPECT_EQ(cloud.requests_to("POST", "/api/transcribe").size(), 1u);
}

// The live cloud meeting is created here, so the recording knows its cloud id.
class MeetingQuit : public test::MeetingsFixture {
 protected:
  std::optional<std::string> remote_id() {
    return state->runtime_state.with([](RuntimeState& rs) -> std::optional<std::string> {
      return rs.active_meeting ? rs.active_meeting->meta.remote_transcript_id : std::nullopt;
    });
  }
};

TEST_F(MeetingQuit, TheNextStartFinalizesTheLiveMeetingWithTheNotesGivenBeforeQuit) {
  start_meeting(state, "Standup", "Zoom", "zoom", std::nullopt, false);
  const std::string id = state->audio_engine->recording_session_id();
  ASSERT_TRUE(eventually([&] { return remote_id().has_value(); }));
  const std::string cloud_id = *remote_id();
  set_spool_meeting_notes(*state, id, "agenda: budget");  // what the live notes route stores
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  platform::FakeShell shell;
  ui::ShellLoop loop(state, shell, false);
  loop.handle_tray_menu_event(ui::kTrayItemQuit);
  shell.run_pending();
  ASSERT_EQ(shell.exit_code(), 0);
  const auto after_quit = read_meta(id);
  EXPECT_EQ(after_quit.status, SpoolStatus::PendingUpload);
  EXPECT_EQ(after_quit.remote_transcript_id, cloud_id);
  EXPECT_EQ(after_quit.live_notes, "agenda: budget");

  // The next start on the same data folder; the quit ended the process before it, uploads and all.
  events.reset();
  state->ui_events->close();
  runtime->shutdown();
  runtime = Runtime::create(2, 2);
  state = program::app_state_new(dir.path(), runtime, fake->platform);
  {
    auto cfg = state->config.lock();
    cfg->server_url = cloud.base_url();
    cfg->session_token = std::string(test::FakeCloud::kDefaultToken);
  }
  events = state->ui_events->subscribe();
  block_on(*runtime, api_client::bootstrap_workspace(state, state->config.copy()));
  ASSERT_TRUE(eventually([&] { return read_meta(id).status == SpoolStatus::Uploaded; }, std::chrono::seconds(30)));
  const auto finalizes = cloud.requests_to("POST", "/api/meetings/live/" + cloud_id + "/finalize");
  ASSERT_EQ(finalizes.size(), 1u);
  EXPECT_NE(finalizes[0].body.find("agenda: budget"), std::string::npos);
  EXPECT_TRUE(cloud.requests_to("POST", "/api/transcribe").empty());  // not uploaded as a second meeting
  EXPECT_EQ(read_meta(id).remote_transcript_id, cloud_id);
}

// Stop as the live meeting's start reply arrives, from a little before to a little after it: every
// recording ends as exactly one cloud transcript, and no live meeting is left blank.
class StopAtTheLiveStart : public test::MeetingsFixture {};

TEST_F(StopAtTheLiveStart, EachRecordingBecomesOneCloudTranscriptAndNoneIsLeftBlank) {
  using namespace std::chrono_literals;
  constexpr int kTrials = 60;
  constexpr auto kReplyDelay = 60ms;
  const std::size_t before = cloud.transcripts().size();
  std::vector<std::string> ids;
  for (int trial = 0; trial < kTrials; ++trial) {
    cloud.inject("POST", "/api/meetings/live/start", {.delay = kReplyDelay, .delay_only = true});
    start_meeting(state, "Standup", "Zoom", "zoom", std::nullopt, false);
    const std::string id = state->audio_engine->recording_session_id();
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(kReplyDelay - 20ms + std::chrono::milliseconds(trial * 40 / kTrials));
    (void)finish_meeting(state);
    ASSERT_TRUE(eventually([&] { return read_meta(id).status == SpoolStatus::Uploaded && upload_idle(); }, 30s))
        << trial;
    ids.push_back(id);
  }
  auto blank = [&] {
    int n = 0;
    for (const auto& t : cloud.transcripts()) n += t.value("status", std::string()) == "live" ? 1 : 0;
    return n;
  };
  // A live meeting that came too late for its recording is deleted in the background.
  EXPECT_TRUE(eventually([&] { return blank() == 0; })) << blank() << " live meetings left blank";
  EXPECT_EQ(cloud.transcripts().size(), before + ids.size());
  std::set<std::string> remotes;
  for (const auto& id : ids) {
    const auto remote = read_meta(id).remote_transcript_id;
    ASSERT_TRUE(remote) << id;
    EXPECT_TRUE(cloud.transcript(*remote)) << id;
    remotes.insert(*remote);
  }
  EXPECT_EQ(remotes.size(), ids.size());
}

// Cancel as the live meeting's start reply arrives, from a little before to a little after it: every live
// meeting the cloud made is deleted, none stays listed, and none gets audio.
TEST_F(StopAtTheLiveStart, ACancelLeavesNoLiveMeetingInTheCloudOrTheList) {
  using namespace std::chrono_literals;
  constexpr int kTrials = 60;
  constexpr auto kReplyDelay = 60ms;
  const std::size_t before = cloud.transcripts().size();
  for (int trial = 0; trial < kTrials; ++trial) {
    cloud.inject("POST", "/api/meetings/live/start", {.delay = kReplyDelay, .delay_only = true});
    start_meeting(state, "Standup", "Zoom", "zoom", std::nullopt, false);
    ASSERT_FALSE(state->audio_engine->recording_session_id().empty());
    std::this_thread::sleep_for(kReplyDelay - 20ms + std::chrono::milliseconds(trial * 40 / kTrials));
    cancel_meeting(state);
  }
  const auto started = cloud.requests_to("POST", "/api/meetings/live/start");
  ASSERT_EQ(started.size(), static_cast<std::size_t>(kTrials));
  auto live = [&] {
    int n = 0;
    for (const auto& t : cloud.transcripts()) n += t.value("status", std::string()) == "live" ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return live() == 0; })) << live() << " of " << kTrials << " live meetings left";
  EXPECT_EQ(cloud.transcripts().size(), before);
  const auto listed = state->runtime_state.with([](RuntimeState& rs) { return rs.workspace.transcripts; });
  for (const auto& t : listed) EXPECT_NE(t.value("status", std::string()), "live") << dump_compact(t);
  for (const auto& t : listed) EXPECT_FALSE(t.value("isLive", false)) << dump_compact(t);
  EXPECT_TRUE(cloud.requests_to("POST", "/api/meetings/live/*/append").empty());
  EXPECT_TRUE(cloud.requests_to("POST", "/api/transcribe").empty());
  for (const auto& deleted : cloud.requests_to("DELETE", "/api/transcripts/*")) {
    const std::string cloud_id = deleted.path().substr(deleted.path().rfind('/') + 1);
    const auto socket = cloud.live_session(cloud_id);
    EXPECT_TRUE(!socket || socket->bytes == 0) << cloud_id << " got audio";
  }
  EXPECT_FALSE(state->runtime_state.with([](RuntimeState& rs) { return rs.active_meeting.has_value(); }));
}

// A new meeting started at once after a Stop leaves the first recording's record to its upload: edits made
// in between (while the socket's stop exchange still runs) travel with its finalize.
TEST_F(MeetingQuit, EditsBetweenAStopAndTheNextStartReachTheFirstRecordingsUpload) {
  using namespace std::chrono_literals;
  test::LiveBehaviour slow_stop;
  slow_stop.answer_stop = false;  // the exchange waits out its time, so the upload takes the record late
  cloud.set_live_behaviour(slow_stop);
  start_meeting(state, "Standup", "Zoom", "zoom", std::nullopt, false);
  const std::string first = state->audio_engine->recording_session_id();
  ASSERT_TRUE(eventually([&] { return remote_id().has_value(); }));
  const std::string cloud_id = *remote_id();
  ASSERT_TRUE(eventually([&] { return cloud.live_session(cloud_id) && cloud.live_session(cloud_id)->bytes > 0; }));

  ASSERT_FALSE(finish_meeting(state));
  start_meeting(state, "Next", "Zoom", "zoom", std::nullopt, false);
  ASSERT_NE(state->audio_engine->recording_session_id(), first);
  EXPECT_EQ(set_spool_meeting_notes(*state, first, "said after the stop"), RecordChange::Finished);
  EXPECT_EQ(apply_spool_meta_patch(*state, first, Json{{"title", "Budget review"}}), RecordChange::Finished);

  ASSERT_TRUE(eventually([&] { return read_meta(first).status == SpoolStatus::Uploaded; }, 30s));
  const auto finalizes = cloud.requests_to("POST", "/api/meetings/live/" + cloud_id + "/finalize");
  ASSERT_EQ(finalizes.size(), 1u);
  std::map<std::string, std::string> sent;
  for (const auto& part : test::parse_multipart(finalizes[0].header("Content-Type").value_or(""), finalizes[0].body))
    sent[part.name] = part.data;
  EXPECT_EQ(sent["meetingNotes"], "said after the stop");
  EXPECT_EQ(sent["title"], "Budget review");
  cancel_meeting(state);
}

// The live socket's last frame before "stop" carries the end of the recording, however late the stop
// writes its last frames (a slow disk stands for a loaded machine): the server has all the audio.
// The way out (Quit, a signal) and a Cancel at the same moment: whichever finishes the capture first, a
// cancel answered leaves nothing of the meeting to upload, here or at the next start, and its cloud
// meeting is deleted.
TEST_F(MeetingQuit, AMeetingDiscardedIsNeverUploadedWhenTheExitRacesTheCancel) {
  using namespace std::chrono_literals;
  constexpr int kTrials = 12;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    start_meeting(state, "Standup", "Zoom", "zoom", std::nullopt, false);
    const std::string id = state->audio_engine->recording_session_id();
    ASSERT_TRUE(eventually([&] { return remote_id().has_value(); }));
    const std::string cloud_id = *remote_id();
    // The exit first, at the same moment, or just after the cancel began.
    const auto exit_lead = std::chrono::microseconds((trial % 4 == 0) ? -2000 : (trial % 4) * 700 - 1000);
    std::thread quitting([&] {
      if (exit_lead.count() > 0) std::this_thread::sleep_for(exit_lead);
      finish_recording_for_exit(*state);
    });
    if (exit_lead.count() < 0) std::this_thread::sleep_for(-exit_lead);
    cancel_meeting(state);
    quitting.join();
    EXPECT_FALSE(std::filesystem::exists(audio_engine::spool_wav_path(state->spool_dir, id)));
    EXPECT_FALSE(std::filesystem::exists(audio_engine::spool_meta_path(state->spool_dir, id)));
    for (const auto& p : audio_engine::recover_spool_sessions_or_none(state->spool_dir))
      EXPECT_NE(p.session_id, id) << "left to upload";
    EXPECT_TRUE(eventually([&] { return !cloud.transcript(cloud_id).has_value(); }, 10s));
  }
  EXPECT_TRUE(cloud.requests_to("POST", "/api/meetings/live/*/finalize").empty());
  EXPECT_TRUE(cloud.requests_to("POST", "/api/transcribe").empty());
}

TEST_F(MeetingQuit, TheLiveSocketStreamsEveryByteTheFinishedRecordingHolds) {
  using namespace std::chrono_literals;
  test::FlakyDisk disk;
  state->audio_engine->set_spool_file_ops(disk.ops());
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE(trial);
    cloud.inject("POST", "/api/meetings/live/*/finalize", {.hold = true});
    start_meeting(state, "Standup", "Zoom", "zoom", std::nullopt, false);
    const std::string id = state->audio_engine->recording_session_id();
    ASSERT_TRUE(eventually([&] { return remote_id().has_value(); }));
    const std::string cloud_id = *remote_id();
    ASSERT_TRUE(eventually([&] { return cloud.live_session(cloud_id) && cloud.live_session(cloud_id)->bytes > 0; }));
    disk.append_delay_ms = 150;
    ASSERT_FALSE(finish_meeting(state));
    disk.append_delay_ms = 0;
    // The upload waits for the socket's stop exchange, so its finalize shows the exchange is over.
    ASSERT_TRUE(eventually([&] { return !cloud.requests_to("POST", "/api/meetings/live/" + cloud_id + "/finalize").empty(); }));
    const auto wav = audio_engine::spool_wav_path(state->spool_dir, id);
    const std::uint64_t data = std::filesystem::file_size(wav) - audio_engine::kWavHeaderBytes;
    const auto streamed = cloud.live_session(cloud_id);
    ASSERT_TRUE(streamed);
    EXPECT_TRUE(streamed->stop_received);
    EXPECT_EQ(streamed->bytes, data);
    EXPECT_EQ(streamed->bytes_at_stop, data);
    // The next trial starts once this upload has ended, what follows the cloud's answer included (the slot
    // is let go at the answer).
    const std::shared_ptr<AbortHandle> task = runtime_state().upload_task;
    cloud.release_held();
    ASSERT_TRUE(eventually([&] { return read_meta(id).status == SpoolStatus::Uploaded && upload_idle(); }, 30s));
    if (task) {
      ASSERT_TRUE(eventually([&] { return task->is_finished(); }, 30s));
    }
  }
}

// A real file system of 2 MB, filled during the meeting: the stop cannot write the metadata, the
// recording waits in the pending list with its error, and once space is back the retry uploads all of it.
TEST_F(MeetingRoad, AFullDiskAtTheStopIsUploadedWholeOnceSpaceIsBack) {
  using namespace std::chrono_literals;
  const std::filesystem::path spool = state->spool_dir;
  if (::mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{spool};

  start_meeting(state, "Standup", "Zoom", "zoom", std::nullopt, false);
  const std::string id = state->audio_engine->recording_session_id();
  ASSERT_FALSE(id.empty());
  const auto wav = audio_engine::spool_wav_path(spool, id);
  ASSERT_TRUE(eventually([&] { return std::filesystem::file_size(wav) > 44u + 6400u; }));
  const std::filesystem::path filler = spool / "filler.bin";
  {
    std::FILE* f = std::fopen(filler.c_str(), "wb");
    ASSERT_TRUE(f);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }

  const std::optional<std::string> failure = finish_meeting(state);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->starts_with("Failed finalizing recording: ")) << *failure;
  auto pending = [&] { return state->runtime_state.with([](RuntimeState& rs) { return rs.pending_spool; }); };
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_EQ(pending()[0].session_id, id);
  EXPECT_TRUE(pending()[0].last_error);
  EXPECT_THROW(start_meeting(state, "Next", "Zoom", "zoom", std::nullopt, false), Error);

  // Retried while the disk is still full: it fails and stays pending.
  start_spool_upload(state, pending()[0]);
  ASSERT_TRUE(eventually([&] { return upload_idle(); }));
  EXPECT_TRUE(cloud.requests_to("POST", "/api/transcribe").empty());
  ASSERT_EQ(pending().size(), 1u);

  std::filesystem::remove(filler);
  const std::string audio = read_file(wav);
  ASSERT_GT(audio.size(), 44u + 6400u);
  start_spool_upload(state, pending()[0]);
  ASSERT_TRUE(eventually([&] { return read_meta(id).status == SpoolStatus::Uploaded && upload_idle(); }, 30s));
  const auto transcribes = cloud.requests_to("POST", "/api/transcribe");
  ASSERT_EQ(transcribes.size(), 1u);
  const auto parts = test::parse_multipart(transcribes[0].header("Content-Type").value_or(""), transcribes[0].body);
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts[0].data, audio);  // the whole file, its header describing every byte
  std::uint32_t data_size = 0;
  std::memcpy(&data_size, audio.data() + 40, 4);
  EXPECT_EQ(data_size, audio.size() - 44);
  EXPECT_TRUE(pending().empty());
}

}  // namespace
}  // namespace tovren::meeting_flow
