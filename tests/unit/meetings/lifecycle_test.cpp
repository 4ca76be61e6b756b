/*
 * Drives meetings from start to finish or cancel and compares three views that must agree: the
 * shared runtime state, the audio engine's session and the spool files on disk. The fixture builds
 * a signed-out state in a temporary folder, so a finished recording ends as pending upload with a
 * banner saying so. Failures are made in two places: replaced file operations affect the audio
 * file, while the fsync switches affect the metadata record. Several tests run a stop against an
 * edit, a quit or another start, and they need a recording under way before the stop. The end of
 * the file covers pause arithmetic, default titles and upload progress without a recording.
 */
#include "meeting_flow/call_detector.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "program/shared_state.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio_engine/audio_engine.h"
#include "audio_engine/spool.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "meeting_flow/meeting_monitor.h"
#include "meeting_flow/spool_upload.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/shell_fake.h"
#include "support/flaky_disk.h"
#include "support/temp_dir.h"
#include "ui/shell_loop.h"

namespace tovren::meeting_flow {
namespace {

using app_core::RuntimeState;
using audio_engine::SpoolSessionMeta;
using audio_engine::SpoolStatus;
using namespace std::chrono_literals;

// The shared state on the fake platform, signed out: the fake microphone and speakers deliver silence
// in real time, so a recording grows a real spool file.
class Lifecycle : public ::testing::Test {
 protected:
  // Everything is kept under dir, so a second state built on the same path sees what the first one
  // wrote.
  void SetUp() override {
    runtime = Runtime::create(2, 2);
    fake = platform::make_fake_platform();
    state = program::app_state_new(dir.path(), runtime, fake->platform);
  }
  void TearDown() override {
    // The fsync switches are not part of the state and would carry over into the next test. They
    // are cleared first so that the cancel below does not run into a failure or delay left behind
    // by a test that stopped early.
    set_fsync_failures_for_tests(0);
    set_fsync_delay_for_tests(std::chrono::milliseconds(0));
    if (state->audio_engine->meeting_recording) cancel_meeting(state);
    runtime->shutdown();
  }

  // Returns the new session's id. The key identifies a detected call; without one the meeting
  // belongs to no named call, which changes what a cancel snoozes.
  std::string start(std::optional<std::string> key = std::nullopt) {
    start_meeting(state, "Standup", "Zoom", "zoom", std::move(key), false);
    return state->audio_engine->recording_session_id();
  }

  // Returns a copy taken under the lock, so a test can look at it while other threads go on
  // changing the state.
  std::optional<app_core::StatusBannerMsg> banner() {
    return state->runtime_state.with([](RuntimeState& rs) { return rs.status_banner; });
  }

  // Polls every 5 ms and asks once more after the deadline, so a condition that came true during
  // the last sleep still counts. The condition is called repeatedly and must bear that.
  static bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!f() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return f();
  }

  // Goes to the file instead of the state, so a test sees what was really written and not what
  // memory believes.
  SpoolSessionMeta read_meta(const std::string& id) {
    std::ifstream in(audio_engine::spool_meta_path(state->spool_dir, id));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return audio_engine::spool_meta_from_json(parse_json_strict(text));
  }

