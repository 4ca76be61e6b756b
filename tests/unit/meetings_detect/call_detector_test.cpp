/*
 * Feeds hand-built samples of audio processes and window titles to the call detector with made-up
 * clock values and checks what it reports. A CallDetector carries its state from tick to tick: the
 * pending call and its start, the active call, the snoozes and the hold set when a recording
 * stops. A call must stay pending for the delay before a tick returns it, and a snooze or hold
 * then suppresses the report. Within a test the order counts, since a tick builds on those before
 * it. The last two tables check stateless rules on whether a call is still going on.
 */
#include "meeting_flow/call_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace tovren::meeting_flow {
namespace {

// The sample is built without the collector, so any_capture has to be set here to agree with the
// capturing flag of the process.
DetectionInput capture_of(std::string path, std::string exe, bool also_playing = false) {
  DetectionInput in;
  in.audio_processes = {AudioProcess{std::move(path), std::move(exe), 10, true, also_playing}};
  in.any_capture = true;
  return in;
}

DetectionInput telegram() { return capture_of("ru.keepcoder.Telegram", "Telegram"); }
DetectionInput chrome_capture() { return capture_of("/opt/google/chrome/chrome", "chrome"); }
// The process has an output stream but no microphone, so any_capture keeps its default. Such a
// sample starts no call by itself, but can keep one that is already known.
DetectionInput playing_only(std::string path, std::string exe) {
  DetectionInput in;
  in.audio_processes = {AudioProcess{std::move(path), std::move(exe), 11, false, true}};
  return in;
}

// With a delay of 1500 the call is pending from 1000. At 2250 only 1250 ms have passed, at 3500 it
// is 2500 ms and the tick reports. The tick at 4750 must report too: the return value is the
// current state, not a one-time event.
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
  // Pending starts at 5000. At 1000 an unsigned difference would wrap to a huge number and confirm
  // at once, so that tick must stay silent. At 5500 the 500 ms since the first start are over.
  EXPECT_FALSE(call_detector_tick(back, telegram(), {}, 500, 5000));
  EXPECT_FALSE(call_detector_tick(back, telegram(), {}, 500, 1000));
  EXPECT_TRUE(call_detector_tick(back, telegram(), {}, 500, 5500));
}

// A page title often arrives after the microphone opens, which turns browser_meeting into
// google_meet. The start of 1000 is kept across that change, so 2600 is 1600 ms later and past the
// delay of 1500. Without this, a changing title would put off the report again and again.
TEST(CallDetector, PendingStartSurvivesBrowserKeyChangesButNotOtherApplications) {
  CallDetector d = call_detector_new();
  EXPECT_FALSE(call_detector_tick(d, chrome_capture(), {}, 1500, 1000));  // browser_meeting
  DetectionInput meet = chrome_capture();
  meet.meeting_title = "Meet - abc";
  const auto call = call_detector_tick(d, meet, {}, 1500, 2600);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->signature_key, "google_meet");
  EXPECT_EQ(d.pending_since_ms, 1000u);

  // Telegram is another application than the pending browser, so it takes over the pending slot
  // with its own start. The 1600 ms Chrome had gathered must not count for it.
  CallDetector other = call_detector_new();
  EXPECT_FALSE(call_detector_tick(other, chrome_capture(), {}, 1500, 1000));
  EXPECT_FALSE(call_detector_tick(other, telegram(), {}, 1500, 2600));
  EXPECT_EQ(other.pending_key, "telegram");
  EXPECT_EQ(other.pending_since_ms, 2600u);
}

