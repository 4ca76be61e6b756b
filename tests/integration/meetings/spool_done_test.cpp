// Faults are written with designated initializers that name only what each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <sys/mount.h>

#include <fstream>

#include "app_core/snapshot.h"
#include "base/async.h"
#include "fixture.h"
#include "meeting_flow/spool_upload.h"
#include "program/shared_state.h"

namespace tovren::meeting_flow {
namespace {

using audio_engine::SpoolStatus;

class SpoolDone : public test::MeetingsFixture {
 protected:
  // To the task's end: the slot is let go at the cloud's answer, before what follows it (the owed sends,
  // the next recording's start) has run.
  void upload(const audio_engine::SpoolSessionMeta& meta) {
    const std::shared_ptr<AbortHandle> task = start_spool_upload(state, meta);
    // None when another upload (one the last one started after it) holds the slot.
    ASSERT_TRUE(eventually([&] { return task ? task->is_finished() : upload_idle(); }, std::chrono::seconds(30)));
  }
  std::size_t transcribes() { return cloud.requests_to("POST", "/api/transcribe").size(); }
  // Uploads, chained ones included, have ended and stay ended for a while.
  void settle() {
    int calm = 0;
    for (int i = 0; i < 300 && calm < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      calm = upload_idle() ? calm + 1 : 0;
    }
    EXPECT_EQ(calm, 10) << "uploads still going after 30 s";
  }
  // A new shared state on `data_dir`, signed in, in place of the fixture's.
  void start_on(const std::filesystem::path& data_dir) {
    events.reset();
    state->ui_events->close();
    state = program::app_state_new(data_dir, runtime, fake->platform);
    state->config.lock()->server_url = cloud.base_url();
    sign_in();
    subscribe_events();
  }
};

// The fallback to a new meeting is taken on the finalize's own 404 only; an error that merely mentions
// 404 or "not found", or a 404 of the chunked upload before the finalize, leaves the live meeting to be
// finalized on the next attempt.
TEST_F(SpoolDone, FinalizeFallsBackOnlyOnItsOwn404) {
  struct Case {
    const char* name;
    std::uint64_t bytes;
    const char* method;
    const char* path;
    test::Fault fault;
    bool fallback;
  };
  const Case cases[] = {
      {"finalize 404", 1000, "POST", "/api/meetings/live/*/finalize", {.status = 404, .body = R"({"error":"gone"})"}, true},
      {"finalize 500 saying 404", 1000, "POST", "/api/meetings/live/*/finalize",
       {.status = 500, .body = R"({"error":"Meeting 404 not found in cache"})"}, false},
      {"chunk 404", 4'194'305, "PUT", "/api/uploads/*/chunk", {.status = 404, .body = R"({"error":"Upload not found"})", .times = -1}, false},
      {"upload start 404", 4'194'305, "POST", "/api/uploads/init", {.status = 404, .body = R"({"error":"Not found"})"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_requests();
    cloud.clear_faults();
    const std::string remote = std::string("tr_live_") + std::to_string(&c - cases);
    cloud.add_transcript(Json{{"id", remote}, {"title", "Live"}, {"status", "live"}, {"text", ""}});
    cloud.inject(c.method, c.path, c.fault);
    const auto meta = plant_session(c.bytes - 44, "Call", remote);
    upload(meta);
    cloud.clear_faults();
    EXPECT_EQ(transcribes(), c.fallback ? 1u : 0u);
    const auto m = read_meta(meta.session_id);
    EXPECT_EQ(m.status, c.fallback ? SpoolStatus::Uploaded : SpoolStatus::PendingUpload);
    if (!c.fallback) {
      EXPECT_EQ(m.remote_transcript_id, remote);
      EXPECT_EQ(m.retry_count, 1u);
    }
  }
}

// A cancel that comes once the cloud has made the meeting (here while its notes are saved) changes
// nothing: the notes still go, the recording is done, and no later attempt makes a second meeting.
TEST_F(SpoolDone, ACancelAfterTheCloudTookTheMeetingKeepsTheSuccess) {
  cloud.inject("PATCH", "/api/transcripts/*", {.hold = true});
  auto meta = plant_session(64000, "Notes");
  meta.live_notes = "follow up";
  audio_engine::write_spool_meta(state->spool_dir, meta);
  start_spool_upload(state, meta);
  // The upload's handle as the cancel route finds it while the upload runs; once the cloud has the
  // meeting the slot is free, and what still runs is aborted through the handle kept from before.
  const std::shared_ptr<AbortHandle> task =
      state->runtime_state.with([](app_core::RuntimeState& rs) { return rs.upload_task; });
  ASSERT_TRUE(task);
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to("PATCH", "/api/transcripts/*").empty(); }));
  app_core::abort_upload_and_hide_banner(*state);
  task->abort();
  // The cancel has reached the upload (on its strand, which the held reply's completion waits for too).
  ASSERT_TRUE(eventually([&] { return task->was_aborted(); }));
  cloud.release_held();
  ASSERT_TRUE(eventually([&] { return read_meta(meta.session_id).status == SpoolStatus::Uploaded; }));
  settle();
  EXPECT_FALSE(std::filesystem::exists(audio_engine::spool_wav_path(state->spool_dir, meta.session_id)));
  EXPECT_TRUE(audio_engine::recover_spool_sessions(state->spool_dir).empty());
  upload(meta);  // a retry with the record it was listed with
  EXPECT_EQ(transcribes(), 1u);
  const auto patches = cloud.requests_to("PATCH", "/api/transcripts/*");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(Json::parse(patches[0].body), (Json{{"meetingNotes", "follow up"}}));
}

// Two recordings wait while the disk is full; the cloud takes each once, although neither can be marked
// uploaded. Space back and a new start upload nothing again; a scan in this run writes the marks.
TEST_F(SpoolDone, ARecordingTheCloudTookIsDoneOnAFullDisk) {
  const auto small = dir / "small";
  std::filesystem::create_directories(small);
  if (::mount("tovren-test", small.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
    GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "marks written in this run" : "a new start");
    std::filesystem::remove_all(small / "data");
    start_on(small / "data");
    cloud.clear_requests();
    const auto a = plant_session(64000, "First", std::nullopt, 1, "2026-01-01T10:00:00+00:00");
    const auto b = plant_session(64000, "Second", std::nullopt, 1, "2026-01-02T10:00:00+00:00");
    // Second names for the audio, so that removing a WAV frees no space: the disk stays full throughout.
    for (const auto& m : {a, b})
      std::filesystem::create_hard_link(audio_engine::spool_wav_path(state->spool_dir, m.session_id),
                                        small / ("held-" + m.session_id));
    {
      std::ofstream filler(small / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), block.size()) && filler.flush()) {
      }
    }
    upload(a);  // the user's Retry
    settle();
    EXPECT_EQ(transcribes(), 2u);
    for (const auto& m : {a, b}) {
      EXPECT_FALSE(std::filesystem::exists(audio_engine::spool_wav_path(state->spool_dir, m.session_id)));
      EXPECT_EQ(read_meta(m.session_id).status, SpoolStatus::PendingUpload);  // the disk took no mark
    }
    {
      const auto rs = runtime_state();
      ASSERT_TRUE(rs.status_banner);
      EXPECT_TRUE(rs.status_banner->is_error);
      EXPECT_NE(rs.status_banner->message.find("the disk is full"), std::string::npos) << rs.status_banner->message;
      EXPECT_TRUE(rs.pending_spool.empty());
    }
    // Every way to start them again finds them done.
    upload(a);
    upload(b);
    EXPECT_TRUE(audio_engine::recover_spool_sessions(state->spool_dir).empty());
    EXPECT_EQ(transcribes(), 2u);

    std::filesystem::remove(small / "filler");
    for (const auto& m : {a, b}) std::filesystem::remove(small / ("held-" + m.session_id));
    if (run == 0) {
      EXPECT_TRUE(audio_engine::recover_spool_sessions(state->spool_dir).empty());
      for (const auto& m : {a, b}) EXPECT_EQ(read_meta(m.session_id).status, SpoolStatus::Uploaded);
    } else {
      audio_engine::forget_held_uploaded_marks_for_tests();  // what a new process knows
      start_on(small / "data");
      EXPECT_TRUE(runtime_state().pending_spool.empty());
      upload(a);
      upload(b);
    }
    settle();
    EXPECT_EQ(transcribes(), 2u);
  }
}

}  // namespace
}  // namespace tovren::meeting_flow