  // Members are destroyed in reverse order: the state goes first and the folder holding its files
  // last.
  test::TempDir dir;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<platform::FakePlatform> fake;
  app_core::AppStatePtr state;
};

TEST_F(Lifecycle, StartCreatesTheSessionTheMeetingAndItsDocument) {
  // Leftovers of an earlier call, notice and pause, each of which the start has to clear; 40
  // paused seconds carried over would distort the new meeting's time.
  state->runtime_state.with([](RuntimeState& rs) {
    rs.detected_call = app_core::DetectedCall{};
    rs.done_notice = app_core::DoneNotice{"Meeting note ready", "Old", std::nullopt};
    rs.banner_compact = true;
    rs.recording_banner_dismissed = true;
    rs.paused_total_secs = 40;
    rs.pause_started_at = std::chrono::steady_clock::now();
  });
  start_meeting(state, "Standup", "Zoom", "zoom", std::string("zoom:abc"), true);
  const std::string id = state->audio_engine->recording_session_id();
  // Same length as ids like mtg_0123456789ab: four characters of prefix and twelve more.
  ASSERT_EQ(id.size(), 16u);
  EXPECT_TRUE(state->capture_active);
  EXPECT_TRUE(std::filesystem::exists(audio_engine::spool_wav_path(state->spool_dir, id)));
  EXPECT_EQ(read_meta(id).status, SpoolStatus::Recording);
  {
    // The braces give the lock back before start_meeting is called again below.
    auto rs = state->runtime_state.lock();
    ASSERT_TRUE(rs->active_meeting);
    const auto& m = *rs->active_meeting;
    EXPECT_EQ(m.meta.session_id, id);
    EXPECT_EQ(m.meta.title, "Standup");
    EXPECT_EQ(m.app_name, "zoom");
    EXPECT_EQ(m.signature_key, "zoom:abc");
    EXPECT_TRUE(m.voice_note);
    EXPECT_FALSE(m.activity_seen);
    EXPECT_EQ(m.sent_offset, 0u);
    EXPECT_TRUE(m.last_cloud_attempt);
    EXPECT_FALSE(rs->detected_call);
    EXPECT_FALSE(rs->done_notice);
    EXPECT_FALSE(rs->banner_compact);
    EXPECT_FALSE(rs->recording_banner_dismissed);
    EXPECT_TRUE(rs->meeting_started_at);
    EXPECT_FALSE(rs->pause_started_at);
    EXPECT_EQ(rs->paused_total_secs, 0u);
    ASSERT_TRUE(rs->live_transcript);
    // Without a cloud meeting the live document goes by the session id.
    EXPECT_EQ((*rs->live_transcript)["id"], id);
    EXPECT_EQ((*rs->live_transcript)["sourcePlatform"], "Zoom");
  }

  // A second start while recording changes nothing and succeeds.
  start_meeting(state, "Other", "Teams", "teams", std::nullopt, false);
  EXPECT_EQ(state->audio_engine->recording_session_id(), id);
  EXPECT_EQ(state->runtime_state.lock()->active_meeting->meta.title, "Standup");
}

TEST_F(Lifecycle, ConcurrentStartsOpenOneSession) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] { start_meeting(state, "T", "P", "a", std::nullopt, false); });
  // Clearing the vector joins all four threads, so every start has returned before the state is
  // read.
  threads.clear();
  const std::string id = state->audio_engine->recording_session_id();
  EXPECT_EQ(state->runtime_state.lock()->active_meeting->meta.session_id, id);
  // Counting files catches what the state cannot show: a second session whose id was overwritten
  // in memory would still have left its own metadata file.
  std::size_t metas = 0;
  for (const auto& e : std::filesystem::directory_iterator(state->spool_dir))
    metas += e.path().string().ends_with(".meta.json");
  EXPECT_EQ(metas, 1u);
}

TEST_F(Lifecycle, FinishSignedOutSettlesTheMetadataAndStaysOffline) {
  const std::string id = start();
  // The fake microphone delivers in real time, so the recording needs a moment before its file
  // holds more than the 44 header bytes checked below.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  apply_spool_meta_patch(*state, id, Json{{"title", "  Renamed "}});
  EXPECT_EQ(state->runtime_state.lock()->active_meeting->meta.title, "Renamed");  // the meeting shows the record

  finish_meeting(state);

  EXPECT_FALSE(state->audio_engine->meeting_recording);
  EXPECT_FALSE(state->capture_active);
  const SpoolSessionMeta meta = read_meta(id);
  EXPECT_EQ(meta.status, SpoolStatus::PendingUpload);
  EXPECT_EQ(meta.title, "Renamed");
  EXPECT_GT(std::filesystem::file_size(audio_engine::spool_wav_path(state->spool_dir, id)), 44u);
  auto rs = state->runtime_state.lock();
  EXPECT_FALSE(rs->active_meeting);
  EXPECT_FALSE(rs->live_transcript);
  EXPECT_FALSE(rs->meeting_started_at);
  EXPECT_FALSE(rs->current_upload_id);
  ASSERT_TRUE(rs->status_banner);
  EXPECT_EQ(rs->status_banner->message, "Saved 'Renamed' offline. Sign in to sync and generate summary.");
  EXPECT_FALSE(rs->status_banner->is_error);
  ASSERT_EQ(rs->pending_spool.size(), 1u);
  EXPECT_EQ(rs->pending_spool[0].session_id, id);
}

