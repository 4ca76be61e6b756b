// The offline recording routes over the real local server, with real spool files.
#include <fstream>
#include <variant>

#include "audio_engine/spool.h"
#include "audio_engine/wav.h"
#include "base/atomic_file.h"
#include "fixture.h"
#include "support/file_lock.h"

namespace tovren::test {
namespace {

using app_core::RuntimeState;
using audio_engine::SpoolSessionMeta;
using audio_engine::SpoolStatus;

// Tests built on this fixture put real metadata and WAV files into the spool folder, call the
// retry, delete and audio routes through the local server, and then compare the reply with the
// disk, the runtime state, the published events or the fake cloud's requests. The helpers write
// only to disk, so a test that needs the in-memory pending list or a running upload sets that
// state itself before the call.
class SpoolRoutes : public ControlRoutes {
 protected:
  // A pending recording on disk: metadata and a WAV file with a little audio.
  SpoolSessionMeta add_session(const std::string& id, const std::string& created_at,
                               SpoolStatus status = SpoolStatus::PendingUpload) {
    SpoolSessionMeta meta;
    meta.session_id = id;
    // Skips the four characters of "mtg_", so mtg_aaaaaaaaaaaa becomes "Meeting aaaa", the title
    // the discard banner must quote. An id shorter than four characters would make substr throw.
    meta.title = "Meeting " + id.substr(4, 4);
    meta.provider_name = "Desktop Meeting";
    meta.created_at = created_at;
    meta.updated_at = created_at;
    meta.status = status;
    audio_engine::write_spool_meta(state->spool_dir, meta);
    std::string pcm(6400, '\0');
    // Varied bytes let a body comparison notice shifted or lost audio, which silence would hide:
    // the pattern runs 0, 37, 74 and wraps at i = 7, where 259 & 0xff is 3.
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>((i * 37) & 0xff);
    const auto header = audio_engine::wav_header(static_cast<std::uint32_t>(pcm.size()), 16000, 2);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test reads, locks or deletes it.
    std::ofstream(audio_engine::spool_wav_path(state->spool_dir, id), std::ios::binary)
        << std::string(header.begin(), header.end()) << pcm;
    return meta;
  }
  // True while either file is left. EXPECT_FALSE on it therefore proves that both are gone, while
  // EXPECT_TRUE proves only that one remains; tests that need both check the two paths separately.
  bool files_exist(const std::string& id) {
    return std::filesystem::exists(audio_engine::spool_wav_path(state->spool_dir, id)) ||
           std::filesystem::exists(audio_engine::spool_meta_path(state->spool_dir, id));
  }
  // The id goes into the target unescaped, so a test can send percent escapes exactly as written.
  LocalReply del(const std::string& id, bool token = true) {
    LocalCall c;
    c.method = "DELETE";
    c.target = "/local-api/spool/" + id;
    c.token = token;
    return call(c);
  }

  static constexpr const char* kA = "mtg_aaaaaaaaaaaa";
  static constexpr const char* kB = "mtg_bbbbbbbbbbbb";
};

TEST_F(SpoolRoutes, RetryFindsOnlyPendingRecordings) {
  add_session(kA, "2026-01-01T10:00:00+00:00");
  add_session(kB, "2026-01-01T11:00:00+00:00", SpoolStatus::Uploaded);
  // An uploaded recording, a well-formed id with no files and a word that is no session id must be
  // indistinguishable to the caller: same status, same text.
  for (const std::string& id : {std::string(kB), std::string("mtg_cccccccccccc"), std::string("nope")}) {
    SCOPED_TRACE(id);
    const LocalReply r = post("/local-api/spool/" + id + "/retry", std::nullopt);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json(), Json({{"error", "Offline recording not found"}}));
  }
  // Signed out the upload does not start, and the route still answers ok.
  state->runtime_state.with([](RuntimeState& rs) { rs.upload_banner_dismissed = true; });
  const LocalReply r = post(std::string("/local-api/spool/") + kA + "/retry", std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), Json({{"ok", true}}));
  // Retry clears the dismissal set just above even though no upload follows.
  EXPECT_FALSE(runtime_state().upload_banner_dismissed);
  EXPECT_FALSE(runtime_state().current_upload_id);
  EXPECT_EQ(post(std::string("/local-api/spool/") + kA + "/retry", std::nullopt, false).status, 403);
}

