#include "meeting_flow/call_detector.h"

#include <gtest/gtest.h>

#include <limits>

namespace tovren::meeting_flow {
namespace {

DetectionInput capture_of(std::string path, std::string exe, bool also_playing = false) {
  DetectionInput in;
  in.audio_processes = {AudioProcess{std::move(path), std::move(exe), 10, true, also_playing}};
  in.any_capture = true;
  return in;
}

DetectionInput telegram() { return capture_of("ru.keepcoder.Telegram", "Telegram"); }
DetectionInput chrome_capture() { return capture_of("/opt/google/chrome/chrome", "chrome"); }
DetectionInput playing_only(std::string path, std::string exe) {
  DetectionInput in;
  in.audio_processes = {AudioProcess{std::move(path), std::move(exe), 11, false, true}};
  return in;
}

TEST(CallDetector, ConfirmsAfterTheDelayAndReportsEveryTickWhileItLasts) {
  CallDetector d = call_detector_new();
  EXPECT_FALSE(call_detector_tick(d, telegram(), {}, 1500, 1000));
  EXPECT_EQ(d.pending_key, "telegram");
  EXPECT_FALSE(call_detector_tick(d, telegram(), {}, 1500, 2250));
  const auto call = call_detector_tick(d, telegram(), {}, 1500, 3500);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->signature_key, "telegram");
  EXPECT_EQ(d.active_key, "telegram");
  EXPECT_TRUE(call_detector_tick(d, telegram(), {}, 1500, 4750));

  // With no delay the first tick reports.
  CallDetector now = call_detector_new();
  EXPECT_TRUE(call_detector_tick_immediate(now, telegram(), 1000));

  // A clock that goes back counts as no time passed.
  CallDetector back = call_detector_new();
  EXPECT_FALSE(call_detector_tick(back, telegram(), {}, 500, 5000));
  EXPECT_FALSE(call_detector_tick(back, telegram(), {}, 500, 1000));
  EXPECT_TRUE(call_detector_tick(back, telegram(), {}, 500, 5500));
}

TEST(CallDetector, PendingStartSurvivesBrowserKeyChangesButNotOtherApplications) {
  CallDetector d = call_detector_new();
  EXPECT_FALSE(call_detector_tick(d, chrome_capture(), {}, 1500, 1000));  // browser_meeting
  DetectionInput meet = chrome_capture();
  meet.meeting_title = "Meet - abc";
  const auto call = call_detector_tick(d, meet, {}, 1500, 2600);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->signature_key, "google_meet");
  EXPECT_EQ(d.pending_since_ms, 1000u);

  CallDetector other = call_detector_new();
  EXPECT_FALSE(call_detector_tick(other, chrome_capture(), {}, 1500, 1000));
  EXPECT_FALSE(call_detector_tick(other, telegram(), {}, 1500, 2600));
  EXPECT_EQ(other.pending_key, "telegram");
  EXPECT_EQ(other.pending_since_ms, 2600u);
}

TEST(CallDetector, SnoozeHidesTheCallFor45MinutesAndEndsWithTheCall) {
  CallDetector d = call_detector_new();
  ASSERT_TRUE(call_detector_tick_immediate(d, telegram(), 1000));
  call_detector_snooze(d, "telegram", 1500);
  EXPECT_FALSE(call_detector_tick_immediate(d, telegram(), 3000));
  EXPECT_EQ(d.active_key, "telegram");  // still confirmed, only not reported
  EXPECT_FALSE(call_detector_tick_immediate(d, telegram(), 1500 + kCallSnoozeMs - 1));
  EXPECT_TRUE(call_detector_tick_immediate(d, telegram(), 1500 + kCallSnoozeMs));
  EXPECT_TRUE(d.snoozed.empty());

  // Ending the active call removes its snooze: the next call of that application is reported again.
  call_detector_snooze(d, "telegram", 10'000'000);
  EXPECT_FALSE(call_detector_tick_immediate(d, DetectionInput{}, 10'000'001));
  EXPECT_FALSE(d.active_key);
  EXPECT_TRUE(d.snoozed.empty());
  EXPECT_TRUE(call_detector_tick_immediate(d, telegram(), 10'000'002));

  // A snooze near the end of time saturates.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  call_detector_snooze(d, "zoom", kMax - 10);
  EXPECT_EQ(d.snoozed.at("zoom"), kMax);
  call_detector_snooze(d, "zoom", 5);  // replaces the entry
  EXPECT_EQ(d.snoozed.at("zoom"), 5 + kCallSnoozeMs);
}