TEST_F(Lifecycle, EveryEndOfARecordingKeepsItsTitleNotesAndCloudId) {
  // Its operations replace the engine's file access for the audio, which lets the last case fail
  // the sync of the header.
  test::FlakyDisk disk;
  state->audio_engine->set_spool_file_ops(disk.ops());
  platform::FakeShell shell;
  ui::ShellLoop loop(state, shell, false);
  MonitorTaskState ticks;
  struct End {
    const char* name;
    std::function<void()> end;
    SpoolStatus status;
  };
  // Each row ends a recording by another route and names the status its record must then have. The
  // failing finish comes last, so no later row starts on top of the record it leaves unsettled.
  const End ends[] = {
      {"finish", [&] { finish_meeting(state); }, SpoolStatus::PendingUpload},
      {"the call went quiet",
       [&] {
         // Ticks until the monitor has ended the recording, at most 20 times, so a monitor that
         // never ends it fails the check below instead of hanging the test.
         for (int i = 0; i < 20 && state->audio_engine->meeting_recording; ++i)
           block_on(*runtime, meeting_monitor_tick(state, ticks));
       },
       SpoolStatus::PendingUpload},
      {"tray quit",
       [&] {
         loop.handle_tray_menu_event(ui::kTrayItemQuit);
         // The quit is queued on the shell, and its work is done when the queue is run.
         shell.run_pending();
       },
       SpoolStatus::PendingUpload},
      {"main window closed", [&] { loop.handle_close_request(platform::WindowKind::Main); },
       SpoolStatus::PendingUpload},
      // The header cannot be finished: the record stays "recording" for the next start to repair.
      {"a finish that fails",
       [&] {
         disk.sync_fails = true;
         finish_meeting(state);
         disk.sync_fails = false;
         ASSERT_TRUE(banner());
         EXPECT_TRUE(banner()->message.starts_with("Failed finalizing recording: ")) << banner()->message;
       },
       SpoolStatus::Recording},
  };
  for (const End& e : ends) {
    // A detected voice note, so that the monitor ends it once its call has gone quiet.
    start_meeting(state, "Standup", "Telegram", "Telegram", std::string("telegram"), true);
    const std::string id = state->audio_engine->recording_session_id();
    ASSERT_FALSE(id.empty()) << e.name;
    std::this_thread::sleep_for(100ms);
    // As the transcript edit, the live notes and the live cloud start make them.
    apply_spool_meta_patch(*state, id, Json{{"title", "Budget review"}});
    // Three separate writers change the same record one after the other, so each has to keep what
    // the ones before it wrote.
    set_spool_meeting_notes(*state, id, "agenda: budget");
    set_spool_remote_transcript_id(*state, id, "tr_live");

    e.end();

    EXPECT_FALSE(state->audio_engine->meeting_recording) << e.name;
    // An end that wrote its record from a copy made at the start would bring back "Standup" and
    // lose the notes and the cloud id.
    const SpoolSessionMeta m = read_meta(id);
    EXPECT_EQ(m.title, "Budget review") << e.name;
    EXPECT_EQ(m.live_notes, "agenda: budget") << e.name;
    EXPECT_EQ(m.remote_transcript_id, "tr_live") << e.name;
    EXPECT_EQ(m.status, e.status) << e.name;
    // Quitting would have ended the process; a failed finish keeps the meeting. Start the next one afresh.
    state->runtime_state.with([](RuntimeState& rs) {
      rs.active_meeting.reset();
      rs.live_transcript.reset();
    });
  }
  EXPECT_EQ(shell.exit_code(), 0);
}

// The header's data size agrees with the file: every byte the recording wrote is described.
bool audio_whole(const std::filesystem::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  unsigned char h[44] = {};
  in.read(reinterpret_cast<char*>(h), 44);
  // Bytes 40 to 43 hold the data size, lowest byte first: 80 0C 00 00 in hex is 128 + 12 * 256 =
  // 3200, right for a file of 3244 bytes. The last byte is widened before the shift because 24
  // places could overflow a signed int.
  const std::uint32_t data = h[40] | (h[41] << 8) | (h[42] << 16) | (static_cast<std::uint32_t>(h[43]) << 24);
  const auto size = std::filesystem::file_size(wav);
  // A file with nothing but a header counts as not whole; the size test also comes first so that
  // the subtraction cannot wrap.
  return size > 44 && data == size - 44;
}