TEST_F(SpoolRoutes, RetryStartsTheUploadWhenSignedIn) {
  sign_in();
  add_session(kA, "2026-01-01T10:00:00+00:00");
  ASSERT_EQ(post(std::string("/local-api/spool/") + kA + "/retry", std::nullopt).status, 200);
  // The route answers without waiting for the upload, so the request to the cloud has to be polled
  // for.
  EXPECT_TRUE(eventually([&] { return !cloud.requests_to("POST", "/api/transcribe").empty(); }));
}

TEST_F(SpoolRoutes, RetryWhileAnotherUploadRunsStartsNothing) {
  sign_in();
  add_session(kA, "2026-01-01T10:00:00+00:00");
  // Only the id is planted; no upload really runs. That is enough for retry to hold back, and the
  // id must still be there afterwards.
  state->runtime_state.with([](RuntimeState& rs) { rs.current_upload_id = "mtg_bbbbbbbbbbbb"; });
  ASSERT_EQ(post(std::string("/local-api/spool/") + kA + "/retry", std::nullopt).status, 200);
  // An absence cannot be polled for, so a wrongly started upload gets this long to reach the fake
  // cloud.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(cloud.requests_to("POST", "/api/transcribe").empty());
  EXPECT_EQ(runtime_state().current_upload_id, "mtg_bbbbbbbbbbbb");
}

// Ids that could reach outside the spool folder are refused before any file is touched.
TEST_F(SpoolRoutes, RefusedIdsTouchNothing) {
  add_session(kA, "2026-01-01T10:00:00+00:00");
  std::filesystem::create_directories(dir.path() / "outside");
  // Bait for the traversal ids: "..%2Foutside%2Fx" decodes to "../outside/x", which with ".wav"
  // added names this file when resolved from a folder directly under dir.
  std::ofstream(dir.path() / "outside" / "x.wav") << "keep";
  // %2E is a dot, %2F a slash and %5C a backslash, so both separator styles are covered, along
  // with a bare ".." inside a name.
  for (const char* id : {"%2E%2E", "..%2Foutside%2Fx", "a..b", "mtg_aaaaaaaaaaaa%5C", "%5Coutside", "..%5Cspool"}) {
    SCOPED_TRACE(id);
    const LocalReply d = del(id);
    EXPECT_EQ(d.status, 400);
    EXPECT_EQ(d.body, "");
    // Sent with a valid token, so the 400 is about the id and not about access.
    const RawReply a = raw_get(port, std::string("/local-api/spool/") + id + "/audio", auth_header());
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "");
  }
  EXPECT_TRUE(files_exist(kA));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "outside" / "x.wav"));
}

TEST_F(SpoolRoutes, DeleteRemovesBothFilesAndPublishesTheShorterList) {
  add_session(kA, "2026-01-01T10:00:00+00:00");
  add_session(kB, "2026-01-01T11:00:00+00:00");
  state->runtime_state.with([&](RuntimeState& rs) {
    // add_session does not touch the runtime state, so the list is loaded from disk here;
    // otherwise there would be no entry for the delete to take out.
    rs.pending_spool = audio_engine::recover_spool_sessions(state->spool_dir, "");
    rs.status_banner = app_core::StatusBannerMsg{"Saved 'Meeting aaaa' offline. Sign in to sync and generate summary.", false};
  });
  // Discards events queued so far, so the state events read below come from the delete.
  drain_events();
  const LocalReply r = del(kA);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), Json({{"ok", true}}));
  EXPECT_FALSE(std::filesystem::exists(audio_engine::spool_wav_path(state->spool_dir, kA)));
  EXPECT_FALSE(std::filesystem::exists(audio_engine::spool_meta_path(state->spool_dir, kA)));
  EXPECT_TRUE(files_exist(kB));
  const auto pending = runtime_state().pending_spool;
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].session_id, kB);
  const auto states = named(drain_events(), "state");
  ASSERT_FALSE(states.empty());
  // The last state event is the one that counts, as earlier ones may predate the final list. The
  // banner's time cannot be predicted, so the comparison below borrows it from the snapshot and
  // still pins the other fields.
  const Json snap = Json::parse(states.back().payload);
  ASSERT_EQ(snap.at("pendingSpool").size(), 1u);
  EXPECT_EQ(snap.at("pendingSpool")[0].at("sessionId"), kB);
  // The discard is answered, and the message that the recording was saved no longer stands.
  EXPECT_EQ(snap.at("statusBanner"),
            Json({{"at", snap.at("statusBanner").at("at")}, {"isError", false}, {"message", "Discarded 'Meeting aaaa'."}}));
  // An id that names nothing still answers ok; a wrong token deletes nothing.
  EXPECT_EQ(del("mtg_cccccccccccc").status, 200);
  // Not shaped like a session id, but free of separators and "..", so it gets 200 and not the 400
  // of the refused ids.
  EXPECT_EQ(del("whatever").status, 200);
  EXPECT_EQ(del(kB, false).status, 403);
  EXPECT_TRUE(files_exist(kB));
}

