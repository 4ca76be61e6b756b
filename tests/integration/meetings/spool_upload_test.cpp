// Faults are written with designated initializers that name only what each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "meeting_flow/spool_upload.h"

#include <atomic>

#include <boost/asio/co_spawn.hpp>

#include "app_core/snapshot.h"
#include "fixture.h"
#include "support/file_lock.h"

namespace tovren::meeting_flow {
namespace {

using app_core::RuntimeState;
using audio_engine::SpoolStatus;
using test::FakeCloud;
using test::parse_multipart;

// Sends planted recordings through the upload to a fake cloud and checks the outcome in four
// places: the requests the cloud got, the session's record on disk, its WAV file and the runtime
// state behind the banners. A case plants a session, writes the record again when it needs notes,
// sets faults in the cloud, then either runs the upload to its end or starts it in the background
// and looks on. The record is marked before the upload slot is free, and the banner and event come
// after that, so background checks poll for the last step they need before reading the rest.
class SpoolUpload : public test::MeetingsFixture {
 protected:
  // Starts the upload and waits for its outcome.
  void upload(const audio_engine::SpoolSessionMeta& meta) { upload_to_the_end(meta); }
  // Copies the text out under the state's lock and gives an empty string when there is no banner,
  // so a polling check can call it before the first banner is set.
  std::string banner_text() {
    return state->runtime_state.with([](RuntimeState& rs) { return rs.status_banner ? rs.status_banner->message : ""; });
  }
  // The title "Live" differs from the titles the planted recordings carry. A check that expects
  // "Live" after an upload therefore shows that the name came from the cloud's meeting and not
  // from the local record. The meetingNotes key is left out entirely when no notes are given.
  Json live_meeting(const std::string& id, std::string notes = {}) {
    Json t = {{"id", id}, {"title", "Live"}, {"status", "live"}, {"text", ""}};
    if (!notes.empty()) t["meetingNotes"] = notes;
    cloud.add_transcript(t);
    return t;
  }
};

TEST_F(SpoolUpload, FinalizeSendsSmallFilesAsAFormAndLargeOnesChunked) {
  struct Case {
    const char* name;
    std::uint64_t file_bytes;  // the whole WAV file
    const char* language;
    bool form;
    std::optional<std::string> language_sent;
  };
  // The size limit includes its own value: 4,194,304 bytes still go as a form, 4,194,305 go in
  // chunks. A real language is sent as configured, spaces included, while "auto" and a blank
  // setting leave the field out.
  const Case cases[] = {
      {"exactly 4 MiB", 4'194'304, " de ", true, " de "},
      {"one byte more", 4'194'305, "auto", false, std::nullopt},
      {"blank language", 1000, "  ", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The fake keeps requests across cases, so they are cleared for the counts below to mean this
    // case alone.
    cloud.clear_requests();
    state->config.lock()->dictation_language = c.language;
    // The size in the id gives each case its own cloud meeting, such as tr_live_1000, so a
    // finalize sent to an earlier case's meeting would fail the path check.
    const std::string remote = std::string("tr_live_") + std::to_string(c.file_bytes);
    live_meeting(remote);
    // plant_session takes the length of the sound data, and the 44 bytes of the WAV header come on
    // top: 4,194,304 - 44 = 4,194,260 bytes of sound make a file of exactly 4 MiB.
    auto meta = plant_session(c.file_bytes - 44, "Weekly sync", remote);
    meta.live_notes = "notes here";
    audio_engine::write_spool_meta(state->spool_dir, meta);
    upload(meta);

    const auto finals = cloud.requests_to("POST", "/api/meetings/live/*/finalize");
    ASSERT_EQ(finals.size(), 1u) << c.name;
    EXPECT_EQ(finals[0].path(), "/api/meetings/live/" + remote + "/finalize") << c.name;
    EXPECT_EQ(finals[0].header("Authorization"), "Bearer tok_test") << c.name;
    const std::string ctype = finals[0].header("Content-Type").value_or("");
    if (c.form) {
      EXPECT_TRUE(cloud.requests_to("POST", "/api/uploads/init").empty()) << c.name;
      const auto parts = parse_multipart(ctype, finals[0].body);
      std::vector<std::string> names;
      for (const auto& p : parts) names.push_back(p.name);
      // The order of the parts is checked too. The language comes last and only when it is sent,
      // which is why index 5 is read only in that case; the size check before the indexing covers
      // the five parts that are there in both cases.
      std::vector<std::string> want = {"audio", "title", "meetingNotes", "mode", "generateInsights"};
      if (c.language_sent) want.push_back("language");
      EXPECT_EQ(names, want) << c.name;
      ASSERT_GE(parts.size(), 5u);
      EXPECT_EQ(parts[0].data.size(), c.file_bytes) << c.name;
      EXPECT_EQ(parts[0].filename, meta.session_id + ".wav") << c.name;
      EXPECT_EQ(parts[1].data, "Weekly sync");
      EXPECT_EQ(parts[2].data, "notes here");
      EXPECT_EQ(parts[4].data, "true");
      if (c.language_sent) {
        EXPECT_EQ(parts[5].data, *c.language_sent) << c.name;
      }
    } else {
      EXPECT_EQ(cloud.requests_to("POST", "/api/uploads/init").size(), 1u) << c.name;
      // A chunked upload finalizes with a JSON body that names the earlier transfer by uploadId.
      // Asking the fake for the bytes stored under that id proves that the whole file arrived, the
      // one byte past the limit included.
      const Json body = Json::parse(finals[0].body);
      EXPECT_TRUE(body["uploadId"].is_string()) << c.name;
      EXPECT_EQ(body["title"], "Weekly sync");
      EXPECT_EQ(body["meetingNotes"], "notes here");
      EXPECT_EQ(body["generateInsights"], true);
      EXPECT_EQ(body.contains("language"), c.language_sent.has_value()) << c.name;
      EXPECT_EQ(cloud.upload_bytes(body["uploadId"].get<std::string>()), c.file_bytes) << c.name;
    }

    // Success: uploaded, WAV gone, done notice and status banner, the event.
    EXPECT_EQ(read_meta(meta.session_id).status, SpoolStatus::Uploaded) << c.name;
    EXPECT_FALSE(std::filesystem::exists(audio_engine::spool_wav_path(state->spool_dir, meta.session_id))) << c.name;
    // The status banner is set just after the upload lets go of its slot, and the event follows the
    // banner: the event is waited for, then the banner is read.
    std::vector<Json> finalized;
    ASSERT_TRUE(eventually([&] {
      for (Json& e : take_events("meeting_finalized")) finalized.push_back(std::move(e));
      return !finalized.empty();
    })) << c.name;
    {
      auto rs = state->runtime_state.lock();
      ASSERT_TRUE(rs->done_notice) << c.name;
      EXPECT_EQ(rs->done_notice->title, "Meeting note ready");
      EXPECT_EQ(rs->done_notice->subtitle, "Live");
      EXPECT_EQ(rs->done_notice->transcript_id, remote);
      EXPECT_EQ(rs->status_banner->message, "Saved 'Live'");
      EXPECT_FALSE(rs->upload_progress.active);
      EXPECT_FALSE(rs->upload_task);
    }
    // Collects once more, so that a second event sent while the state was being checked is added
    // to the list and fails the count below.
    for (Json& e : take_events("meeting_finalized")) finalized.push_back(std::move(e));
    ASSERT_EQ(finalized.size(), 1u) << c.name;
    EXPECT_EQ(finalized[0], (Json{{"title", "Live"}, {"transcriptId", remote}}));
  }
}

// Another program on the same data folder that is uploading (or still writing) a recording holds its lock;
// one that finished uploading it has marked it uploaded. Either way this program sends nothing and keeps
// the session's retry bookkeeping; once the lock is free the recording goes up once.
TEST_F(SpoolUpload, ARecordingLockedOrUploadedElsewhereIsNotUploadedAgain) {
  auto meta = plant_session(1000);
  {
    // The lock is on the WAV file itself, and its holder lives to the end of this block, so the
    // whole upload runs against it. Without the assertion, a lock that was not obtained would show
    // up only as a puzzling extra request.
    test::ForeignFileLock other(audio_engine::spool_wav_path(state->spool_dir, meta.session_id));
    ASSERT_TRUE(other.locked());
    upload(meta);
  }
  EXPECT_TRUE(cloud.requests_to("POST", "/api/transcribe").empty());
  // Being locked out must not count as a failed try. The count decides whether a recording is
  // still picked up on its own: a later case shows that one with 3 failures is passed over.
  EXPECT_EQ(read_meta(meta.session_id).retry_count, 0u);
  EXPECT_EQ(read_meta(meta.session_id).last_error, std::nullopt);

  // Marked uploaded by the other program after this one listed it.
  auto done = read_meta(meta.session_id);
  // Only the record on disk changes; meta is still the copy made before it. That nothing is sent
  // shows that the upload goes by the record on disk and not by what its caller passed.
  done.status = SpoolStatus::Uploaded;
  done.remote_transcript_id = "tr_elsewhere";
  audio_engine::write_spool_meta(state->spool_dir, done);
  upload(meta);
  EXPECT_TRUE(cloud.requests_to("POST", "/api/transcribe").empty());
  EXPECT_EQ(read_meta(meta.session_id).status, SpoolStatus::Uploaded);
  EXPECT_EQ(read_meta(meta.session_id).remote_transcript_id, "tr_elsewhere");

  // A new session, neither locked nor marked, shows that uploads do work here. Requests were not
  // cleared since the start of the test, so the count of 1 also covers the two attempts above.
  auto free = plant_session(1000);
  upload(free);
  EXPECT_EQ(cloud.requests_to("POST", "/api/transcribe").size(), 1u);
  EXPECT_EQ(read_meta(free.session_id).status, SpoolStatus::Uploaded);
}

TEST_F(SpoolUpload, WithoutALiveMeetingTheRecordingIsTranscribedAndItsNotesSaved) {
  struct Case {
    const char* name;
    std::optional<std::string> remote;
    std::optional<test::Fault> finalize_fault;
  };
  const Case cases[] = {
      {"no cloud meeting", std::nullopt, std::nullopt},
      {"server lost it", "tr_gone", std::nullopt},  // the fake answers 404 "Live meeting not found"
      {"404 in an HTML page", "tr_html", test::Fault{.status = 404, .body = "<html>gone</html>", .content_type = "text/html"}},
  };
  for (const auto& c : cases) {
    cloud.clear_requests();
    // Only the HTML case adds its meeting to the cloud, so its 404 comes from the fault alone.
    // With no JSON error to read in that body, the fallback to a transcription has to rest on the
    // status code.
    if (c.finalize_fault) {
      live_meeting(*c.remote);
      cloud.inject("POST", "/api/meetings/live/*/finalize", *c.finalize_fault);
    }
    auto meta = plant_session(64000, "Call", c.remote);
    meta.live_notes = "  todo  ";
    audio_engine::write_spool_meta(state->spool_dir, meta);
    upload(meta);
    EXPECT_EQ(cloud.requests_to("POST", "/api/transcribe").size(), 1u) << c.name;
    const auto patches = cloud.requests_to("PATCH", "/api/transcripts/*");
    ASSERT_EQ(patches.size(), 1u) << c.name;
    // The notes go out untrimmed, although notes made of spaces alone are not sent at all. The
    // body holds nothing but the notes, so this save cannot change the new meeting's title.
    EXPECT_EQ(Json::parse(patches[0].body), (Json{{"meetingNotes", "  todo  "}})) << c.name;
    const auto m = read_meta(meta.session_id);
    EXPECT_EQ(m.status, SpoolStatus::Uploaded) << c.name;
    // The record must now point to the meeting the transcription made. Keeping "tr_gone" would
    // send later edits to a meeting the cloud does not have.
    EXPECT_TRUE(m.remote_transcript_id && m.remote_transcript_id != c.remote) << c.name;
  }
  // Blank notes are not sent.
  cloud.clear_requests();
  auto meta = plant_session(64000, "Quiet");
  meta.live_notes = "   ";
  upload(meta);
  EXPECT_TRUE(cloud.requests_to("PATCH", "/api/transcripts/*").empty());
}

TEST_F(SpoolUpload, AFailureKeepsEverythingForTheNextAttempt) {
  live_meeting("tr_live");
  cloud.inject("POST", "/api/meetings/live/*/finalize", {.status = 500, .body = R"({"error":"Storage is down"})"});
  auto meta = plant_session(64000, "Standup", "tr_live", 1);
  const auto wav = audio_engine::spool_wav_path(state->spool_dir, meta.session_id);
  const auto size_before = std::filesystem::file_size(wav);
  upload(meta);
  EXPECT_TRUE(cloud.requests_to("POST", "/api/transcribe").empty());  // no fallback for other errors
  // The banner is set just after the upload lets go of its slot.
  const std::string said = "Saved offline (Storage is down)";
  EXPECT_TRUE(eventually([&] { return banner_text() == said; })) << banner_text();
  const auto m = read_meta(meta.session_id);
  // A failure changes only the bookkeeping: the count goes from the planted 1 to 2, and the error
  // is the text from the server's JSON. The cloud id and the audio stay, so the next attempt can
  // finalize the same meeting.
  EXPECT_EQ(m.status, SpoolStatus::PendingUpload);
  EXPECT_EQ(m.retry_count, 2u);
  EXPECT_EQ(m.last_error, "Storage is down");
  EXPECT_EQ(m.remote_transcript_id, "tr_live");
  EXPECT_EQ(std::filesystem::file_size(wav), size_before);
  auto rs = state->runtime_state.lock();
  EXPECT_EQ(rs->status_banner->message, said);
  EXPECT_TRUE(rs->status_banner->is_error);
  EXPECT_FALSE(rs->upload_progress.active);
  EXPECT_FALSE(rs->done_notice);
  // The list in memory must follow the record on disk, with the new count of 2, not the 1 it was
  // planted with.
  ASSERT_EQ(rs->pending_spool.size(), 1u);
  EXPECT_EQ(rs->pending_spool[0].retry_count, 2u);
}

// The server never answers the finalize: the banner and the page say that the upload waits for the
// server, the time limit ends the wait with a clear error, and the recording stays for the retry, which
// then goes through. The limits are short here; the program's are 10 s and 4 min.
TEST_F(SpoolUpload, AFinalizeThatNeverAnswersIsShownEndedByItsTimeLimitAndRetried) {
  using namespace std::chrono_literals;
  live_meeting("tr_live");
  cloud.inject("POST", "/api/meetings/live/*/finalize", {.delay = 1h, .delay_only = true});
  const auto meta = plant_session(64000, "Standup", "tr_live");
  api_client::UploadOptions options;
  options.finalize_timeout = 2s;
  options.finalize_waiting_after = 300ms;
  // Claimed as start_spool_upload claims it, then run with the short limits.
  state->runtime_state.with([&](RuntimeState& rs) {
    rs.current_upload_id = meta.session_id;
    rs.upload_progress = app_core::UploadProgressView{true, meta.title, 5};
  });
  // Shared with the completion handler, which runs on the runtime's threads and could outlive this
  // test body if an assertion ends it early. The handler also runs when the coroutine ends by an
  // exception, so the wait below ends either way.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(runtime->executor(), run_spool_upload(state, config(), meta, options),
                        [ended](std::exception_ptr) { *ended = true; });
  auto shown = [&] { return app_core::build_state_snapshot(*state); };
  // This text can be seen only between the two limits, from about 0.3 s into the finalize until
  // the 2 s limit ends it, so it is polled for straight away. The percentage is part of the
  // banner's subtitle only; the progress label below has none.
  ASSERT_TRUE(eventually([&] { return shown()["bannerView"]["subtitle"] == "Standup: waiting for the server (46%)"; }, 2s));
  EXPECT_EQ(shown()["bannerView"]["mode"], "uploading");
  EXPECT_EQ(shown()["uploadProgress"]["label"], "Standup: waiting for the server");

  ASSERT_TRUE(eventually([&] { return ended->load(); }, 5s));
  const std::string error = "The server did not finish the meeting within 2 seconds";
  const auto m = read_meta(meta.session_id);
  EXPECT_EQ(m.status, SpoolStatus::PendingUpload);
  EXPECT_EQ(m.retry_count, 1u);
  EXPECT_EQ(m.last_error, error);
  EXPECT_TRUE(std::filesystem::exists(audio_engine::spool_wav_path(state->spool_dir, meta.session_id)));
  const Json after = shown();
  // "at" is copied from the snapshot itself, which leaves its value open while the comparison
  // still demands exactly these three keys.
  EXPECT_EQ(after["statusBanner"],
            (Json{{"at", after["statusBanner"]["at"]}, {"isError", true}, {"message", "Saved offline (" + error + ")"}}));
  EXPECT_EQ(after["bannerView"]["mode"], "hidden");
  ASSERT_EQ(after["pendingSpool"].size(), 1u);
  EXPECT_EQ(after["pendingSpool"][0]["lastError"], error);

  cloud.clear_faults();
  // Starts from the record as the failure left it, not from the older meta. The requests are not
  // cleared, so the 2 finalizes counted below are the one that timed out and this one.
  upload(read_meta(meta.session_id));
  EXPECT_EQ(read_meta(meta.session_id).status, SpoolStatus::Uploaded);
  EXPECT_EQ(cloud.requests_to("POST", "/api/meetings/live/tr_live/finalize").size(), 2u);
}

TEST_F(SpoolUpload, AnEmptyRecordingFailsWithoutACall) {
  auto meta = plant_session(0, "Empty", "tr_live");
  // A session planted with no sound still has its 44-byte header, so the file is cut to 0 bytes to
  // be truly empty. The cloud id would lead to a finalize; the size has to be checked before that
  // request goes out.
  std::filesystem::resize_file(audio_engine::spool_wav_path(state->spool_dir, meta.session_id), 0);
  upload(meta);
  EXPECT_TRUE(cloud.requests_to("POST", "/api/meetings/live/*/finalize").empty());
  const auto m = read_meta(meta.session_id);
  EXPECT_EQ(m.retry_count, 1u);
  EXPECT_EQ(m.last_error, "Recording file is empty");
}

TEST_F(SpoolUpload, OneUploadAtATimeAndTheNextPendingOneFollows) {
  // Oldest first on disk; the pending list is newest first.
  const auto exhausted = plant_session(64000, "Exhausted", std::nullopt, 3, "2026-01-01T10:00:03+00:00");
  const auto second = plant_session(64000, "Second", std::nullopt, 2, "2026-01-01T10:00:02+00:00");
  const auto first = plant_session(64000, "First", std::nullopt, 0, "2026-01-01T10:00:01+00:00");
  // Holds the first upload long enough for the second start below to meet a busy slot.
  cloud.inject("POST", "/api/transcribe", {.delay = std::chrono::milliseconds(600), .delay_only = true});
  start_spool_upload(state, first);
  {
    // There is no wait before this check: the slot and the progress must be claimed before
    // start_spool_upload returns, or a second call right after it could start another upload.
    auto rs = state->runtime_state.lock();
    EXPECT_EQ(rs->current_upload_id, first.session_id);
    EXPECT_TRUE(rs->upload_progress.active);
    EXPECT_EQ(rs->upload_progress.label, "First");
  }
  start_spool_upload(state, second);  // ignored: one upload runs
  EXPECT_EQ(state->runtime_state.lock()->current_upload_id, first.session_id);

  // After the first succeeds, "Second" (two failures) follows; "Exhausted" (three) is left.
  ASSERT_TRUE(eventually([&] { return read_meta(second.session_id).status == SpoolStatus::Uploaded; }));
  // The record is marked before the slot is let go, so the test waits for idle as well. Only then
  // do the 2 requests below prove that "Exhausted" was not picked up next.
  ASSERT_TRUE(eventually([&] { return upload_idle(); }));
  EXPECT_EQ(read_meta(first.session_id).status, SpoolStatus::Uploaded);
  EXPECT_EQ(read_meta(exhausted.session_id).status, SpoolStatus::PendingUpload);
  EXPECT_EQ(cloud.requests_to("POST", "/api/transcribe").size(), 2u);
  auto rs = state->runtime_state.lock();
  ASSERT_EQ(rs->pending_spool.size(), 1u);
  EXPECT_EQ(rs->pending_spool[0].session_id, exhausted.session_id);
}

TEST_F(SpoolUpload, CancellingLeavesTheSessionPendingAsItWas) {
  cloud.inject("POST", "/api/transcribe", {.delay = std::chrono::milliseconds(3000), .delay_only = true});
  const auto meta = plant_session(64000, "Long", std::nullopt, 1);
  start_spool_upload(state, meta);
  // Waits until the request has reached the cloud, so that the cancel hits a running transfer and
  // not an upload still to begin.
  ASSERT_TRUE(eventually([&] { return !cloud.requests_to("POST", "/api/transcribe").empty(); }));
  ASSERT_TRUE(state->runtime_state.lock()->upload_task);
  app_core::abort_upload_and_hide_banner(*state);
  // The cancelled upload holds the live lock while it runs, so a free lock tells that it has
  // unwound and that the state and the record can be read without a race.
  ASSERT_TRUE(eventually([&] { return !state->live_lock->is_locked(); }));
  {
    auto rs = state->runtime_state.lock();
    EXPECT_FALSE(rs->current_upload_id);
    EXPECT_FALSE(rs->upload_progress.active);
    EXPECT_FALSE(rs->upload_task);
    EXPECT_TRUE(rs->upload_banner_dismissed);
    EXPECT_FALSE(rs->status_banner);
  }
  const auto m = read_meta(meta.session_id);
  EXPECT_EQ(m.status, SpoolStatus::PendingUpload);
  // Still the planted 1: a cancel by the user is not a failed try and uses up none of the
  // automatic ones.
  EXPECT_EQ(m.retry_count, 1u);
  EXPECT_TRUE(std::filesystem::exists(audio_engine::spool_wav_path(state->spool_dir, meta.session_id)));

  // The next attempt goes through; with the banner dismissed there is no done notice, but the status
  // banner and the event still come.
  cloud.clear_faults();
  upload(meta);
  EXPECT_EQ(read_meta(meta.session_id).status, SpoolStatus::Uploaded);
  // The banner is set just after the upload lets go of its slot.
  EXPECT_TRUE(eventually([&] { return banner_text().rfind("Saved '", 0) == 0; })) << banner_text();
  auto rs = state->runtime_state.lock();
  EXPECT_FALSE(rs->done_notice);
  ASSERT_TRUE(rs->status_banner);
  EXPECT_EQ(rs->status_banner->message.rfind("Saved '", 0), 0u);
}

TEST_F(SpoolUpload, TheUploadWaitsForTheLiveLock) {
  const auto meta = plant_session(64000, "Waiting");
  auto held = state->live_lock->try_scoped_lock();
  ASSERT_TRUE(held);
  start_spool_upload(state, meta);
  // That nothing is sent cannot be polled for, so a fixed pause gives an upload that ignored the
  // lock time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(cloud.requests_to("POST", "/api/transcribe").empty());
  // The upload started above goes on by itself once the lock is free; it is not started a second
  // time.
  held->release();
  ASSERT_TRUE(eventually([&] { return upload_idle(); }));
  EXPECT_EQ(read_meta(meta.session_id).status, SpoolStatus::Uploaded);
}

}  // namespace
}  // namespace tovren::meeting_flow