TEST_F(Lifecycle, AFinishWhoseMetadataCannotBeWrittenIsListedRefusesANewStartAndIsFinishedLater) {
  const std::string id = start();
  // Made while the disk still works, so the new title is in the record before the failures begin.
  apply_spool_meta_patch(*state, id, Json{{"title", "Budget review"}});
  std::this_thread::sleep_for(150ms);
  const auto wav = audio_engine::spool_wav_path(state->spool_dir, id);

  set_fsync_failures_for_tests(-1);  // the disk refuses every metadata write
  // On the second pass nothing is recording any more. finish_meeting must still find the unsettled
  // session and report its failure, instead of returning as it does when there is nothing to
  // finish.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::optional<std::string> failure = finish_meeting(state);
    ASSERT_TRUE(failure) << attempt;  // never a success while it fails
    EXPECT_TRUE(failure->starts_with("Failed finalizing recording: ")) << *failure;
    EXPECT_EQ(banner()->message, *failure);
  }
  EXPECT_FALSE(state->audio_engine->meeting_recording);
  // Just the metadata is refused here, so the audio header is already settled although the finish
  // reports a failure.
  EXPECT_TRUE(audio_whole(wav));
  {
    auto rs = state->runtime_state.lock();
    EXPECT_FALSE(rs->active_meeting);  // the capture has ended
    ASSERT_EQ(rs->pending_spool.size(), 1u);
    EXPECT_EQ(rs->pending_spool[0].session_id, id);
    EXPECT_EQ(rs->pending_spool[0].title, "Budget review");
    ASSERT_TRUE(rs->pending_spool[0].last_error);
    EXPECT_TRUE(rs->pending_spool[0].last_error->starts_with("Failed finalizing recording: "));
  }
  // Every scan lists it the same way.
  ASSERT_EQ(audio_engine::recover_spool_sessions(state->spool_dir).size(), 1u);
  EXPECT_TRUE(audio_engine::recover_spool_sessions(state->spool_dir)[0].last_error);
  // A start first tries to settle the unfinished session; as that still fails it throws and opens
  // no session of its own.
  EXPECT_THROW(start_meeting(state, "Next", "Zoom", "zoom", std::nullopt, false), Error);
  EXPECT_FALSE(state->audio_engine->meeting_recording);
  EXPECT_TRUE(state->audio_engine->recording_session_id().empty());

  set_fsync_failures_for_tests(0);  // space is back
  // The same call is the retry: with no recording running it completes the record left over, and
  // an empty result means success.
  EXPECT_EQ(finish_meeting(state), std::nullopt);
  const SpoolSessionMeta m = read_meta(id);
  EXPECT_EQ(m.status, SpoolStatus::PendingUpload);
  EXPECT_EQ(m.title, "Budget review");
  // The stored error has to go with the successful finish, or the list would keep showing a
  // failure that is over.
  EXPECT_FALSE(m.last_error);
  EXPECT_EQ(banner()->message, "Saved 'Budget review' offline. Sign in to sync and generate summary.");
  ASSERT_EQ(state->runtime_state.lock()->pending_spool.size(), 1u);
  EXPECT_FALSE(state->runtime_state.lock()->pending_spool[0].last_error);
  EXPECT_EQ(finish_meeting(state), std::nullopt);  // nothing left: a plain no-op again
}

TEST_F(Lifecycle, AFinishThatFailedOnceIsSettledByTheNextStopOrStart) {
  enum class By { Stop, TrayStartStop, Start };
  struct Case {
    const char* name;
    By by;
  };
  platform::FakeShell shell;
  ui::ShellLoop loop(state, shell, false);
  // Every pass records a session of its own and leaves it settled, so the cases do not depend on
  // one another.
  for (const Case c : {Case{"second stop", By::Stop}, Case{"tray", By::TrayStartStop}, Case{"start", By::Start}}) {
    const std::string id = start();
    std::this_thread::sleep_for(100ms);
    // A single failure: this finish meets it, and the next metadata write works again.
    set_fsync_failures_for_tests(1);
    ASSERT_TRUE(finish_meeting(state)) << c.name;
    if (c.by == By::Start) {
      // This one call does two things: it completes the record left behind, then opens a new
      // session under another id.
      start_meeting(state, "Next", "Zoom", "zoom", std::nullopt, false);
      EXPECT_TRUE(state->audio_engine->meeting_recording) << c.name;
      EXPECT_NE(state->audio_engine->recording_session_id(), id) << c.name;
      cancel_meeting(state);
    } else if (c.by == By::TrayStartStop) {
      // The tray's item stops what is left to stop; it starts nothing new.
      loop.handle_tray_menu_event(ui::kTrayItemStartStop);
      // The tray item's work may end after the handler has returned, so the record is polled.
      EXPECT_TRUE(eventually([&] { return read_meta(id).status == SpoolStatus::PendingUpload; })) << c.name;
      // Gives a recording started by mistake time to show itself before the check that there is
      // none.
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(state->audio_engine->meeting_recording) << c.name;
    } else {
      EXPECT_EQ(finish_meeting(state), std::nullopt) << c.name;
    }
    EXPECT_EQ(read_meta(id).status, SpoolStatus::PendingUpload) << c.name;
    EXPECT_TRUE(audio_whole(audio_engine::spool_wav_path(state->spool_dir, id))) << c.name;
  }
}