TEST(CallDetector, SnoozeHidesTheCallFor45MinutesAndEndsWithTheCall) {
  CallDetector d = call_detector_new();
  ASSERT_TRUE(call_detector_tick_immediate(d, telegram(), 1000));
  const CallRef tg{"telegram", "Telegram"};
  // The snooze runs from the time passed here, not from the start of the call: until_ms is 1500 +
  // kCallSnoozeMs. The end is exclusive, so the tick one millisecond earlier is still silent,
  // while the tick at until_ms reports and drops the entry.
  call_detector_snooze(d, tg, 1500);
  EXPECT_FALSE(call_detector_tick_immediate(d, telegram(), 3000));
  EXPECT_EQ(d.active_key, "telegram");  // still confirmed, only not reported
  EXPECT_FALSE(call_detector_tick_immediate(d, telegram(), 1500 + kCallSnoozeMs - 1));
  EXPECT_TRUE(call_detector_tick_immediate(d, telegram(), 1500 + kCallSnoozeMs));
  EXPECT_TRUE(d.snoozed.empty());

  // Ending the active call removes its snooze: the next call of that application is reported again.
  call_detector_snooze(d, tg, 10'000'000);
  // One empty sample is enough to end the call, long before the snooze would run out. The tick at
  // 10'000'002 therefore reports without waiting.
  EXPECT_FALSE(call_detector_tick_immediate(d, DetectionInput{}, 10'000'001));
  EXPECT_FALSE(d.active_key);
  EXPECT_TRUE(d.snoozed.empty());
  EXPECT_TRUE(call_detector_tick_immediate(d, telegram(), 10'000'002));

  // A snooze near the end of time saturates.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const CallRef zoom{"zoom", "Zoom"};
  // Plain addition would wrap past kMax to a small until_ms, and the snooze would be over before
  // it began.
  call_detector_snooze(d, zoom, kMax - 10);
  ASSERT_TRUE(call_detector_snooze_of(d, zoom));
  EXPECT_EQ(call_detector_snooze_of(d, zoom)->until_ms, kMax);
  call_detector_snooze(d, zoom, 5);  // replaces the entry
  // There is one entry per call, and the newest snooze wins even when it ends earlier: kMax gives
  // way to 5 + kCallSnoozeMs.
  EXPECT_EQ(d.snoozed, (std::vector<CallSnooze>{{zoom, 5 + kCallSnoozeMs}}));
}

TEST(CallDetector, QuietTickKeepsPendingWhileTheActiveCallIsStillPresent) {
  CallDetector d = call_detector_new();
  ASSERT_TRUE(call_detector_tick_immediate(d, chrome_capture(), 1000));  // active browser_meeting
  // The delay of 5000 keeps telegram pending for the rest of the test. This sample has no browser
  // in it, yet active_key is still browser_meeting after the next tick: a pending call of another
  // application does not push out the active one.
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
TEST(CallDetector, AStopByTheUserHoldsTheRecordedCallUntilItEnds) {
  // The same browser under a second key: with this title the capture counts as google_meet,
  // without it as browser_meeting.
  DetectionInput meet = chrome_capture();
  meet.meeting_title = "Meet - abc";
  const DetectionInput browser_playing = playing_only("/opt/google/chrome/chrome", "chrome");
  // The ticks of one row share a detector and run in order, so each expectation includes the
  // effect of the ticks before it.
  struct Tick {
    DetectionInput input;
    std::uint64_t at;
    bool reported;
  };
  struct Case {
    const char* name;
    // An input without any_capture marks the rows where no call was known when the recording
    // started. The loop then passes no CallRef to the hold.
    DetectionInput recorded;  // the call the recording was started from; none: recorded by hand
    std::vector<Tick> after_stop;
  };
  // In the first row the empty tick ends the hold, telegram is pending from kCallSnoozeMs + 1001
  // and reported 500 ms later. In the third row the hold ends at 1100, yet telegram is reported at
  // 1200, sooner than the delay allows for a new call, so its confirmation outlived that tick.
  // Without a CallRef the hold takes the call it meets on a tick within kStopHoldMs. An empty tick
  // before that ends it.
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
      {"a playing browser does not keep a desktop call going", telegram(),
       {{browser_playing, 1100, false}, {telegram(), 1200, true}}},
      {"a call that began during a recording made by hand", DetectionInput{},
       {{telegram(), 1100, false}, {telegram(), 9000, false}}},
      {"nothing runs at the stop: the next call is recorded as usual", DetectionInput{},
       {{DetectionInput{}, 1100, false}, {telegram(), 1200, false}, {telegram(), 1700, true}}},
      {"a hold no tick met in time has lapsed", DetectionInput{},
       {{telegram(), 1000 + kStopHoldMs + 1, false}, {telegram(), 1000 + kStopHoldMs + 501, true}}},
  };
  for (const Case& c : cases) {
    CallDetector d = call_detector_new();
    std::optional<CallRef> recorded;
    if (c.recorded.any_capture) {
      // Confirmed at 500 without a delay, so the call is already active when the stop comes at
      // 1000.
      const auto call = call_detector_tick_immediate(d, c.recorded, 500);
      ASSERT_TRUE(call) << c.name;
      recorded = call_ref_of(*call);
    }
    // The hold must come after the confirming tick and before the first entry of after_stop, as in
    // a real stop.
    call_detector_hold_recorded_call(d, recorded, 1000);
    for (std::size_t i = 0; i < c.after_stop.size(); ++i) {
      const Tick& t = c.after_stop[i];
      EXPECT_EQ(call_detector_tick(d, t.input, {}, 500, t.at).has_value(), t.reported) << c.name << ", tick " << i;
    }
  }
}

