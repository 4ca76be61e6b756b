/*
 * Checks the application state from start-up through the JSON snapshot and the posted window
 * commands, then the dictation history file, the copies kept of unreadable files and the choice of
 * the data folder. Most cases build a state over a fresh temporary folder with a fake platform,
 * change its `config` or `runtime_state` through `with`, and read back a copy, the snapshot or the
 * files on disk. What a start does to a folder depends on what is in it, so those tests lay out
 * the files before building the state. The time arithmetic takes `now` as an argument, which makes
 * its results exact.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "app_core/app_state.h"
#include "app_core/config_save.h"
#include "app_core/data_dir.h"
#include "app_core/history.h"
#include "app_core/snapshot.h"
#include "app_core/window_command.h"
#include "audio_engine/spool.h"
#include "base/atomic_file.h"
#include "platform/fake/credentials_fake.h"
#include "platform/fake/fake_platform.h"
#include "program/shared_state.h"
#include "support/temp_dir.h"

namespace tovren::app_core {
namespace {

using namespace std::chrono_literals;

// Runs the program's own start on `dir` with a fake platform, so loading and sweeping happen as in
// a real start. It may be called twice on one folder; each call gives a separate state.
AppStatePtr make_state(const std::filesystem::path& dir) {
  return program::app_state_new(dir, nullptr, platform::make_fake_platform()->platform);
}

// The broken meta file shows that a spool session that cannot be parsed neither stops the start
// nor turns up in `pending_spool`. The two states share a folder, so the differing tokens belong
// to the run and not to the data.
TEST(AppState, NewStateLoadsEverythingAndTokensDiffer) {
  test::TempDir tmp;
  const auto dir = tmp / "data";
  auto spool_dir = audio_engine::ensure_spool_dir(dir);
  atomic_write_file(spool_dir / "mtg_000000000001.meta.json", "m", "{broken");
  auto a = make_state(dir);
  auto b = make_state(dir);
  // `regex_match` has to cover the whole string, so the token must be exactly 64 lowercase
  // hexadecimal digits.
  const std::regex hex64("[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(a->ui_token, hex64));
  EXPECT_TRUE(std::regex_match(b->ui_token, hex64));
  EXPECT_NE(a->ui_token, b->ui_token);
  EXPECT_EQ(a->spool_dir, dir / "spool");
  EXPECT_EQ(a->server_port.copy(), 0);
  EXPECT_TRUE(a->runtime_state.copy().pending_spool.empty());
  EXPECT_TRUE(a->runtime_state.copy().email_magic_code_available);
  EXPECT_FALSE(a->capture_active);
}

// A start removes the configuration's and the history's temporary files that a crash left (one may hold
// the protected credential), and the spool's leftovers; nothing else of the data folder.
TEST(AppState, StartSweepsStaleTemporaryFiles) {
  test::TempDir tmp;
  const auto dir = tmp / "data";
  create_private_dirs(dir);
  // An hour back makes a file count as left over. The sweep has to tell such a file from one that
  // is just being written.
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The flag says whether the start must delete the file. A name goes when it has a swept stem
  // (the keyboard's too), a uuid and `.tmp`: `credential.<uuid>.tmp` has another stem,
  // `config.tmp` has no uuid, and `config.json` is the real file.
  const std::pair<std::string, bool> files[] = {
      {"config." + uuid + ".tmp", true},
      {"dictation_history." + uuid + ".tmp", true},
      {"keyboard." + uuid + ".tmp", true},
      {"credential." + uuid + ".tmp", false},
      {"config.tmp", false},
      {"config.json", false},
  };
  for (const auto& [name, goes] : files) {
    atomic_write_file(dir / name, "x", "{}");
    // The time has to be set after the write, since writing gives the file the current time.
    std::filesystem::last_write_time(dir / name, old_time);
  }
  // It has the same form as the first row but a current time, so its age is what must save it.
  atomic_write_file(dir / ("config.1f8fad5b-d9cb-469f-a165-70867728950e.tmp"), "x", "{}");  // being written
  auto spool_dir = audio_engine::ensure_spool_dir(dir);
  auto spool = audio_engine::create_spool_session(spool_dir, "t", "p", 16000, 2);
  // The id is copied now because `finish_spool` takes the session by move, and the later calls
  // find its files by id.
  const std::string id = spool.meta().session_id;
  audio_engine::finish_spool(std::move(spool));
  audio_engine::mark_spool_uploaded(spool_dir, id, "tr_1");
  // Written after the session is marked uploaded, so audio is there whatever the marking did with
  // it. The start must delete this audio and keep the meta file that records the upload.
  atomic_write_file(audio_engine::spool_wav_path(spool_dir, id), "x", "RIFF");  // came back after a crash

  auto s = make_state(dir);
  for (const auto& [name, goes] : files) EXPECT_EQ(std::filesystem::exists(dir / name), !goes) << name;
  EXPECT_TRUE(std::filesystem::exists(dir / "config.1f8fad5b-d9cb-469f-a165-70867728950e.tmp"));
  EXPECT_FALSE(std::filesystem::exists(audio_engine::spool_wav_path(spool_dir, id)));
  EXPECT_TRUE(std::filesystem::exists(audio_engine::spool_meta_path(spool_dir, id)));
}

// The parent of the wanted folder is a plain file, so no directory can be made below it. The start
// has to throw `SystemError` instead of returning a state without a folder.
TEST(AppState, UncreatableDataFolderFails) {
  test::TempDir tmp;
  atomic_write_file(tmp / "file", "f", "x");
  EXPECT_THROW(make_state(tmp / "file" / "data"), SystemError);
}

// An item whose string id is in the list replaces that entry in place, and one with a new id goes
// to the front. An item without a string id leaves the list as it was.
TEST(AppState, UpsertAndMatchById) {
  const std::vector<Json> base = {Json{{"id", "a"}}, Json{{"id", "b"}}};
  struct Case {
    Json item;
    std::vector<Json> want;
  };
  // With the base a, b: the new b stays second and gains `x`, while c gives c, a, b. The number 7,
  // the missing id and the bare string change nothing.
  const Case cases[] = {
      {Json{{"id", "b"}, {"x", 1}}, {Json{{"id", "a"}}, Json{{"id", "b"}, {"x", 1}}}},
      {Json{{"id", "c"}}, {Json{{"id", "c"}}, Json{{"id", "a"}}, Json{{"id", "b"}}}},
      {Json{{"id", 7}}, base},
      {Json{{"x", 1}}, base},
      {Json("a"), base},
  };
  for (const Case& c : cases) {
    std::vector<Json> list = base;
    upsert_json_by_id(list, c.item);
    EXPECT_EQ(list, c.want) << c.item.dump();
  }
  // The number 7 and the string "7" are different ids, so the item is added and the list has two
  // entries.
  std::vector<Json> numbered = {Json{{"id", 7}}};
  upsert_json_by_id(numbered, Json{{"id", "7"}});
  EXPECT_EQ(numbered.size(), 2u);
  // The comparison is exact: upper case differs, a number does not match its digits, and an array
  // that holds the id is no match.
  EXPECT_TRUE(match_json_id(Json{{"id", "a"}}, "a"));
  EXPECT_FALSE(match_json_id(Json{{"id", "A"}}, "a"));
  EXPECT_FALSE(match_json_id(Json{{"id", 7}}, "7"));
  EXPECT_FALSE(match_json_id(Json::array({"a"}), "a"));
}

TEST(AppState, SharedStatusText) {
  test::TempDir tmp;
  auto s = make_state(tmp.path());
  // A blank error gets a stock text, an HTML error page is cut down to its status code, a long
  // dash becomes a hyphen, and a run of blanks and line breaks becomes one space.
  const std::tuple<std::string, bool, std::string> cases[] = {
      {"", true, "Request failed"},
      {"   ", true, "Request failed"},
      {"<html><body>503 Service Unavailable</body></html>", true, "Cloud server error (HTTP 503)"},
      {"Saved \u2014 done", false, "Saved - done"},
      {"Bad  \n gateway", true, "Bad gateway"},
  };
  for (const auto& [text, is_error, want] : cases) {
    set_shared_status_text(*s, text, is_error);
    const auto banner = s->runtime_state.copy().status_banner;
    // A fatal check, because the next lines dereference the banner.
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->message, want);
    EXPECT_EQ(banner->is_error, is_error);
  }
}

// --- snapshot ----------------------------------------------------------------------------------------

// A status message says when it was put up (the pages show the newest notice), and one about a state goes
// when that state ends, while a message about anything else stays.
TEST(StatusBanner, CarriesItsAgeAndGoesOnlyWhenItsOwnStateEnds) {
  test::TempDir tmp;
  auto s = make_state(tmp.path());
  // Taken before the banner is set, so its `at` must lie between this value and the clock read
  // after the snapshot.
  const std::uint64_t before = now_unix_ms();
  set_status_about(*s, "dictation", "Dictation error: Busy", true);
  const Json shown = build_state_snapshot(*s)["statusBanner"];
  EXPECT_EQ(shown["message"], "Dictation error: Busy");
  EXPECT_EQ(shown["isError"], true);
  ASSERT_TRUE(shown["at"].is_number_unsigned()) << shown.dump();
  EXPECT_GE(shown["at"].get<std::uint64_t>(), before);
  EXPECT_LE(shown["at"].get<std::uint64_t>(), now_unix_ms());
  // The return value says whether a banner was removed. The wrong topic is tried first, to show
  // that it leaves the banner for the right one.
  s->runtime_state.with([](RuntimeState& rs) {
    EXPECT_FALSE(clear_status_about(rs, "api-key-check"));
    EXPECT_TRUE(rs.status_banner);
    EXPECT_TRUE(clear_status_about(rs, "dictation"));
    EXPECT_FALSE(rs.status_banner);
  });
  // This setter attaches no topic. Neither "dictation" nor the empty string may clear such a
  // banner; an empty topic must not count as a match for it.
  set_shared_status_text(*s, "Saved 'Standup'", false);
  s->runtime_state.with([](RuntimeState& rs) {
    EXPECT_FALSE(clear_status_about(rs, "dictation"));
    EXPECT_FALSE(clear_status_about(rs, ""));
    ASSERT_TRUE(rs.status_banner);
    EXPECT_EQ(rs.status_banner->message, "Saved 'Standup'");
  });
}

TEST(Snapshot, FreshStartHasAllMembersInByteOrder) {
  test::TempDir tmp;
  auto s = make_state(tmp.path());
  s->config.with([](DesktopConfig& c) {
    // One value serves two checks: a key alone makes `authenticated` true while `user` is still
    // null, and its text must not appear anywhere in the snapshot.
    c.api_key = "tvr_secret";
    c.hotkey = HotkeyKind::ChordSpace;
  });
  const Json snap = build_state_snapshot(*s);
  std::vector<std::string> keys;
  for (auto it = snap.begin(); it != snap.end(); ++it) keys.push_back(it.key());
  // The comparison covers the names and their order, so a new snapshot member has to be added here
  // in its sorted place, and to the count of 23 in the publish test.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "activeLiveTranscript", "activeMeeting", "activeMicName", "authenticated", "bannerView", "config",
                      "detectedCall", "dictationHistory", "dictationRetries", "emailMagicCodeAvailable", "glossary",
                      "hotkeyLabel",
                      "inputDevices", "orgs", "pendingSignInLink", "pendingSpool", "permissions", "pillState", "statusBanner",
                      "transcripts", "uploadProgress", "user", "workspaceLoadError"}));
  EXPECT_TRUE(snap["authenticated"]);
  EXPECT_TRUE(snap["user"].is_null());
  EXPECT_TRUE(snap["statusBanner"].is_null());
  EXPECT_TRUE(snap["activeMeeting"].is_null());
  EXPECT_EQ(snap["orgs"], Json::array());
  EXPECT_EQ(snap["dictationRetries"], Json::array());
  EXPECT_EQ(snap["pillState"]["canRetry"], false);
  EXPECT_EQ(snap["bannerView"]["mode"], "hidden");
  EXPECT_EQ(snap["pillState"]["kind"], "listening");
  EXPECT_EQ(snap["pillState"]["visible"], false);
  EXPECT_EQ(snap["emailMagicCodeAvailable"], true);
  EXPECT_EQ(snap["hotkeyLabel"], "Ctrl + Shift + Space");
  EXPECT_EQ(snap["permissions"]["platform"], "linux");
  EXPECT_FALSE(snap["config"].contains("apiKey"));
  // The whole text is searched as well, which would catch the key under a member other than
  // `config`.
  const std::string text = dump_compact(snap);
  EXPECT_EQ(text.find("tvr_secret"), std::string::npos);
  EXPECT_LT(text.find("\"activeLiveTranscript\""), text.find("\"activeMeeting\""));
  EXPECT_TRUE(snap["pendingSignInLink"].is_null());

  // A sign-in link waiting for the user's answer shows its account, never its token.
  const std::uint64_t generation = s->account_generation->load();
  // The first link to arrive gets id 1, which the expected JSON below relies on. Both generations
  // passed are the one loaded above, the case in which the question is held.
  s->runtime_state.with([&](RuntimeState& rs) {
    const std::uint64_t id = rs.sign_in_waits.link_arrived();
    rs.sign_in_waits.hold_question(PendingSignInLink{id, "tok_of_the_link", "org_l", "b@example.com", "https://x"},
                                   generation, generation);
  });
  const std::string asked = state_snapshot_text(*s);
  // Equality on the whole object means that the organisation and the server address are left out
  // too, not just the token.
  EXPECT_EQ(parse_json_strict(asked)["pendingSignInLink"], (Json{{"email", "b@example.com"}, {"id", 1}}));
  EXPECT_EQ(asked.find("tok_of_the_link"), std::string::npos);
}

// A reply may nest as deep as the reply limit; the snapshot holds such a value one or two levels further
// down (the live document, the list it is put into) and still reads back.
TEST(Snapshot, HoldsValuesAsDeepAsARepliesMay) {
  test::TempDir tmp;
  auto s = make_state(tmp.path());
  // One level short of the limit, because the object around it adds the last one: the record is
  // exactly as deep as the limit. In the snapshot it sits one level down as the live transcript
  // and two levels down inside `transcripts`.
  const std::string deepest = std::string(kDefaultJsonDepthLimit - 1, '[') + std::string(kDefaultJsonDepthLimit - 1, ']');
  Json record = Json{{"id", "tr_live"}, {"nested", Json::parse(deepest)}};
  s->runtime_state.with([&](RuntimeState& rs) {
    rs.live_transcript = record;
    rs.workspace.transcripts = {record};
  });
  const Json snap = build_state_snapshot(*s);
  EXPECT_EQ(snap["transcripts"][0], record);
  EXPECT_EQ(snap["activeLiveTranscript"], record);
}

// The text the pages receive is the compact form of its own parse (members in byte order at every level,
// escapes as the compact writer makes them), with every kind of member filled in.
TEST(Snapshot, TextIsCanonicalWithEveryMemberFilled) {
  test::TempDir tmp;
  auto s = make_state(tmp.path());
  s->runtime_state.with([](RuntimeState& rs) {
    // The accented letter, the quotes and, further down, the control character and the line break
    // take different paths through string escaping.
    rs.live_transcript = Json{{"turns", Json::array({Json{{"text", "h\u00e9llo \"you\""}, {"speaker", 1}}})}};
    ActiveMeeting m;
    m.meta.session_id = "mtg_000000000001";
    // The space after `\x01` also ends the escape, since a hexadecimal escape in C++ takes in as
    // many hex digits as follow it.
    m.meta.title = "Weekly \x01 sync";
    m.app_name = "zoom.us";
    rs.active_meeting = m;
    rs.meeting_started_at = std::chrono::steady_clock::now();
    rs.detected_call = DetectedCall{"sig", "Zoom", "zoom.us", "Zoom call", "process", false};
    rs.status_banner = StatusBannerMsg{"Saved\n", false};
    rs.dictation_history.push_back(DictationHistoryEntry{"d1", "typed text", 1.25, "general", "gedit", "2026-01-01T00:00:00Z"});
    rs.workspace.orgs = {Json{{"name", "Org"}, {"id", "org_1"}}};
    rs.workspace.transcripts = {Json{{"title", "T"}, {"id", "tr_1"}}, Json{{"id", "tr_2"}}};
    rs.workspace.glossary = {Json{{"term", "Tovren"}}};
    rs.workspace.user = Json{{"email", "a@b.c"}, {"id", "u1"}};
    rs.upload_progress.active = true;
    rs.upload_progress.percent = 40;
  });
  const std::string text = state_snapshot_text(*s);
  const Json parsed = parse_json_strict(text);
  // Comparing with the dump of its own parse needs no fixed expected text, yet fails on a stray
  // blank or an escape spelled another way.
  EXPECT_EQ(text, dump_compact(parsed));
  EXPECT_EQ(parsed["dictationHistory"].size(), 1u);
  EXPECT_EQ(parsed["transcripts"].size(), 2u);
  EXPECT_EQ(parsed["activeMeeting"]["title"], "Weekly \x01 sync");
  EXPECT_EQ(parsed["detectedCall"]["providerName"], "Zoom");
  EXPECT_EQ(parsed["user"]["email"], "a@b.c");
}

// What the live view is told of the recording's live transcript, from the meeting's cloud side.
TEST(Snapshot, TheRecordingsLiveSessionIsLiveStartingOrUnavailable) {
  struct Row {
    const char* what;
    bool signed_in;
    std::optional<std::string> cloud_id;
    bool start_pending;
    bool detached;
    const char* session;
  };
  // A cloud id gives "live" and a pending start gives "starting". With neither, the answer is
  // "unavailable", even for a signed-in user.
  const Row rows[] = {
      {"its cloud meeting exists", true, "tr_1", false, false, "live"},
      {"its start waits for the cloud", true, std::nullopt, true, false, "starting"},
      {"its start ended without a cloud meeting", true, std::nullopt, false, false, "unavailable"},
      {"recorded signed out", false, std::nullopt, false, false, "unavailable"},
      {"its account left", true, std::nullopt, false, true, "unavailable"},
  };
  test::TempDir tmp;
  auto s = make_state(tmp.path());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    s->config.with([&](DesktopConfig& c) { c.session_token = r.signed_in ? std::optional<std::string>("tok") : std::nullopt; });
    // The rows share one state, so each puts in a newly built meeting and nothing of the row
    // before carries over.
    s->runtime_state.with([&](RuntimeState& rs) {
      ActiveMeeting m;
      m.meta.session_id = "mtg_000000000001";
      m.meta.remote_transcript_id = r.cloud_id;
      m.live_start_pending = r.start_pending;
      m.detached = r.detached;
      rs.active_meeting = m;
    });
    EXPECT_EQ(build_state_snapshot(*s)["activeMeeting"]["liveSession"], r.session);
  }
}

// A meeting that began 95 seconds before `now` and has 15 seconds of finished pauses, so it has
// run for 80 seconds. The elapsed time, banner and clock expectations all build on these numbers.
RuntimeState meeting_state(MonoTime now) {
  RuntimeState rs;
  ActiveMeeting m;
  m.meta.session_id = "mtg_000000000001";
  m.meta.title = "Weekly";
  m.meta.provider_name = "Zoom";
  m.meta.remote_transcript_id = "tr_1";
  m.app_name = "zoom.us";
  rs.active_meeting = m;
  rs.meeting_started_at = now - 95s;
  rs.paused_total_secs = 15;
  return rs;
}

TEST(Snapshot, ElapsedSecondsArithmetic) {
  const MonoTime now = std::chrono::steady_clock::now();
  RuntimeState rs = meeting_state(now);
  EXPECT_EQ(meeting_elapsed_seconds(rs, now), 80u);
  // A pause still running is taken off as well: 95 - 15 - 20 = 60. With 30 seconds more it is 125
  // - 15 - 50, again 60, which is why the value stands still.
  rs.pause_started_at = now - 20s;
  EXPECT_EQ(meeting_elapsed_seconds(rs, now), 60u);
  EXPECT_EQ(meeting_elapsed_seconds(rs, now + 30s), 60u);  // stays while the pause lasts
  EXPECT_EQ(meeting_elapsed_seconds(rs, now + 500ms), 60u);
  // More pause than meeting must give 0, not wrap round. The running pause of 20 seconds is still
  // set, so a plain unsigned sum would overflow to 19 and yield 95 - 19 = 76.
  rs.paused_total_secs = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(meeting_elapsed_seconds(rs, now), 0u);
  // Without a start time there is nothing to measure, and the result is 0 whatever the pause
  // fields hold.
  rs.meeting_started_at.reset();
  EXPECT_EQ(meeting_elapsed_seconds(rs, now), 0u);

  // Minutes are not carried into hours: 75 * 60 + 3 seconds read 75:03, and three hours and five
  // seconds read 180:05.
  const std::pair<std::uint64_t, const char*> clocks[] = {
      {0, " \u25CF 00:00"}, {65, " \u25CF 01:05"}, {75 * 60 + 3, " \u25CF 75:03"}, {3 * 3600 + 5, " \u25CF 180:05"}};
  for (const auto& [secs, want] : clocks) EXPECT_EQ(recording_clock_text(secs), want);
}

TEST(Snapshot, BannerViewRules) {
  const MonoTime now = std::chrono::steady_clock::now();
  DetectedCall call{"zoom", "Zoom", "zoom.us", "Zoom call", "audio", false};
  struct Case {
    const char* name;
    std::function<void(RuntimeState&)> setup;
    bool show_bar;
    const char* mode;
  };
  // A recording wins over a detected call, and a dismissed upload makes way for one. Turning the
  // bar off hides the recording and the done notice, but the question about a call still shows,
  // since it needs an answer.
  const Case cases[] = {
      {"nothing", [](RuntimeState&) {}, true, "hidden"},
      {"meeting", [&](RuntimeState& rs) { rs = meeting_state(now); }, true, "recording"},
      {"meeting, bar off", [&](RuntimeState& rs) { rs = meeting_state(now); }, false, "hidden"},
      {"meeting, dismissed", [&](RuntimeState& rs) { rs = meeting_state(now); rs.recording_banner_dismissed = true; }, true, "hidden"},
      {"meeting wins over a call", [&](RuntimeState& rs) { rs = meeting_state(now); rs.detected_call = call; }, true, "recording"},
      {"upload", [](RuntimeState& rs) { rs.upload_progress = {true, "Uploading", 7}; }, true, "uploading"},
      {"upload, dismissed, call", [&](RuntimeState& rs) { rs.upload_progress = {true, "U", 7}; rs.upload_banner_dismissed = true; rs.detected_call = call; }, true, "ask"},
      {"call, bar off", [&](RuntimeState& rs) { rs.detected_call = call; }, false, "ask"},
      {"done", [](RuntimeState& rs) { rs.done_notice = DoneNotice{"Saved", "Open it", "tr_9"}; }, true, "done"},
      {"done, bar off", [](RuntimeState& rs) { rs.done_notice = DoneNotice{"Saved", "", std::nullopt}; }, false, "hidden"},
  };
  for (const Case& c : cases) {
    // A fresh state for each row, because a setup sets just the fields its case needs.
    RuntimeState rs;
    c.setup(rs);
    EXPECT_EQ(build_banner_view(rs, c.show_bar, now).mode, c.mode) << c.name;
  }

  RuntimeState rs = meeting_state(now);
  rs.pause_started_at = now - 20s;
  rs.banner_compact = true;
  const BannerViewState rec = build_banner_view(rs, true, now);
  // The whole view is compared. The 60 is 95 - 15 - 20 seconds, the two true flags come from the
  // pause and the compact form set above, and "tr_1" is the meeting's cloud id.
  EXPECT_EQ(rec, (BannerViewState{"recording", "Weekly", "", "Zoom", "zoom.us", true, true, 60, "tr_1"}));

  RuntimeState up;
  up.upload_progress = {true, "Uploading", 7};
  // The subtitle joins the progress label and the percentage, while the title is a fixed text for
  // an upload.
  EXPECT_EQ(build_banner_view(up, true, now).subtitle, "Uploading (7%)");
  EXPECT_EQ(build_banner_view(up, true, now).title, "Finalizing meeting");

  RuntimeState ask;
  ask.detected_call = call;
  // Asked with the bar off, to show that the question keeps its full text in that case too.
  const BannerViewState a = build_banner_view(ask, false, now);
  EXPECT_EQ(a.title, "Zoom call");
  EXPECT_EQ(a.subtitle, "Record both sides with speaker separation?");
  EXPECT_EQ(a.provider_name, "Zoom");
  EXPECT_EQ(a.app_name, "zoom.us");
}

TEST(Snapshot, PublishPostsPlacementsAndSendsState) {
  test::TempDir tmp;
  auto s = make_state(tmp.path());
  std::mutex m;
  std::vector<app_core::WindowCommand> posted;
  // The proxy is set through a free function and outlives this scope unless replaced, while it
  // holds references to the local `m` and `posted`. That is why the test ends by installing an
  // empty one.
  app_core::set_window_command_proxy([&](app_core::WindowCommand c) {
    std::lock_guard<std::mutex> g(m);
    posted.push_back(std::move(c));
  });
  // Subscribed before the first publish, so that the event of each row is there to be received.
  auto rx = s->ui_events->subscribe();

  struct Case {
    const char* name;
    std::function<void(RuntimeState&)> setup;
    bool show_bar;
    bool visible;
    double w, h;
    bool clock;
  };
  const MonoTime now = std::chrono::steady_clock::now();
  // Width and height are checked for a hidden banner too, which has the recording size of 296 by
  // 54. The `clock` flag also drives the pill's visibility below.
  const Case cases[] = {
      {"hidden", [](RuntimeState&) {}, true, false, 296, 54, false},
      {"recording", [&](RuntimeState& rs) { rs = meeting_state(now); }, true, true, 296, 54, true},
      {"recording, bar off", [&](RuntimeState& rs) { rs = meeting_state(now); }, false, false, 296, 54, true},
      {"uploading", [](RuntimeState& rs) { rs.upload_progress = {true, "U", 1}; }, true, true, 320, 92, false},
      {"ask, bar off", [](RuntimeState& rs) { rs.detected_call = DetectedCall{}; }, false, true, 344, 112, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s->runtime_state.with([&](RuntimeState& rs) {
      rs = RuntimeState{};
      c.setup(rs);
      rs.pill.visible = c.clock;
    });
    s->config.with([&](DesktopConfig& cfg) { cfg.show_floating_recording_bar = c.show_bar; });
    {
      // The inner block releases the mutex before `publish_state`. If it were still held, the
      // proxy would block when it locks it to store a command.
      std::lock_guard<std::mutex> g(m);
      posted.clear();
    }
    publish_state(*s);
    std::lock_guard<std::mutex> g(m);
    // One publish posts three commands in a fixed order: banner, pill, clock. `std::get` throws on
    // another alternative, so the reads below check the order as well.
    ASSERT_EQ(posted.size(), 3u);
    const auto& banner = std::get<app_core::PlaceBanner>(posted[0]);
    EXPECT_EQ(banner.visible, c.visible);
    EXPECT_EQ(banner.width, c.w);
    EXPECT_EQ(banner.height, c.h);
    const auto& pill = std::get<app_core::PlacePill>(posted[1]);
    EXPECT_EQ(pill.visible, c.clock);
    EXPECT_EQ(pill.width, 356);
    EXPECT_EQ(pill.height, 60);
    const auto& clock = std::get<app_core::RecordingClock>(posted[2]);
    // The clock follows the meeting and not the banner: with the bar off the banner is hidden but
    // the clock text is still sent.
    EXPECT_EQ(clock.text.has_value(), c.clock);
    if (c.clock) {
      // 95 seconds since the start less 15 paused make 80, shown as 01:20.
      EXPECT_EQ(*clock.text, " \u25CF 01:20");
    }
    UiEvent ev;
    ASSERT_EQ(rx->try_recv(ev), EventBus::Receiver::Status::Event);
    EXPECT_EQ(ev.name, "state");
    // The payload has to stay on a single line, so line breaks inside values must be escaped.
    EXPECT_EQ(ev.payload.find('\n'), std::string::npos);
    EXPECT_EQ(parse_json_strict(ev.payload).size(), 23u);
  }

  s->runtime_state.with([](RuntimeState& rs) {
    rs = RuntimeState{};
    rs.upload_progress = {true, "U", 50};
    rs.current_upload_id = "mtg_000000000001";
  });
  {
    std::lock_guard<std::mutex> g(m);
    posted.clear();
  }
  // Giving up an upload clears the progress and the current id, and also marks the upload banner
  // dismissed.
  abort_upload_and_hide_banner(*s);
  const RuntimeState rs = s->runtime_state.copy();
  EXPECT_FALSE(rs.upload_progress.active);
  EXPECT_FALSE(rs.current_upload_id);
  EXPECT_TRUE(rs.upload_banner_dismissed);
  {
    std::lock_guard<std::mutex> g(m);
    // Only the first two commands are pinned down, and both must hide the banner; how many follow
    // is left open.
    ASSERT_GE(posted.size(), 2u);
    EXPECT_FALSE(std::get<app_core::PlaceBanner>(posted[0]).visible);
    EXPECT_FALSE(std::get<app_core::PlaceBanner>(posted[1]).visible);
  }
  // Drops the references to `m` and `posted` before they go out of scope.
  app_core::set_window_command_proxy({});
}

// --- dictation history -------------------------------------------------------------------------------

DictationHistoryEntry entry(int i) {
  // Each index gives its own id and text, so comparing single entries shows which ones a save
  // kept.
  return DictationHistoryEntry{"dct_" + std::to_string(1000000000 + i), "text " + std::to_string(i), 1.5, "general",
                               std::nullopt, "2026-01-01T00:00:00+00:00"};
}

TEST(DictationHistory, SaveCapsAndLoadsBack) {
  test::TempDir tmp;
  EXPECT_TRUE(load_dictation_history(tmp.path()).empty());
  std::vector<DictationHistoryEntry> list;
  // 150 entries are over the limit of 100. The save keeps the front of the list, so the last one
  // loaded is `list[99]`.
  for (int i = 0; i < 150; ++i) list.push_back(entry(i));
  list[0].target_app = "Code";
  save_dictation_history(tmp.path(), list);
  const auto loaded = load_dictation_history(tmp.path());
  ASSERT_EQ(loaded.size(), 100u);
  EXPECT_EQ(loaded.front(), list.front());
  EXPECT_EQ(loaded.back(), list[99]);
  const std::string text = read_file(tmp / "dictation_history.json");
  EXPECT_NE(text.find("\"targetApp\": null"), std::string::npos);
  // The brace, the line break and four blanks are the 6 characters before `"id"`. The sum thus
  // checks that the id is an entry's first member and that the indent is two blanks a level.
  EXPECT_EQ(text.find("\"id\""), text.find("{\n    \"id\"") + 6);
  save_dictation_history(tmp.path(), {});
  EXPECT_EQ(read_file(tmp / "dictation_history.json"), "[]");
}

TEST(DictationHistory, LoadIsAllOrNothing) {
  const char* good = R"({"id":"dct_1","text":"a","durationSeconds":1,"contextHint":"code","createdAt":"t"})";
  struct Case {
    std::string text;
    std::size_t count;
  };
  // A whole number as duration, a missing or null `targetApp` and an unknown member are accepted.
  // A missing `contextHint`, a duration given as a string, a repeated member, a bare object or
  // cut-off text empties the whole list, even when another entry is good.
  const Case cases[] = {
      {std::string("[") + good + "]", 1},
      {R"([{"id":"dct_1","text":"a","durationSeconds":1.0,"contextHint":"code","targetApp":null,"createdAt":"t","x":1}])", 1},
      {std::string("[") + good + R"(,{"id":"dct_2","text":"b","durationSeconds":2,"createdAt":"t"}])", 0},
      {R"([{"id":"dct_1","text":"a","durationSeconds":"1","contextHint":"code","createdAt":"t"}])", 0},
      {R"([{"id":"dct_1","id":"dct_1","text":"a","durationSeconds":1,"contextHint":"code","createdAt":"t"}])", 0},
      {good, 0},
      {"[", 0},
  };
  for (const Case& c : cases) {
    test::TempDir tmp;
    atomic_write_file(tmp / "dictation_history.json", "h", c.text);
    const auto list = load_dictation_history(tmp.path());
    EXPECT_EQ(list.size(), c.count) << c.text;
    if (c.count) {
      EXPECT_EQ(list[0].duration_seconds, 1.0);
      EXPECT_EQ(list[0].target_app, std::nullopt);
    }
  }
}

// A settings file or a history the program cannot read is kept whole beside it, the user is told where,
// and the first save after that replaces only the original.
TEST(UnreadableFiles, AreKeptBesideAndTheUserIsToldOnce) {
  const std::string good_entry =
      R"({"id":"dct_1","text":"a","durationSeconds":1,"contextHint":"code","createdAt":"t"})";
  struct Case {
    std::string file;
    std::string text;
    std::string told;
  };
  // Both texts are well-formed JSON that fails on its content: "pedal" is no accepted hotkey, and
  // the second history entry lacks required members.
  const Case cases[] = {
      {"config.json",
       R"({"serverUrl": "https://notes.example.org", "apiKey": "tvr_kept", "hotkey": "pedal"})",
       "Your settings could not be read and were reset; the old file is kept as "},
      {"dictation_history.json", "[" + good_entry + R"(,{"id":"dct_2","text":"b","durationSeconds":2}])",
       "Your dictation history could not be read and was reset; the old file is kept as "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    test::TempDir tmp;
    const auto dir = tmp / "data";
    create_private_dirs(dir);
    atomic_write_file(dir / c.file, "x", c.text);
    // An earlier kept copy of something else is never replaced.
    atomic_write_file(dir / (c.file + ".bad"), "x", "older");
    // The name ending in `.bad` is already taken by the older copy, so the new one gets the next
    // number.
    const auto kept = dir / (c.file + ".bad.2");
    {
      // The block ends this state before the second start, as a real restart would.
      auto s = make_state(dir);
      const auto banner = s->runtime_state.copy().status_banner;
      ASSERT_TRUE(banner);
      EXPECT_TRUE(banner->is_error);
      EXPECT_EQ(banner->message, c.told + kept.string() + ".");
      EXPECT_NE(state_snapshot_text(*s).find(kept.string()), std::string::npos);
      // A change is saved.
      s->config.with([](DesktopConfig& cfg) { cfg.dictation_language = "de"; });
      save_config_ignoring_failure(*s);
      // Both saves run in each row; the one for the row's own file replaces the unreadable
      // original.
      save_dictation_history(dir, {entry(1)});
    }
    EXPECT_EQ(read_file(kept), c.text);
    EXPECT_EQ(read_file(dir / (c.file + ".bad")), "older");
    EXPECT_NE(read_file(dir / c.file), c.text);
    // The next start reads what was saved and says nothing.
    auto again = make_state(dir);
    // The saved file can be read, so this start shows no banner and keeps no further copy.
    EXPECT_FALSE(again->runtime_state.copy().status_banner);
    EXPECT_FALSE(std::filesystem::exists(dir / (c.file + ".bad.3")));
  }
}

// Starting twice before any save keeps the file once.
TEST(UnreadableFiles, SameBytesAreKeptOnce) {
  test::TempDir tmp;
  atomic_write_file(tmp / "config.json", "x", "{\"hotkey\": 1}");
  std::optional<UnreadableFile> first, second;
  platform::FakeCredentialProtector protector;
  // Loading does not save, so `config.json` still holds the same bytes the second time. They match
  // the copy already kept, and the second load reports that name instead of making `.bad.2`.
  load_config(tmp.path(), protector, &first);
  load_config(tmp.path(), protector, &second);
  ASSERT_TRUE(first && first->kept && second && second->kept);
  EXPECT_EQ(*first->kept, tmp / "config.json.bad");
  EXPECT_EQ(*second->kept, *first->kept);
  EXPECT_FALSE(std::filesystem::exists(tmp / "config.json.bad.2"));
  // A missing file is no unreadable one.
  std::optional<UnreadableFile> none;
  load_dictation_history(tmp.path(), &none);
  EXPECT_FALSE(none);
}

// --- data folder -------------------------------------------------------------------------------------

TEST(DataDir, ResolutionRules) {
  test::TempDir tmp;
  const auto temp_fallback = tmp / "tovren-desktop";
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::filesystem::path want;
  };
  // The order is the program's own variable, `APPDATA`, `HOME`, `USERPROFILE`, then the temporary
  // folder. The first is trimmed, while `APPDATA` keeps its trailing blank. A value that is not
  // valid UTF-8 is passed over, but a blank `HOME` leads straight to the temporary folder, even
  // with `USERPROFILE` set.
  const Case cases[] = {
      {{{"TOVREN_DESKTOP_HOME", "  /data/x  "}, {"APPDATA", "/a"}, {"HOME", "/h"}}, "/data/x"},
      {{{"TOVREN_DESKTOP_HOME", " "}, {"APPDATA", "/a "}}, std::filesystem::path("/a ") / "TovrenDesktop"},
      {{{"HOME", "/home/u"}, {"USERPROFILE", "/p"}}, "/home/u/.tovren-desktop"},
      {{{"HOME", " "}, {"USERPROFILE", "/p"}}, temp_fallback},
      {{{"USERPROFILE", "/p"}}, "/p/.tovren-desktop"},
      {{{"TOVREN_DESKTOP_HOME", "/bad\xff"}, {"HOME", "/h"}}, "/h/.tovren-desktop"},
      {{{"HOME", "/bad\xff"}, {"USERPROFILE", "/p"}}, "/p/.tovren-desktop"},
      {{}, temp_fallback},
  };
  for (const Case& c : cases) {
    // Variables are looked up in the row alone, so the environment of the test run has no
    // influence.
    const auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // The rows share one temporary folder, so the last row meets the fallback folder an earlier
    // row has already made, and it must accept it again.
    EXPECT_EQ(resolve_data_dir(env, tmp.path()), c.want);
  }
}

TEST(DataDir, TemporaryFallbackNeverUsesAFolderOrLinkOfSomeoneElse) {
  const auto none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  const std::string per_user = "tovren-desktop-" + std::to_string(::geteuid());
  {
    test::TempDir tmp;  // fresh: made private for us
    const auto dir = resolve_data_dir(none, tmp.path());
    EXPECT_EQ(dir, tmp / "tovren-desktop");
    // `lstat` looks at the entry itself and not at the target of a link. The mask keeps the
    // permission bits, which must give access to the owner alone.
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  {
    test::TempDir tmp;  // a planted link is not followed
    test::TempDir elsewhere;
    std::filesystem::create_directory_symlink(elsewhere.path(), tmp / "tovren-desktop");
    // With the plain name taken by a link, the choice moves to the name that carries the user id,
    // so nothing is written into `elsewhere`.
    EXPECT_EQ(resolve_data_dir(none, tmp.path()), tmp / per_user);
  }
  {
    test::TempDir tmp;  // a plain file in the way
    atomic_write_file(tmp / "tovren-desktop", "x", "x");
    // Both fixed names are blocked here, so the result must be a new directory named after the
    // user with a further suffix. `rfind` from position 0 tests for that prefix.
    atomic_write_file(tmp / per_user, "x", "x");
    const auto dir = resolve_data_dir(none, tmp.path());
    EXPECT_EQ(dir.parent_path(), tmp.path());
    EXPECT_EQ(dir.filename().string().rfind(per_user + "-", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
  }
}

}  // namespace
}  // namespace tovren::app_core