// An edit is asked for (the session id taken from the active meeting) before, while or after the stop
// writes the record: the finished metadata holds it in every case.
TEST_F(Lifecycle, AnEditThatMeetsTheStopReachesTheFinishedRecord) {
  // The stop's header sync waits here while the gate is shut, holding the record.
  std::mutex gate_mutex;
  // Both flags are guarded by gate_mutex. gate_shut is set by the test, gate_reached by the sync
  // to say that the stop has arrived at the gate.
  std::condition_variable gate_cv;
  bool gate_shut = false, gate_reached = false;
  auto ops = std::make_shared<audio_engine::SpoolFileOps>();
  // With the gate open this is a plain fsync, so the Before and After cases run undisturbed.
  ops->fsync = [&](int fd) {
    std::unique_lock<std::mutex> g(gate_mutex);
    if (gate_shut) {
      gate_reached = true;
      gate_cv.notify_all();
      // Waiting gives up gate_mutex, so the test thread can take it to see gate_reached and later
      // to open the gate.
      gate_cv.wait(g, [&] { return !gate_shut; });
    }
    return ::fsync(fd);
  };
  state->audio_engine->set_spool_file_ops(ops);

  struct Edit {
    const char* name;
    std::function<void(const std::string&)> apply;
    std::function<bool(const SpoolSessionMeta&)> holds;
  };
  // Each writer is paired with a check of its own field in the record read back from disk.
  const Edit edits[] = {
      {"notes", [&](const std::string& id) { set_spool_meeting_notes(*state, id, "agenda: budget"); },
       [](const SpoolSessionMeta& m) { return m.live_notes == "agenda: budget"; }},
      {"title", [&](const std::string& id) { apply_spool_meta_patch(*state, id, Json{{"title", "Budget review"}}); },
       [](const SpoolSessionMeta& m) { return m.title == "Budget review"; }},
      {"cloud id", [&](const std::string& id) { set_spool_remote_transcript_id(*state, id, "tr_live"); },
       [](const SpoolSessionMeta& m) { return m.remote_transcript_id == "tr_live"; }},
  };
  enum class When { Before, During, After };
  for (const Edit& e : edits) {
    for (const When when : {When::Before, When::During, When::After}) {
      const std::string id = start();
      std::this_thread::sleep_for(60ms);
      if (when == When::Before) e.apply(id);
      if (when == When::During) {
        {
          // Shut only once start() has returned: a sync made through these operations during the
          // start would wait here with nobody to open the gate.
          std::lock_guard<std::mutex> g(gate_mutex);
          gate_shut = true;
          gate_reached = false;
        }
        std::thread stop([&] { (void)finish_meeting(state); });
        {
          std::unique_lock<std::mutex> g(gate_mutex);
          // From here on the stop is known to be inside its header sync; without this the edit
          // might run before the stop had begun, which is the Before case again.
          ASSERT_TRUE(gate_cv.wait_for(g, 5s, [&] { return gate_reached; }));
        }
        // The edit needs its own thread because it waits for the record the stop is holding, and
        // this thread is the one that has to open the gate.
        std::thread edit([&] { e.apply(id); });
        std::this_thread::sleep_for(50ms);  // the edit now waits for the record
        {
          // The flag changes under the mutex so that the sync cannot test it, find the gate shut
          // and then miss the notification.
          std::lock_guard<std::mutex> g(gate_mutex);
          gate_shut = false;
        }
        gate_cv.notify_all();
        stop.join();
        edit.join();
      } else {
        EXPECT_EQ(finish_meeting(state), std::nullopt);
      }
      // The meeting has left the active state by now, but the edit still carries its id and must
      // reach the settled record.
      if (when == When::After) e.apply(id);
      const SpoolSessionMeta m = read_meta(id);
      // The number printed is the moment of the edit: 0 before, 1 during, 2 after.
      EXPECT_TRUE(e.holds(m)) << e.name << " " << static_cast<int>(when);
      EXPECT_EQ(m.status, SpoolStatus::PendingUpload) << e.name << " " << static_cast<int>(when);
    }
  }
}

TEST_F(Lifecycle, QuitRightAfterStopWaitsForTheFinish) {
  // Repeated because where the quit meets the finish depends on how the threads are scheduled.
  for (int trial = 0; trial < 6; ++trial) {
    platform::FakeShell shell;
    ui::ShellLoop loop(state, shell, false);
    const std::string id = start();
    std::this_thread::sleep_for(50ms);
    // Set after the start, so the start's own writes are not slowed. The delay keeps the finish
    // busy well after the recording flag has dropped.
    set_fsync_delay_for_tests(150ms);  // the finish's metadata write takes a while
    std::thread stop([&] { (void)finish_meeting(state); });
    // This is the narrow moment under test: nothing is recording any more, yet the record is not
    // written. A quit that looked at the flag alone would leave at once.
    ASSERT_TRUE(eventually([&] { return !state->audio_engine->meeting_recording; }));
    loop.handle_tray_menu_event(ui::kTrayItemQuit);
    shell.run_pending();
    ASSERT_EQ(shell.exit_code(), 0);
    // Read before the stop thread is joined; afterwards the finish is complete in any case and the
    // status would prove nothing about the quit.
    const SpoolStatus at_exit = read_meta(id).status;  // what the next start would find
    set_fsync_delay_for_tests(0ms);
    stop.join();
    EXPECT_EQ(at_exit, SpoolStatus::PendingUpload) << trial;
  }
}