// Several calls at once, stops and snoozes among them, over time: ticks every 1.25 s with the default
// confirmation delay. Each step is a sample held from its time on, or what the user did then.
AudioProcess proc(std::uint32_t pid, std::string path, std::string exe, bool capturing, bool playing) {
  return AudioProcess{std::move(path), std::move(exe), pid, capturing, playing};
}
// The three Chrome constants share pid 3000, so they are states of one process, and swapping them
// between samples means that it opened or closed a stream. The two huddles differ only in pid:
// 2100 sorts before Chrome and 4100 after it, which lets a row choose the process that comes first
// in the list.
const AudioProcess kChromeCall = proc(3000, "/opt/google/chrome/chrome", "chrome", true, true);
const AudioProcess kChromeMusic = proc(3000, "/opt/google/chrome/chrome", "chrome", false, true);
const AudioProcess kChromeMic = proc(3000, "/opt/google/chrome/chrome", "chrome", true, false);
const AudioProcess kHuddle = proc(2100, "/usr/lib/slack/slack", "slack", true, true);
const AudioProcess kLateHuddle = proc(4100, "/usr/lib/slack/slack", "slack", true, true);
const AudioProcess kZoom = proc(5150, "/opt/zoom/zoom", "zoom", true, true);

// Builds the input a real sample would give, by the rules the collector tests check: ignored
// processes do not count as capture, processes are in pid order, and the first title plays the
// foreground window.
DetectionInput sample(std::vector<AudioProcess> ps, std::vector<std::string> titles = {}) {
  DetectionInput in;
  // Has to run before ps is moved into the input below.
  for (const auto& p : ps) in.any_capture = in.any_capture || (p.capturing && !is_ignored_process(p.path, p.exe_name));
  std::sort(ps.begin(), ps.end(), [](const AudioProcess& a, const AudioProcess& b) { return a.pid < b.pid; });
  in.audio_processes = std::move(ps);
  for (const auto& t : titles) {
    // The label is the part after the last separator: "Focus music - YouTube - Google Chrome"
    // gives "Google Chrome". A title without one is its own label.
    const auto cut = t.rfind(" - ");
    in.window_titles.push_back({cut == std::string::npos ? t : t.substr(cut + 3), t});
  }
  if (!titles.empty()) {
    in.foreground_label = in.window_titles.front().label;
    // The foreground title is the fallback. The loop replaces it with the first title that names a
    // meeting, which may be the foreground title itself.
    in.meeting_title = titles.front();
    for (const auto& t : titles)
      if (is_meeting_window_title(t)) {
        in.meeting_title = t;
        break;
      }
  }
  return in;
}