TEST(CallDetector, QuietTickKeepsPendingWhileTheActiveCallIsStillPresent) {
  CallDetector d = call_detector_new();
  ASSERT_TRUE(call_detector_tick_immediate(d, chrome_capture(), 1000));  // active browser_meeting
  EXPECT_FALSE(call_detector_tick(d, telegram(), {}, 5000, 2000));      // pending telegram
  // Only a playing browser now: no call is classified, but the browser call is still present.
  EXPECT_FALSE(call_detector_tick(d, playing_only("/opt/google/chrome/chrome", "chrome"), {}, 5000, 3000));
  EXPECT_EQ(d.pending_key, "telegram");
  EXPECT_EQ(d.active_key, "browser_meeting");
  // Nothing at all: everything clears.
  EXPECT_FALSE(call_detector_tick(d, DetectionInput{}, {}, 5000, 4000));
  EXPECT_FALSE(d.pending_key);
  EXPECT_FALSE(d.active_key);
}

// The user stopped recording at t = 1000 (the recorded call was confirmed before): what the ticks after
// that report, with the confirmation delay 500.
TEST(CallDetector, AStopByTheUserHoldsTheCallThatGoesOnUntilItEnds) {
  DetectionInput meet = chrome_capture();
  meet.meeting_title = "Meet - abc";
  const DetectionInput browser_playing = playing_only("/opt/google/chrome/chrome", "chrome");
  struct Tick {
    DetectionInput input;
    std::uint64_t at;
    bool reported;
  };
  struct Case {
    const char* name;
    DetectionInput recorded;  // the call the recording was started from
    std::vector<Tick> after_stop;
  };
  const Case cases[] = {
      {"the call goes on, then ends; the next call of the app is recorded",
       telegram(),
       {{telegram(), 1100, false},
        {telegram(), 1000 + kCallSnoozeMs - 1, false},
        {DetectionInput{}, 1000 + kCallSnoozeMs, false},
        {telegram(), 1000 + kCallSnoozeMs + 1, false},
        {telegram(), 1000 + kCallSnoozeMs + 501, true}}},
      {"the browser call comes back under another browser key", chrome_capture(),
       {{meet, 1100, false}, {chrome_capture(), 2000, false}, {meet, 9000, false}}},
      {"no classified call, but the call still plays: the hold waits for it", telegram(),
       {{browser_playing, 1100, false}, {telegram(), 1200, false}, {telegram(), 9000, false}}},
      {"a call that began during a recording made by hand", DetectionInput{},
       {{telegram(), 1100, false}, {telegram(), 9000, false}}},
      {"nothing runs at the stop: the next call is recorded as usual", DetectionInput{},
       {{DetectionInput{}, 1100, false}, {telegram(), 1200, false}, {telegram(), 1700, true}}},
      {"a hold no tick met in time has lapsed", DetectionInput{},
       {{telegram(), 1000 + kStopHoldMs + 1, false}, {telegram(), 1000 + kStopHoldMs + 501, true}}},
  };
  for (const Case& c : cases) {
    CallDetector d = call_detector_new();
    if (c.recorded.any_capture) {
      ASSERT_TRUE(call_detector_tick_immediate(d, c.recorded, 500)) << c.name;
    }
    call_detector_hold_current_call(d, 1000);
    for (std::size_t i = 0; i < c.after_stop.size(); ++i) {
      const Tick& t = c.after_stop[i];
      EXPECT_EQ(call_detector_tick(d, t.input, {}, 500, t.at).has_value(), t.reported) << c.name << ", tick " << i;
    }
  }
}

TEST(CallStillPresent, TableOfSignalsThatKeepACallAlive) {
  struct Case {
    const char* name;
    DetectionInput input;
    const char* key;
    bool present;
  };
  DetectionInput chrome_helper_playing = playing_only("com.google.Chrome.helper", "Google Chrome Helper (Audio)");
  DetectionInput teams_title;
  teams_title.meeting_title = "Meeting | Microsoft Teams";
  DetectionInput ignored_player = playing_only("/usr/bin/tovren-desktop", "tovren-desktop");
  DetectionInput discord_playing = playing_only("/usr/bin/discord", "discord");
  const Case cases[] = {
      {"muted web meeting with sound out", chrome_helper_playing, "google_meet", true},
      {"web version of a desktop call", chrome_helper_playing, "microsoft_teams", true},
      {"browser keeps a messenger web call", chrome_helper_playing, "whatsapp", true},
      {"browser does not keep a desktop-only call", chrome_helper_playing, "discord_voice", false},
      {"reclassified teams keeps a browser call", teams_title, "browser_meeting", true},
      {"reclassified browser keeps a web zoom call", capture_of("/opt/google/chrome/chrome", "chrome"), "zoom", true},
      {"same application by signature", discord_playing, "discord_voice", true},
      {"other application", discord_playing, "zoom", false},
      {"ignored player keeps nothing", ignored_player, "google_meet", false},
      {"nothing at all", DetectionInput{}, "telegram", false},
  };
  for (const auto& c : cases) EXPECT_EQ(call_still_present(c.input, c.key), c.present) << c.name;
}

}  // namespace
}  // namespace tovren::meeting_flow
