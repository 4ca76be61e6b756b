// Meeting control routes over the real local server, recording through the fake sound devices.
#include "audio_engine/audio_engine.h"
#include "audio_engine/spool.h"
#include "base/time.h"
#include "base/atomic_file.h"
#include "fixture.h"
#include "local_api/meeting_routes.h"
#include "meeting_flow/call_detector.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "meeting_flow/meeting_monitor.h"
#include "platform/fake/shell_fake.h"
#include "ui/shell_loop.h"

namespace tovren::test {
namespace {

using app_core::RuntimeState;

// Posts to the local server's meeting endpoints and compares each reply with what the request left
// behind: the audio engine's recording and pause flags, the shared runtime state, the settings in
// memory and in config.json, and the spool's WAV files. Most tests begin with a start request or
// plant a detected call straight into the runtime state, post one or more control requests, then
// read fresh snapshots. The engine flag and the runtime state are checked separately because a
// route has to keep both in step. The longest test also ticks the call monitor by hand, to show
// which calls may be recorded after the user has ended one.
class MeetingRoutes : public ControlRoutes {
 protected:
  // The cancel is posted only while the engine's flag is set, and it comes before the base
  // teardown because the request still goes through what the base fixture holds.
  void TearDown() override {
    // Nothing may keep recording into a folder that is about to go.
    if (state->audio_engine->meeting_recording.load()) post("/local-api/meeting/cancel", std::nullopt);
    ControlRoutes::TearDown();
  }
  // Reads the engine's own atomic flag rather than the runtime state, so a route that updates just
  // one of the two is noticed.
  bool recording() { return state->audio_engine->meeting_recording.load(); }
  // Gives no value when no meeting is active. Tests that dereference the result directly do so
  // after a start that answered 200, and they take the id before ending the meeting, since it is
  // gone from the runtime state afterwards.
  std::optional<std::string> active_id() {
    const RuntimeState rs = runtime_state();
    if (!rs.active_meeting) return std::nullopt;
    return rs.active_meeting->meta.session_id;
  }
  // Plants a pending call without running the detector. On acceptance the key becomes the
  // meeting's signature key, "Zoom" its provider name, "zoom.us" its application name and "Zoom
  // call" its title.
  void detect(const std::string& key = "zoom") {
    state->runtime_state.with([&](RuntimeState& rs) {
      rs.detected_call = app_core::DetectedCall{key, "Zoom", "zoom.us", "Zoom call", "process", true};
    });
  }
  // Both the device list and the default have to go, so that a start finds no input by either way.
  void no_microphone() {
    fake->audio->set_inputs({});
    fake->audio->set_default_input(std::nullopt);
  }
};

TEST_F(MeetingRoutes, EveryRouteRefusesAWrongToken) {
  // The pending call gives the routes something to act on: a route that ran in spite of the 403
  // would record it or drop it, and the checks after the loop would show that.
  detect();
  for (const char* route : {"start", "stop", "cancel", "pause", "accept-detected", "always-auto", "snooze",
                            "ignore-app", "cancel-upload"}) {
    SCOPED_TRACE(route);
    const LocalReply r = post(std::string("/local-api/meeting/") + route, Json{{"appName", "Zoom"}}, false);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_FALSE(recording());
  EXPECT_FALSE(state->audio_engine->meeting_paused.load());
  EXPECT_TRUE(runtime_state().detected_call);
  const auto c = config();
  EXPECT_TRUE(c.excluded_apps.empty());
  // No settings file may appear either, which covers the routes that save the configuration when
  // they are let through.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));
}

TEST_F(MeetingRoutes, StartTakesATrimmedTitleOrTheDefault) {
  struct Case {
    Json body;
    std::optional<std::string> title;  // none: the default title
  };
  // A missing, blank or non-string title and a body that is not an object all fall back to the
  // default; only the last case has a usable title, which loses its spaces and its newline.
  const Case cases[] = {
      {Json::object(), std::nullopt},
      {Json{{"title", "   "}}, std::nullopt},
      {Json{{"title", 5}}, std::nullopt},
      {Json::array(), std::nullopt},
      {Json{{"title", "  Weekly sync \n"}}, "Weekly sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_compact(c.body));
    // The default title may change while the request runs, so it is taken on both sides of the
    // post and either value is accepted.
    const std::string before = meeting_flow::default_meeting_title();
    const LocalReply r = post("/local-api/meeting/start", c.body);
    const std::string after = meeting_flow::default_meeting_title();
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(recording());
    const RuntimeState rs = runtime_state();
    ASSERT_TRUE(rs.active_meeting);
    // Compares the whole object, so an additional member in the reply would fail too.
    EXPECT_EQ(r.json(), Json({{"ok", true}, {"sessionId", rs.active_meeting->meta.session_id}}));
    const std::string& title = rs.active_meeting->meta.title;
    if (c.title) {
      EXPECT_EQ(title, *c.title);
    } else {
      EXPECT_TRUE(title == before || title == after) << title;
    }
    EXPECT_EQ(rs.active_meeting->meta.provider_name, "Desktop Meeting");
    // A meeting started by hand has an empty signature key, unlike one accepted from a detected
    // call.
    EXPECT_EQ(rs.active_meeting->signature_key, "");
    // Each case has to end its meeting, as a start during a recording answers with the running one
    // and the next title would never be used.
    ASSERT_EQ(post("/local-api/meeting/cancel", std::nullopt).status, 200);
    EXPECT_FALSE(recording());
  }
}

TEST_F(MeetingRoutes, StartWhileRecordingAnswersTheRunningMeeting) {
  const LocalReply first = post("/local-api/meeting/start", Json{{"title", "One"}});
  ASSERT_EQ(first.status, 200);
  const LocalReply second = post("/local-api/meeting/start", Json{{"title", "Two"}});
  ASSERT_EQ(second.status, 200);
  // The second start is no error: it answers 200 with the first session's id, and its own title
  // "Two" is dropped.
  EXPECT_EQ(second.json().at("sessionId"), first.json().at("sessionId"));
  EXPECT_EQ(runtime_state().active_meeting->meta.title, "One");
}

TEST_F(MeetingRoutes, AStartThatFailsAnswers400AndKeepsTheDetectedCall) {
  no_microphone();
  // Planted once for both routes: the call has to survive the failed start for accept-detected to
  // have something to try.
  detect();
  for (const char* route : {"/local-api/meeting/start", "/local-api/meeting/accept-detected"}) {
    SCOPED_TRACE(route);
    const LocalReply r = post(route, Json::object());
    EXPECT_EQ(r.status, 400);
    const Json body = r.json();
    ASSERT_TRUE(body.contains("error"));
    EXPECT_FALSE(body.at("error").get<std::string>().empty());
    EXPECT_EQ(body.size(), 1u);
    EXPECT_FALSE(recording());
    EXPECT_TRUE(runtime_state().detected_call);
  }
}

TEST_F(MeetingRoutes, StopAndCancelEndTheRecording) {
  ASSERT_EQ(post("/local-api/meeting/start", Json::object()).status, 200);
  const std::string stopped = *active_id();
  EXPECT_EQ(post("/local-api/meeting/stop", std::nullopt).json(), Json({{"ok", true}}));
  EXPECT_FALSE(recording());
  EXPECT_FALSE(active_id());
  // Signed out, the stopped recording waits on disk for its upload.
  EXPECT_TRUE(std::filesystem::exists(audio_engine::spool_wav_path(state->spool_dir, stopped)));

  // The second recording is cancelled rather than stopped: stop keeps the WAV in the spool, cancel
  // removes it.
  ASSERT_EQ(post("/local-api/meeting/start", Json::object()).status, 200);
  const std::string cancelled = *active_id();
  EXPECT_EQ(post("/local-api/meeting/cancel", std::nullopt).json(), Json({{"ok", true}}));
  EXPECT_FALSE(recording());
  EXPECT_FALSE(std::filesystem::exists(audio_engine::spool_wav_path(state->spool_dir, cancelled)));
  // With nothing recording both still answer ok.
  EXPECT_EQ(post("/local-api/meeting/stop", std::nullopt).status, 200);
  EXPECT_EQ(post("/local-api/meeting/cancel", std::nullopt).status, 200);
}

TEST_F(MeetingRoutes, AStopThatCannotWriteTheRecordIsAnErrorUntilItCan) {
  ASSERT_EQ(post("/local-api/meeting/start", Json::object()).status, 200);
  const std::string id = *active_id();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  set_fsync_failures_for_tests(-1);  // a disk that refuses the metadata
  // The first stop ends the capture although the record cannot be written. The second finds
  // nothing recording and still has to answer 500, not the ok of an idle stop, because the
  // recording is not finalized yet.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto r = post("/local-api/meeting/stop", std::nullopt);
    EXPECT_EQ(r.status, 500) << attempt;
    EXPECT_TRUE(r.json().value("error", std::string()).starts_with("Failed finalizing recording: ")) << r.body;
    EXPECT_FALSE(recording());
  }
  EXPECT_EQ(post("/local-api/meeting/start", Json::object()).status, 400);  // nothing starts over it
  set_fsync_failures_for_tests(0);
  // With writes working again, the same stop request finishes the held recording: it enters the
  // pending spool under its original id, and a new start is accepted.
  EXPECT_EQ(post("/local-api/meeting/stop", std::nullopt).json(), Json({{"ok", true}}));
  EXPECT_EQ(runtime_state().pending_spool.at(0).session_id, id);
  EXPECT_EQ(post("/local-api/meeting/start", Json::object()).status, 200);
}

TEST_F(MeetingRoutes, PauseTogglesAndCountsWholeSeconds) {
  ASSERT_EQ(post("/local-api/meeting/start", Json::object()).status, 200);
  EXPECT_EQ(post("/local-api/meeting/pause", std::nullopt).json(), Json({{"ok", true}, {"paused", true}}));
  EXPECT_TRUE(state->audio_engine->meeting_paused.load());
  EXPECT_TRUE(runtime_state().pause_started_at);
  EXPECT_EQ(post("/local-api/meeting/pause", std::nullopt).json(), Json({{"ok", true}, {"paused", false}}));
  EXPECT_FALSE(state->audio_engine->meeting_paused.load());
  EXPECT_FALSE(runtime_state().pause_started_at);

  // Whole seconds are cut off, not rounded, and for each pause by itself: 2900 ms adds 2 and 400
  // ms adds 0, whereas summing the milliseconds first would give 3300 and so 3.
  const std::pair<std::chrono::milliseconds, std::uint64_t> pauses[] = {{std::chrono::milliseconds(2900), 2},
                                                                        {std::chrono::milliseconds(400), 0}};
  for (const auto& [length, added] : pauses) {
    SCOPED_TRACE(length.count());
    ASSERT_EQ(post("/local-api/meeting/pause", std::nullopt).json().at("paused"), true);
    // Taken while paused, so the comparison sees only what this pause adds to the total of the
    // earlier ones.
    const std::uint64_t total_before = runtime_state().paused_total_secs;
    // Moves the start of the pause back instead of sleeping. The real time until the resume is
    // added on top, so the 2900 ms case has 100 ms left before it would count as 3 seconds. The
    // start time exists only while paused.
    state->runtime_state.with([&](RuntimeState& rs) { *rs.pause_started_at -= length; });
    ASSERT_EQ(post("/local-api/meeting/pause", std::nullopt).json().at("paused"), false);
    EXPECT_EQ(runtime_state().paused_total_secs, total_before + added);
  }
}

// Concurrent toggles alternate: the replies are opposite and the flag agrees with the bookkeeping.
TEST_F(MeetingRoutes, ConcurrentPausesAlternate) {
  ASSERT_EQ(post("/local-api/meeting/start", Json::object()).status, 200);
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes its own element; nothing reallocates while the
  // threads run, and the joins come before the replies are read.
  std::vector<LocalReply> replies(8);
  for (std::size_t i = 0; i < replies.size(); ++i)
    threads.emplace_back([&, i] { replies[i] = post("/local-api/meeting/pause", std::nullopt); });
  for (auto& t : threads) t.join();
  int paused = 0;
  for (const auto& r : replies) paused += r.json().at("paused").get<bool>() ? 1 : 0;
  // From a running meeting, toggles 1, 3, 5 and 7 pause and 2, 4, 6 and 8 resume, in whatever
  // order the threads arrive: four replies say paused and the meeting ends up running.
  EXPECT_EQ(paused, 4);
  EXPECT_FALSE(state->audio_engine->meeting_paused.load());
  EXPECT_FALSE(runtime_state().pause_started_at);
}

TEST_F(MeetingRoutes, AcceptDetectedRecordsThePendingCall) {
  // With no call pending the route still answers ok but starts nothing.
  EXPECT_EQ(post("/local-api/meeting/accept-detected", std::nullopt).json(), Json({{"ok", true}}));
  EXPECT_FALSE(recording());

  detect("zoom:meeting");
  EXPECT_EQ(post("/local-api/meeting/accept-detected", std::nullopt).json(), Json({{"ok", true}}));
  ASSERT_TRUE(recording());
  const RuntimeState rs = runtime_state();
  // Accepting uses up the pending call, so it is not offered again beside its own recording.
  EXPECT_FALSE(rs.detected_call);
  ASSERT_TRUE(rs.active_meeting);
  EXPECT_EQ(rs.active_meeting->meta.title, "Zoom call");
  EXPECT_EQ(rs.active_meeting->meta.provider_name, "Zoom");
  EXPECT_EQ(rs.active_meeting->app_name, "zoom.us");
  EXPECT_EQ(rs.active_meeting->signature_key, "zoom:meeting");
  EXPECT_TRUE(rs.active_meeting->voice_note);
}

TEST_F(MeetingRoutes, AlwaysAutoSavesTheSettingsThenAccepts) {
  {
    // The inner block releases the config lock before the post, whose handler changes these same
    // settings. Each one starts at the opposite of what the route must set.
    auto cfg = state->config.lock();
    cfg->call_detection_enabled = false;
    cfg->auto_record_detected_calls = false;
    cfg->call_detection_mode = app_core::CallDetectionMode::AskPopup;
  }
  EXPECT_EQ(post("/local-api/meeting/always-auto", std::nullopt).json(), Json({{"ok", true}}));
  EXPECT_FALSE(recording());
  // Checks both the settings in memory and those read back from disk, as a change to only one
  // would be lost or late.
  for (const auto& c : {config(), saved_config()}) {
    EXPECT_TRUE(c.call_detection_enabled);
    EXPECT_TRUE(c.auto_record_detected_calls);
    EXPECT_EQ(c.call_detection_mode, app_core::CallDetectionMode::AutoRecord);
  }
  // The first post had no call to accept; this one does, and so reaches the recording half of the
  // route.
  detect();
  EXPECT_EQ(post("/local-api/meeting/always-auto", std::nullopt).status, 200);
  EXPECT_TRUE(recording());
}

TEST_F(MeetingRoutes, SnoozeClearsTheCallAndMutesItsKey) {
  detect("zoom:abc");
  const std::uint64_t before = now_unix_ms();
  // Empties the event queue so that a "state" event found later comes from the snooze.
  drain_events();
  EXPECT_EQ(post("/local-api/meeting/snooze", std::nullopt).json(), Json({{"ok", true}}));
  EXPECT_FALSE(runtime_state().detected_call);
  const auto detector = state->call_detector->copy();
  // The card's call of its application, and no other.
  const meeting_flow::CallSnooze* entry = meeting_flow::call_detector_snooze_of(detector, {"zoom:abc", "zoom.us"});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->call, (meeting_flow::CallRef{"zoom:abc", "zoom.us"}));
  // The same key under another application name is not muted: key and application have to match
  // together.
  EXPECT_FALSE(meeting_flow::call_detector_snooze_of(detector, {"zoom:abc", "Zoom"}));
  // The route reads the clock somewhere between the two samples, so the end of the snooze lies
  // between each of them plus the snooze length.
  EXPECT_GE(entry->until_ms, before + meeting_flow::kCallSnoozeMs);
  EXPECT_LE(entry->until_ms, now_unix_ms() + meeting_flow::kCallSnoozeMs);
  EXPECT_FALSE(named(drain_events(), "state").empty());
  // Without a pending call only the publication happens.
  EXPECT_EQ(post("/local-api/meeting/snooze", std::nullopt).status, 200);
  // Still the one entry from before: a snooze without a call adds none.
  EXPECT_EQ(state->call_detector->copy().snoozed.size(), 1u);
  EXPECT_FALSE(named(drain_events(), "state").empty());
}

TEST_F(MeetingRoutes, IgnoreAppListsTheNameOnceAndDropsTheCall) {
  state->config.lock()->excluded_apps = {"Zoom"};
  struct Case {
    Json body;
    std::vector<std::string> listed;
  };
  // The cases share one growing list, so their order matters. " zoom " is trimmed and matches
  // "Zoom" whatever its case; a missing or non-string name lists nothing but still drops the call;
  // Teams is added trimmed, and its upper-case form is not added again.
  const Case cases[] = {
      {Json{{"appName", " zoom "}}, {"Zoom"}},
      {Json::object(), {"Zoom"}},
      {Json{{"appName", 7}}, {"Zoom"}},
      {Json{{"appName", "  Microsoft Teams "}}, {"Zoom", "Microsoft Teams"}},
      {Json{{"appName", "MICROSOFT TEAMS"}}, {"Zoom", "Microsoft Teams"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_compact(c.body));
    // Planted anew each round, since the round before dropped it.
    detect();
    EXPECT_EQ(post("/local-api/meeting/ignore-app", c.body).json(), Json({{"ok", true}}));
    EXPECT_FALSE(runtime_state().detected_call);
    EXPECT_EQ(config().excluded_apps, c.listed);
  }
  EXPECT_EQ(saved_config().excluded_apps, (std::vector<std::string>{"Zoom", "Microsoft Teams"}));
}

TEST_F(MeetingRoutes, IgnoreAppWhileRecordingDiscardsTheRecording) {
  ASSERT_EQ(post("/local-api/meeting/start", Json::object()).status, 200);
  const std::string id = *active_id();
  EXPECT_EQ(post("/local-api/meeting/ignore-app", Json::object()).status, 200);
  EXPECT_FALSE(recording());
  EXPECT_FALSE(std::filesystem::exists(audio_engine::spool_wav_path(state->spool_dir, id)));
  // The body names no application, so there is nothing to list and no settings file is written;
  // the recording is discarded all the same.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));
}

// Every way the user ends a recording, with a second call application beside the recorded call: the
// recorded call is not recorded again while it goes on, and the other application's next call is. The
// meeting monitor's ticks are driven one by one, in auto mode with no confirmation delay.
TEST_F(MeetingRoutes, EveryWayOfEndingARecordingHoldsOnlyTheRecordedCall) {
  enum class Way { StopRoute, Tray, Discard, IgnoreApp };
  struct Case {
    const char* name;
    bool detected;  // else recorded by hand while the call runs
    Way way;
  };
  const Case cases[] = {
      {"Finish (the stop route)", true, Way::StopRoute}, {"the tray's stop", true, Way::Tray},
      {"Discard", true, Way::Discard},                   {"ignore the application", true, Way::IgnoreApp},
      {"Finish of a recording by hand", false, Way::StopRoute},
      {"Discard of a recording by hand", false, Way::Discard},
  };
  // A Meet call in the browser (the lower process id, so it is met first), then a Zoom call beside it.
  const auto calls = [](bool zoom) {
    platform::FakeDetectionScript s;
    s.streams = {{3000, true}, {3000, false}};
    s.images = {{3000, "/opt/google/chrome/chrome"}, {5150, "/opt/zoom/zoom"}};
    s.window_titles = {"Meet - abc-defg-hij - Google Chrome"};
    s.foreground = platform::ForegroundWindowInfo{"Meet - abc-defg-hij - Google Chrome", 3000};
    // Zoom is added beside the Meet call, not in its place, so the ended call is still going on
    // when the second one appears.
    if (zoom) s.streams.push_back({5150, true});
    return s;
  };
  // "-" stands for no active meeting, to keep it apart from the empty key of a meeting started by
  // hand.
  const auto recorded_key = [&] {
    const RuntimeState rs = runtime_state();
    return rs.active_meeting ? rs.active_meeting->signature_key : std::string("-");
  };
  platform::FakeShell shell;
  ui::ShellLoop loop(state, shell, false);
  // Kept across all ticks and cases, as a running monitor would; only the detector is renewed for
  // each case.
  meeting_flow::MonitorTaskState ts;
  const auto tick = [&] { block_on(*runtime, meeting_flow::meeting_monitor_tick(state, ts)); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh detector drops the holds left by the previous case, which would otherwise keep this
    // case's Meet call from being recorded.
    state->call_detector->with([](meeting_flow::CallDetector& d) { d = meeting_flow::call_detector_new(); });
    {
      auto cfg = state->config.lock();
      cfg->call_detection_enabled = true;
      cfg->call_detection_mode = app_core::CallDetectionMode::AutoRecord;
      // Without a confirmation delay a single tick is enough to start recording.
      cfg->detection_confirm_ms = 0;
      cfg->excluded_apps.clear();
    }
    fake->detection->set_script(calls(false));
    if (c.detected) {
      tick();
      ASSERT_EQ(recorded_key(), "google_meet");
    } else {
      // Started before the tick, so the monitor first meets the call while a recording is already
      // running.
      ASSERT_EQ(post("/local-api/meeting/start", Json::object()).status, 200);
      tick();
    }
    ASSERT_TRUE(recording());
    switch (c.way) {
      case Way::StopRoute: ASSERT_EQ(post("/local-api/meeting/stop", std::nullopt).status, 200); break;
      case Way::Tray: loop.handle_tray_menu_event(ui::kTrayItemStartStop); break;
      case Way::Discard: ASSERT_EQ(post("/local-api/meeting/cancel", std::nullopt).status, 200); break;
      case Way::IgnoreApp: ASSERT_EQ(post("/local-api/meeting/ignore-app", Json::object()).status, 200); break;
    }
    // The tray event returns no result to check, so the end of the recording is awaited here for
    // every way.
    ASSERT_TRUE(eventually([&] { return !recording(); }));
    // The Meet call is still in the script, so each of these ticks sees it and has to leave it
    // alone.
    for (int i = 0; i < 5; ++i) {
      tick();
      ASSERT_FALSE(recording()) << "the ended call was recorded again, tick " << i;
    }
    fake->detection->set_script(calls(true));
    // One tick has to be enough: the hold covers the ended call, not detection as a whole.
    tick();
    ASSERT_TRUE(recording()) << "the other application's call was not recorded";
    EXPECT_EQ(recorded_key(), "zoom");
    ASSERT_EQ(post("/local-api/meeting/cancel", std::nullopt).status, 200);
  }
  fake->detection->set_script({});
}

TEST_F(MeetingRoutes, CancelUploadClearsTheProgressAndHidesTheBanner) {
  // Plants the progress of an upload that is not running, so the checks see just what the route
  // itself clears.
  state->runtime_state.with([](RuntimeState& rs) {
    rs.current_upload_id = "mtg_aaaaaaaaaaaa";
    rs.upload_progress = app_core::UploadProgressView{true, "Meeting", 50};
  });
  EXPECT_EQ(post("/local-api/meeting/cancel-upload", std::nullopt).json(), Json({{"ok", true}}));
  const RuntimeState rs = runtime_state();
  EXPECT_FALSE(rs.current_upload_id);
  EXPECT_FALSE(rs.upload_progress.active);
  EXPECT_TRUE(rs.upload_banner_dismissed);
}

// A banner hidden during one recording shows again for the next one.
TEST_F(MeetingRoutes, HiddenBannerReturnsWithTheNextMeeting) {
  ASSERT_EQ(post("/local-api/meeting/start", Json::object()).status, 200);
  ASSERT_EQ(raw_request(port, "POST", "/local-api/banner/hide", auth_header()).status, 200);
  // Confirms that the banner was hidden; otherwise the last check could pass without anything
  // having been reset.
  EXPECT_TRUE(runtime_state().recording_banner_dismissed);
  ASSERT_EQ(post("/local-api/meeting/stop", std::nullopt).status, 200);
  ASSERT_EQ(post("/local-api/meeting/start", Json::object()).status, 200);
  EXPECT_FALSE(runtime_state().recording_banner_dismissed);
}

TEST(ExcludedApps, ComparedIgnoringAsciiCase) {
  std::vector<std::string> list = {"Zoom", " Slack "};
  EXPECT_FALSE(local_api::add_excluded_app(list, "ZOOM"));
  // Entries compare as stored, untrimmed.
  EXPECT_TRUE(local_api::add_excluded_app(list, "slack"));
  // " Slack " with its spaces differs from "slack", so the new name is appended as given, while
  // the refused "ZOOM" left the list as it was.
  EXPECT_EQ(list, (std::vector<std::string>{"Zoom", " Slack ", "slack"}));
}

}  // namespace
}  // namespace tovren::test