TEST(CallDetector, EachCallIsJudgedOnItsOwn) {
  enum class Do { Sample, Hold, Snooze };
  // Sample reads only input, Hold and Snooze read only call. The other member stays empty.
  struct Step {
    std::uint64_t at_s;
    Do what;
    DetectionInput input = {};
    CallRef call = {};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // The calls reported, in order (a call reported again after a tick that reported another call or none
    // counts anew), each with the second by which it must be.
    std::vector<std::pair<std::string, std::uint64_t>> want;
  };
  const std::string meet_title = "Meet - abc-defg-hij - Google Chrome";
  // Two refs for one browser: the key follows the title, the application name stays. A hold on
  // chrome_tab must still cover the call when the Meet title appears a second later.
  const CallRef chrome_meet{"google_meet", "Google Chrome"};
  const CallRef chrome_tab{"browser_meeting", "Google Chrome"};
  const CallRef zoom{"zoom", "Zoom"};
  // The times in want are upper limits, not exact times. In the row with music, Zoom starts at 32
  // s, is pending from the tick at 32.5 s and reported at 35 s, within the limit of 42. A held or
  // snoozed call that goes on must neither be reported again nor keep the other call from its
  // report.
  const Case cases[] = {
      {"the Meet home page alone",
       {{0, Do::Sample, sample({}, {"Google Meet - Google Chrome"})}, {15, Do::Sample, sample({})}},
       {}},
      {"an invitation in the mail program",
       {{0, Do::Sample,
         sample({}, {"Invitation: Weekly @ Mon (Google Meet) - Mozilla Thunderbird", "Inbox - Mozilla Thunderbird"})},
        {15, Do::Sample, sample({})}},
       {}},
      {"the Meet title with Chrome capturing", {{0, Do::Sample, sample({kChromeCall}, {meet_title})}}, {{"google_meet", 10}}},
      {"Finish with music playing on, then a Zoom call",
       {{0, Do::Sample, sample({kChromeCall}, {meet_title})},
        {10, Do::Sample, sample({kChromeMusic}, {"Focus music - YouTube - Google Chrome"})},
        {12, Do::Hold, {}, chrome_meet},
        {32, Do::Sample, sample({kChromeMusic, kZoom}, {"Focus music - YouTube - Google Chrome"})},
        {40, Do::Sample, sample({kChromeMusic})}},
       {{"google_meet", 10}, {"zoom", 42}}},
      {"Finish while the tab keeps the microphone, then a Zoom call",
       {{0, Do::Sample, sample({kChromeMic})},
        {10, Do::Hold, {}, chrome_tab},
        {11, Do::Sample, sample({kChromeMic}, {meet_title})},
        {30, Do::Sample, sample({kChromeMic, kZoom})},
        {40, Do::Sample, sample({kChromeMic})}},
       {{"browser_meeting", 10}, {"zoom", 40}}},
      {"Not now on a Chrome card, then a huddle",
       {{0, Do::Sample, sample({kChromeMic})},
        {5, Do::Snooze, {}, chrome_tab},
        {20, Do::Sample, sample({kChromeMic, kLateHuddle})},
        {30, Do::Sample, sample({kChromeMic})}},
       {{"browser_meeting", 10}, {"slack_huddle", 30}}},
      {"Finish of a Zoom call while a huddle also captures",
       {{0, Do::Sample, sample({kZoom})},
        {10, Do::Sample, sample({kHuddle, kZoom})},
        {20, Do::Hold, {}, zoom},
        {40, Do::Sample, sample({kZoom})},     // the huddle ends, the Zoom call goes on
        {100, Do::Sample, sample({})},         // and ends
        {110, Do::Sample, sample({kZoom})}},   // the next Zoom call
       {{"zoom", 10}, {"slack_huddle", 30}, {"zoom", 120}}},
  };
  for (const Case& c : cases) {
    CallDetector d = call_detector_new();
    std::vector<std::pair<std::string, std::uint64_t>> got;
    DetectionInput now_in;
    bool reported_last = false;
    std::size_t next = 0;
    // Runs 15 s past the last step, so that a wrong late report would still show up in got.
    const std::uint64_t end_ms = (c.steps.back().at_s + 15) * 1000;
    for (std::uint64_t t = 0; t <= end_ms; t += 1250) {
      // Steps that are due are applied before the tick of the same time. Ticks fall on multiples
      // of 1250 ms, so a step at 12 s takes effect at 12'500, and the hold gets that time too.
      for (; next < c.steps.size() && c.steps[next].at_s * 1000 <= t; ++next) {
        const Step& s = c.steps[next];
        if (s.what == Do::Sample) now_in = s.input;
        if (s.what == Do::Hold) call_detector_hold_recorded_call(d, s.call, t);
        if (s.what == Do::Snooze) call_detector_snooze(d, s.call, t);
      }
      // With a delay of 1500 and ticks 1250 apart, a call needs three ticks: one starts it, the
      // second is 250 ms short, the third reports at 2500.
      const auto call = call_detector_tick(d, now_in, {}, 1500, t);
      // got.back() is read only if the last tick reported, and then got has at least one entry.
      if (call && (!reported_last || got.back().first != call->signature_key)) got.emplace_back(call->signature_key, t);
      reported_last = call.has_value();
    }
    // Must be an ASSERT, since the loop below indexes both lists by the size of got.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.want[i].first) << c.name << ", call " << i;
      EXPECT_LE(got[i].second, c.want[i].second * 1000) << c.name << ", call " << i;
    }
  }
}