TEST_F(Lifecycle, AFullDiskIsShownWhileItLastsAndInTheFinishedMessage) {
  test::FlakyDisk disk;
  state->audio_engine->set_spool_file_ops(disk.ops());
  const std::string id = start();
  const auto wav = audio_engine::spool_wav_path(state->spool_dir, id);
  const std::string missing = "Recording is missing audio: could not write to disk: No space left on device";
  // The second outage shows that a banner cleared once comes back when the disk fills again.
  for (int outage = 0; outage < 2; ++outage) {
    disk.full = true;
    ASSERT_TRUE(eventually([&] { return banner().has_value(); }));
    EXPECT_TRUE(banner()->is_error);
    EXPECT_TRUE(banner()->message.starts_with(missing)) << banner()->message;
    // Taken while writes fail, as the mark the file has to pass once there is space again.
    const auto size_in_outage = std::filesystem::file_size(wav);
    disk.full = false;
    ASSERT_TRUE(eventually([&] { return !banner().has_value(); }));  // space is back: the banner clears
    EXPECT_GT(std::filesystem::file_size(wav), size_in_outage);       // and the appends land again
  }
  finish_meeting(state);
  ASSERT_TRUE(banner());
  EXPECT_TRUE(banner()->is_error);
  EXPECT_TRUE(banner()->message.starts_with("Saved 'Standup' offline, but the recording is incomplete: "))
      << banner()->message;
  // The number of seconds is left out of the comparison since it depends on how long the two
  // outages lasted.
  EXPECT_NE(banner()->message.find(" s of audio could not be written: No space left on device"), std::string::npos)
      << banner()->message;
  // Missing audio does not hold the recording back: it waits for upload like a complete one.
  EXPECT_EQ(read_meta(id).status, SpoolStatus::PendingUpload);
}

TEST_F(Lifecycle, FinishWithoutARecordingChangesNothing) {
  // Any message from the finish would replace this one, so finding it unchanged shows that the
  // finish stayed silent.
  state->runtime_state.with([](RuntimeState& rs) { rs.status_banner = app_core::StatusBannerMsg{"kept", false}; });
  finish_meeting(state);
  EXPECT_EQ(state->runtime_state.lock()->status_banner->message, "kept");
}

TEST_F(Lifecycle, CancelDiscardsTheRecordingAndSnoozesADetectedCall) {
  struct Case {
    std::optional<std::string> key;
  };
  for (const Case& c : {Case{std::string("zoom:abc")}, Case{std::nullopt}}) {
    // A fresh detector for each case, so the snooze of the first one is not counted in the second.
    state->call_detector->with([](CallDetector& d) { d = call_detector_new(); });
    const std::string id = start(c.key);
    // Puts the cloud meeting into memory by hand; beside it stands an unrelated transcript that
    // the cancel must leave in the list.
    state->runtime_state.with([](RuntimeState& rs) {
      rs.active_meeting->meta.remote_transcript_id = "tr_live";
      rs.workspace.transcripts = {Json{{"id", "tr_live"}}, Json{{"id", "tr_other"}}};
    });
    cancel_meeting(state);
    EXPECT_FALSE(state->audio_engine->meeting_recording);
    EXPECT_FALSE(std::filesystem::exists(audio_engine::spool_wav_path(state->spool_dir, id)));
    EXPECT_FALSE(std::filesystem::exists(audio_engine::spool_meta_path(state->spool_dir, id)));
    const CallDetector detector = state->call_detector->copy();
    // A cancel with a key snoozes exactly that call. Without one there is no call to name, so a
    // hold time is set instead.
    EXPECT_EQ(detector.snoozed.size(), c.key ? 1u : 0u);
    if (c.key) {
      EXPECT_TRUE(call_detector_snooze_of(detector, CallRef{*c.key, "zoom"}));
    } else {
      EXPECT_TRUE(detector.unnamed_hold_since_ms);  // the calls going on at the next tick
    }
    auto rs = state->runtime_state.lock();
    EXPECT_FALSE(rs->active_meeting);
    EXPECT_FALSE(rs->live_transcript);
    ASSERT_EQ(rs->workspace.transcripts.size(), 1u);
    EXPECT_EQ(rs->workspace.transcripts[0]["id"], "tr_other");
    EXPECT_TRUE(rs->pending_spool.empty());
  }
}