TEST_F(SpoolRoutes, DeleteOfTheUploadingRecordingAbortsItsUpload) {
  add_session(kA, "2026-01-01T10:00:00+00:00");
  // Stands in for an upload at 40 percent, so the abort is judged by the state it leaves behind.
  state->runtime_state.with([](RuntimeState& rs) {
    rs.current_upload_id = "mtg_aaaaaaaaaaaa";
    rs.upload_progress = app_core::UploadProgressView{true, "Meeting", 40};
  });
  ASSERT_EQ(del(kA).status, 200);
  const RuntimeState rs = runtime_state();
  EXPECT_FALSE(rs.current_upload_id);
  EXPECT_FALSE(rs.upload_progress.active);
  EXPECT_TRUE(rs.upload_banner_dismissed);
  EXPECT_TRUE(rs.pending_spool.empty());
  EXPECT_FALSE(files_exist(kA));
  // Clearing the state is not enough: a command hiding the banner window must also have been
  // posted.
  bool hidden = false;
  for (const auto& c : posted())
    if (auto* b = std::get_if<app_core::PlaceBanner>(&c); b && !b->visible) hidden = true;
  EXPECT_TRUE(hidden);
}

// A recording another running program still writes or uploads holds its WAV locked: it is not offered for
// retry, not deleted and not served; once free, the routes act on it as usual.
TEST_F(SpoolRoutes, ARecordingInUseElsewhereIsLeftAlone) {
  add_session(kA, "2026-01-01T10:00:00+00:00");
  const std::string audio = std::string("/local-api/spool/") + kA + "/audio";
  test::ForeignFileLock other(audio_engine::spool_wav_path(state->spool_dir, kA));
  // Without a lock really held, the refusals below would prove nothing.
  ASSERT_TRUE(other.locked());
  EXPECT_EQ(post(std::string("/local-api/spool/") + kA + "/retry", std::nullopt).status, 404);
  const LocalReply d = del(kA);
  EXPECT_EQ(d.status, 409);
  EXPECT_EQ(d.json(), Json({{"error", "This recording is still being recorded or uploaded"}}));
  EXPECT_TRUE(std::filesystem::exists(audio_engine::spool_wav_path(state->spool_dir, kA)));
  EXPECT_TRUE(std::filesystem::exists(audio_engine::spool_meta_path(state->spool_dir, kA)));
  EXPECT_EQ(raw_get(port, audio, auth_header()).status, 404);

  other.unlock();
  // Audio is fetched before the delete, since afterwards there is no file left to serve.
  EXPECT_EQ(raw_get(port, audio, auth_header()).status, 200);
  EXPECT_EQ(del(kA).status, 200);
  EXPECT_FALSE(files_exist(kA));
}

TEST_F(SpoolRoutes, AudioServesTheFileAsItLies) {
  add_session(kA, "2026-01-01T10:00:00+00:00");
  const std::string on_disk = read_file(audio_engine::spool_wav_path(state->spool_dir, kA));
  const std::string path = std::string("/local-api/spool/") + kA + "/audio";
  struct Case {
    const char* name;
    std::string target;
    std::string headers;
    int status;
  };
  // Either a valid header or a valid query token is enough, and a wrong header does not spoil a
  // right query. With access granted, a missing file and a name that is no session id both give
  // 404.
  const Case cases[] = {
      {"header token", path, auth_header(), 200},
      {"query token", path + "?token=" + state->ui_token, "", 200},
      {"wrong header, right query", path + "?token=" + state->ui_token, "x-tovren-desktop-token: " + std::string(64, '1') + "\r\n", 200},
      {"no token", path, "", 403},
      {"wrong query token", path + "?token=abc", "", 403},
      {"missing file", "/local-api/spool/mtg_cccccccccccc/audio", auth_header(), 404},
      {"not a session id", "/local-api/spool/notes.txt/audio", auth_header(), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply r = raw_get(port, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_NE(r.head.find("audio/wav"), std::string::npos);
      // Byte for byte, header included: the route must not rewrite or cut the WAV.
      EXPECT_EQ(r.body, on_disk);
    } else {
      EXPECT_EQ(r.body, "");
    }
  }
}

}  // namespace
}  // namespace tovren::test