// The rule for ending a snooze or hold is stricter than call_still_present below. There a playing
// browser is enough for a web meeting, here it also needs the meeting window, or music would keep
// a finished call suppressed.
TEST(SnoozedCallGoesOn, OnlyWhileItsOwnApplicationStillHasIt) {
  // The application name in the ref is what tells Chrome from Firefox, as both can have the key
  // google_meet.
  const CallRef chrome_meet{"google_meet", "Google Chrome"};
  struct Case {
    const char* name;
    DetectionInput input;
    CallRef call;
    bool goes_on;
  };
  const Case cases[] = {
      {"the browser still captures", sample({kChromeMic}), chrome_meet, true},
      {"the browser only plays", sample({kChromeMusic}, {"Focus music - YouTube - Google Chrome"}), chrome_meet, false},
      {"the browser plays with the meeting still open", sample({kChromeMusic}, {"Meet - abc - Google Chrome"}),
       chrome_meet, true},
      {"another browser captures", sample({proc(9, "/usr/lib/firefox/firefox", "firefox", true, false)}), chrome_meet,
       false},
      {"a playing browser keeps no web version of a desktop call", sample({kChromeMusic}), {"zoom", "Zoom"}, false},
      {"the desktop application plays", sample({proc(5150, "/opt/zoom/zoom", "zoom", false, true)}), {"zoom", "Zoom"},
       true},
      {"another application's call", sample({kHuddle}), {"zoom", "Zoom"}, false},
      {"the screen-sharing helper", [] {
         DetectionInput in;
         // No audio process at all: the helper alone has to keep the Zoom call.
         in.process_names = {"CptHost"};
         return in;
       }(), {"zoom", "Zoom"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(snoozed_call_goes_on(c.input, c.call), c.goes_on) << c.name;
}

// This rule gets only a key and no application name, so a browser can keep any call that also
// exists as a web version. A false answer here ends the active call, so the rule is generous with
// muted calls that only play sound.
TEST(CallStillPresent, TableOfSignalsThatKeepACallAlive) {
  struct Case {
    const char* name;
    DetectionInput input;
    const char* key;
    bool present;
  };
  DetectionInput chrome_helper_playing = playing_only("com.google.Chrome.helper", "Google Chrome Helper (Audio)");
  // A title without any audio process is signal enough here, and it keeps a browser call although
  // the title by itself points to Teams.
  DetectionInput teams_title;
  teams_title.meeting_title = "Meeting | Microsoft Teams";
  // Sound from the program itself must not look like a browser or a call that goes on.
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