// A crash right after a Discard: the next start still passes over the discarded call while it goes on,
// and forgets it once it has ended.
TEST_F(Lifecycle, ADiscardsSnoozeOutlivesARestartUntilTheCallEnds) {
  start(std::string("zoom"));  // the call of the application "zoom"
  cancel_meeting(state);
  DetectionInput zoom_call;
  zoom_call.audio_processes = {AudioProcess{"/opt/zoom/zoom", "zoom", 5150, true, false}};
  zoom_call.any_capture = true;
  // Builds a second state on the same folder while the first is neither closed nor saved, so only
  // what cancel_meeting had already written can carry over.
  const auto restart = [&] { return program::app_state_new(dir.path(), runtime, fake->platform); };

  app_core::AppStatePtr again = restart();
  CallDetector d = again->call_detector->copy();
  ASSERT_EQ(d.snoozed.size(), 1u);
  EXPECT_EQ(d.snoozed[0].call, (CallRef{"zoom", "zoom"}));
  // The call is still going on: it is not offered for recording, and seeing it keeps the snooze
  // alive.
  EXPECT_FALSE(call_detector_tick(d, zoom_call, {}, 0, now_unix_ms()));
  EXPECT_EQ(d.snoozed.size(), 1u);
  EXPECT_FALSE(call_detector_tick(d, DetectionInput{}, {}, 0, now_unix_ms()));  // the call has ended
  // The ticks changed a copy, so the result has to go back into the detector before the snoozes
  // are saved.
  again->call_detector->with([&](CallDetector& kept) { kept = d; });
  save_call_snoozes(*again);
  EXPECT_TRUE(restart()->call_detector->copy().snoozed.empty());
  // The very input that was passed over before is now detected, since the tick without a call
  // removed the snooze.
  EXPECT_TRUE(call_detector_tick(d, zoom_call, {}, 0, now_unix_ms()));  // the next Zoom call is recorded

  // A file that cannot be read snoozes nothing, and is kept beside it rather than lost.
  const std::pair<const char*, const char*> bad[] = {
      {"not json", "{"},
      {"unknown member", R"({"snoozes":[{"key":"zoom","app":"Zoom","until":5,"why":"x"}]})"},
      {"wrong type", R"({"snoozes":[{"key":"zoom","app":"Zoom","until":"5"}]})"},
      {"no list", R"({"snooze":[]})"},
  };
  for (const auto& [name, text] : bad) {
    {
      // The inner scope closes the stream, so the text is in the file before it is read.
      std::ofstream out(call_snoozes_path(dir.path()), std::ios::trunc);
      out << text;
    }
    EXPECT_TRUE(read_call_snoozes(dir.path()).empty()) << name;
    bool kept = false;
    // The text is compared as well as the name because files set aside by earlier rows are still
    // in the folder.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      kept = kept || (e.path().filename().string().starts_with("call_snoozes.json.") && read_file(e.path()) == text);
    EXPECT_TRUE(kept) << name;
  }
}

TEST_F(Lifecycle, ResolveMeetingId) {
  // An id like tr_1 is handed back as it is, while a session id has to be looked up and gives
  // nothing unless it is the active meeting with a cloud id.
  EXPECT_EQ(resolve_meeting_id(*state, "tr_1"), "tr_1");
  EXPECT_EQ(resolve_meeting_id(*state, "mtg_0123456789ab"), std::nullopt);
  const std::string id = start();
  EXPECT_EQ(resolve_meeting_id(*state, id), std::nullopt);  // no cloud meeting yet
  state->runtime_state.with([](RuntimeState& rs) { rs.active_meeting->meta.remote_transcript_id = "tr_live"; });
  EXPECT_EQ(resolve_meeting_id(*state, id), "tr_live");
  // Another session's id must not be answered with the active meeting's cloud id.
  EXPECT_EQ(resolve_meeting_id(*state, "mtg_0123456789ab"), std::nullopt);
}

TEST_F(Lifecycle, SpoolMetadataWriters) {
  // No open spool session: nothing is written anywhere.
  set_spool_meeting_notes(*state, "mtg_0123456789ab", "x");
  set_spool_remote_transcript_id(*state, "mtg_0123456789ab", "tr_x");
  EXPECT_TRUE(std::filesystem::is_empty(state->spool_dir));

  const std::string id = start();
  const std::string created = read_meta(id).updated_at;
  struct Step {
    const char* name;
    std::function<void()> act;
    std::string title, notes;
    std::optional<std::string> remote;
  };
  // The steps build on each other in this order, so each row also checks that earlier values
  // survive. A blank title is ignored, while empty notes are a real edit that clears them, and
  // members of the wrong type change nothing.
  const Step steps[] = {
      {"notes", [&] { set_spool_meeting_notes(*state, id, "first"); }, "Standup", "first", std::nullopt},
      {"cloud id", [&] { set_spool_remote_transcript_id(*state, id, "tr_9"); }, "Standup", "first", "tr_9"},
      {"title trimmed", [&] { apply_spool_meta_patch(*state, id, Json{{"title", " New "}}); }, "New", "first", "tr_9"},
      {"blank title left", [&] { apply_spool_meta_patch(*state, id, Json{{"title", "  "}}); }, "New", "first", "tr_9"},
      {"non-string members", [&] { apply_spool_meta_patch(*state, id, Json{{"title", 3}, {"meetingNotes", nullptr}}); },
       "New", "first", "tr_9"},
      {"empty notes clear", [&] { apply_spool_meta_patch(*state, id, Json{{"meetingNotes", ""}}); }, "New", "", "tr_9"},
  };
  for (const auto& s : steps) {
    s.act();
    const SpoolSessionMeta m = read_meta(id);
    EXPECT_EQ(m.title, s.title) << s.name;
    EXPECT_EQ(m.live_notes, s.notes) << s.name;
    EXPECT_EQ(m.remote_transcript_id, s.remote) << s.name;
    EXPECT_EQ(m.status, SpoolStatus::Recording) << s.name;
  }
  // Equality is allowed because the steps may be quick enough to share one time stamp.
  EXPECT_GE(read_meta(id).updated_at, created);
}

TEST(LifecycleClock, PauseBookkeeping) {
  using namespace std::chrono;
  const auto t0 = steady_clock::now();
  struct Case {
    const char* name;
    std::uint64_t total_before;
    milliseconds paused_for;
    std::uint64_t total_after;
  };
  // Pauses count in whole seconds, cut off and not rounded: 2900 ms adds 2, so 3 becomes 5. In the
  // last row 5 more would wrap the counter round to 3, so it has to stop at the maximum.
  const Case cases[] = {
      {"whole seconds added", 3, milliseconds(2900), 5},
      {"under a second adds nothing", 0, milliseconds(999), 0},
      {"saturates", std::numeric_limits<std::uint64_t>::max() - 1, milliseconds(5000),
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    RuntimeState rs;
    rs.paused_total_secs = c.total_before;
    // The time is passed in, so a pause of several seconds is tested without waiting for it.
    apply_meeting_pause(rs, true, t0);
    EXPECT_EQ(rs.pause_started_at, t0) << c.name;
    apply_meeting_pause(rs, false, t0 + c.paused_for);
    EXPECT_FALSE(rs.pause_started_at) << c.name;
    EXPECT_EQ(rs.paused_total_secs, c.total_after) << c.name;
  }
  // A resume without a pause changes nothing.
  RuntimeState rs;
  rs.paused_total_secs = 7;
  apply_meeting_pause(rs, false, t0);
  EXPECT_EQ(rs.paused_total_secs, 7u);
}

TEST(LifecycleClock, DefaultTitle) {
  const std::string t = default_meeting_title();
  // "Meeting " takes 8 characters and a time such as 09:30 another 5, which makes 13 and puts the
  // colon at index 8 + 2 = 10.
  ASSERT_EQ(t.size(), 13u);
  EXPECT_EQ(t.substr(0, 8), "Meeting ");
  EXPECT_EQ(t[10], ':');
}

TEST(UploadProgress, Percent) {
  struct Case {
    std::uint64_t done, total;
    int percent;
  };
  // An unknown total gives 50. Below the total the rows agree with a rounded share of 92 that is
  // never under 5: 500 of 1000 gives 46, 54 gives 4.97 and so 5, 60 gives 5.52 and so 6. A
  // finished transfer gives 96, and so does a count beyond the total.
  const Case cases[] = {{0, 0, 50},        {5, 0, 50},        {0, 1000, 5},    {1, 1000, 5},    {500, 1000, 46},
                        {999, 1000, 92},   {1000, 1000, 96},  {2000, 1000, 96}, {54, 1000, 5},  {55, 1000, 5},
                        {60, 1000, 6}};
  for (const auto& c : cases)
    EXPECT_EQ(upload_progress_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST_F(Lifecycle, UploadNeedsACredential) {
  SpoolSessionMeta meta;
  meta.session_id = "mtg_0123456789ab";
  // The fixture is signed out, so the call has to return without marking an upload as current or
  // showing progress.
  start_spool_upload(state, meta);
  auto rs = state->runtime_state.lock();
  EXPECT_FALSE(rs->current_upload_id);
  EXPECT_FALSE(rs->upload_progress.active);
}

}  // namespace
}  // namespace tovren::meeting_flow
