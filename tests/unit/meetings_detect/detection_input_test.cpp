/*
 * Checks how raw platform signals become one DetectionInput. Audio streams and microphone consent
 * entries are merged into a process list, window titles are trimmed, filtered and searched for a
 * meeting, and collect_detection_input joins the results and sets the capture flag. The helpers
 * are tested alone first, then the collection on a FakeDetection whose script holds the signals. A
 * script has to be set before the call that reads it.
 */
#include "meeting_flow/detection_input.h"

#include <gtest/gtest.h>

#include "platform/fake/detection_fake.h"

namespace tovren::meeting_flow {
namespace {

using platform::AudioStreamOwner;
using platform::FakeDetection;
using platform::FakeDetectionScript;
using platform::MicConsentEntry;

// Path and name are judged separately, and a match in one is enough, so many rows leave the other
// empty or at "x". Names are compared without case and outer spaces. "Siri" has to match as a
// whole, or "sirikit" would be dropped with it. With both empty nothing matches and the process
// counts.
TEST(IgnoredProcess, KeepsTheProgramAssistantsAndSystemAudioOut) {
  struct Case {
    const char* path;
    const char* exe;
    bool ignored;
  };
  const Case cases[] = {
      {"com.tovren.desktop", "", true},
      {"/opt/tovren/tovren-desktop", "  Tovren-Desktop ", true},
      {"", "TovrenDesktop.exe", true},
      {"ai.fireflies.desktop", "x", true},
      {"", "Fireflies Helper", true},
      {"/Applications/Wispr Flow.app", "x", true},
      {"", "SuperWhisper", true},
      {"", "Siri", true},
      {"", "sirikit", false},
      {"C:\\Windows\\System32\\svchost.exe", "svchost.exe", true},
      {"", "audiodg.exe", true},
      {"/usr/libexec/coreaudiod", "", true},
      {"/usr/bin/paplay", "paplay", false},
      {"/opt/google/chrome/chrome", "chrome", false},
      {"/usr/bin/telegram-desktop", "telegram-desktop", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ignored_process(c.path, c.exe), c.ignored) << c.path << " | " << c.exe;
}

TEST(NormalizeKeyChars, LowersAsciiAndReplacesEveryOtherCharacter) {
  // A hex escape takes in all hex digits that follow it. The text after \xA4 starts with "m",
  // which is none; a letter from a to f there would become part of the escape.
  const std::pair<const char*, const char*> cases[] = {
      {"Acme Voice", "acme_voice"},
      {"A-1.b", "a_1_b"},
      {"caf\xC3\xA9", "caf_"},            // one non-ASCII character, one "_"
      {"\xF0\x9F\x8E\xA4mic", "_mic"},   // a four-byte character is one character
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_key_chars(in), out) << in;
}

// A product name alone is not enough: "Zoom" is false, "Zoom Workplace" and "Zoom Meeting" are
// true. The word "meeting" alone does not count either, as the text file shows.
TEST(MeetingWindowTitle, NamesMeetingsOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"Standup - meet.google.com - Chromium", true},
      {"Meet - abc-defg-hij", true},
      {"Weekly - Zoom Meeting", true},
      {"Zoom Workplace", true},
      {"Chat | Microsoft Teams", true},
      {"Riverside studio", true},
      {"Whereby room", true},
      {"Cisco Webex Meetings", true},
      {"Slack Huddle with Ann", true},
      {"meeting notes.txt - gedit", false},
      {"Zoom", false},
  };
  for (const auto& [title, yes] : cases) EXPECT_EQ(is_meeting_window_title(title), yes) << title;
}

TEST(AudioProcesses, OneEntryPerProcessInPidOrderWithoutOwnOrUnknownPids) {
  FakeDetection fake;
  FakeDetectionScript s;
  // Each pair is a pid and whether the stream captures; false means it plays. Pid 300 has one of
  // each and becomes a single entry with both flags, pid 200 captures twice and is listed once.
  // Pid 0 and the own pid 99 are left out.
  s.streams = {{300, false}, {200, true}, {300, true}, {0, true}, {99, true}, {200, true}, {150, false}};
  s.images = {{300, "/opt/google/chrome/chrome"}, {200, "/usr/bin/parec"}, {99, "/usr/bin/tovren-desktop"}};
  fake.set_script(s);

  const auto list = list_audio_processes(fake, 99);
  ASSERT_EQ(list.size(), 3u);
  // Pid 150 has no image, so path and name are made from the pid and the process is not lost.
  EXPECT_EQ(list[0], (AudioProcess{"pid:150", "pid_150", 150, false, true}));
  EXPECT_EQ(list[1], (AudioProcess{"/usr/bin/parec", "parec", 200, true, false}));
  EXPECT_EQ(list[2], (AudioProcess{"/opt/google/chrome/chrome", "chrome", 300, true, true}));
  // Each process is looked at once per sample.
  EXPECT_EQ(fake.calls().image_lookups, 3);
}

TEST(AudioProcesses, ConsentEntriesInUseAreAddedOnceUnlessAlreadyCapturing) {
  FakeDetection fake;
  FakeDetectionScript s;
  s.streams = {{10, true}};
  s.images = {{10, "/usr/bin/Telegram"}};
  // The numbers are start and stop. An entry is in use if start is set and not 0 while stop is 0.
  // Names are compared without case but with their extension, which is why "TELEGRAM" is dropped
  // and "telegram.exe" stays.
  s.consent = {
      {"C:#Program Files#Zoom#bin#Zoom.exe", 5, 0},          // in use: file name
      {"telegram.exe", 5, 0},                                  // differs from "Telegram": kept
      {"TELEGRAM", 5, 0},                                      // same name as the capturing session: dropped
      {"Microsoft.WindowsSoundRecorder_8wekyb3d8bbwe", 7, 0},  // packaged: name before "_"
      {"C:#Apps#Zoom.exe", 9, 0},                              // same derived name as an earlier consent entry
      {"C:#Apps#Idle.exe", 5, 6},                              // stopped
      {"C:#Apps#Never.exe", 0, 0},                             // never started
      {"C:#Apps#Odd.exe", std::nullopt, 0},                    // not an 8-byte value
      {"C:#Apps#TovrenDesktop.exe", 5, 0},                     // the program itself
      {"NonPackaged", 5, 0},                                   // the container key
  };
  fake.set_script(s);

  const auto list = list_audio_processes(fake, 1);
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p.exe_name);
  // Processes with a stream come first, then the consent entries in the order of the script.
  EXPECT_EQ(names, (std::vector<std::string>{"Telegram", "Zoom.exe", "telegram.exe", "Microsoft.WindowsSoundRecorder"}));
  // The path is the key as it stands, with its "#", and only the name is cut out. The pid is 0 as
  // the entry names no process, and playing is false as consent is about the microphone only.
  EXPECT_EQ(list[1], (AudioProcess{"C:#Program Files#Zoom#bin#Zoom.exe", "Zoom.exe", 0, true, false}));
}

TEST(WindowTitles, ForegroundLabelMeetingTitleAndListLimits) {
  struct Case {
    const char* name;
    std::optional<std::string> foreground;
    std::vector<std::string> titles;
    std::optional<std::string> label;
    std::optional<std::string> meeting;
  };
  // The foreground title wins if it names a meeting, then the first other window that does, then
  // the foreground again. "Doc - " is trimmed first, which destroys the separator, so the whole
  // "Doc -" is the label. An empty title gives no label, a blank one gives an empty label.
  const Case cases[] = {
      {"foreground names a meeting", "  Weekly sync - Zoom Meeting ", {"Other - meet.google.com"}, "Zoom Meeting",
       "Weekly sync - Zoom Meeting"},
      {"another window names one", "notes.txt - gedit", {"x", "Meet - abc", "Team - Microsoft Teams"}, "gedit",
       "Meet - abc"},
      {"none names one", "notes.txt - gedit", {"Terminal"}, "gedit", "notes.txt - gedit"},
      {"untitled foreground", "", {"Meet - abc"}, std::nullopt, "Meet - abc"},
      {"blank foreground", "   ", {"Terminal"}, "", std::nullopt},
      {"no foreground", std::nullopt, {}, std::nullopt, std::nullopt},
      {"trailing dash piece", "Doc - ", {}, "Doc -", "Doc -"},
  };
  for (const auto& c : cases) {
    const VisibleTitles v = visible_window_titles_from(c.foreground, c.titles);
    EXPECT_EQ(v.foreground_label, c.label) << c.name;
    EXPECT_EQ(v.meeting_title, c.meeting) << c.name;
  }

  // These three are dropped, two for the program's own name in any case and one as blank. They
  // must not use up places: of the 31 windows below, number 30 is the last one kept, not number
  // 27.
  std::vector<std::string> many = {"Tovren Desktop", "  ", "Settings - TOVREN DESKTOP"};
  for (int i = 1; i <= 31; ++i) many.push_back(" Window " + std::to_string(i) + " - App ");
  const VisibleTitles v = visible_window_titles_from(std::nullopt, many);
  ASSERT_EQ(v.window_titles.size(), kMaxWindowTitles);
  EXPECT_EQ(v.window_titles.front(), (WindowTitle{"App", "Window 1 - App"}));
  EXPECT_EQ(v.window_titles.back().title, "Window 30 - App");

  // Titles are read up to 255 characters.
  const std::string long_title(300, 'x');
  // The title names no meeting, but as the foreground title it is the fallback, so the cut can be
  // seen in meeting_title.
  EXPECT_EQ(visible_window_titles_from(long_title, {}).meeting_title->size(), kMaxTitleChars);
}

TEST(CollectDetectionInput, CaptureFlagIgnoresFilteredProcessesAndFailedSignalsLeaveGaps) {
  FakeDetection fake;
  FakeDetectionScript s;
  s.streams = {{7, true}};
  // An ignored process stays in audio_processes and only does not raise any_capture. The check of
  // the list size keeps the two apart.
  s.images = {{7, "/usr/lib/superwhisper/SuperWhisper"}};
  s.window_titles = {"Meet - abc"};
  s.foreground = platform::ForegroundWindowInfo{"Inbox - Mail", 5};
  fake.set_script(s);
  DetectionInput in = collect_detection_input(fake, 1);
  EXPECT_FALSE(in.any_capture);
  ASSERT_EQ(in.audio_processes.size(), 1u);
  EXPECT_TRUE(in.process_names.empty());
  EXPECT_EQ(in.foreground_label, "Mail");
  EXPECT_EQ(in.meeting_title, "Meet - abc");

  // The same pid and stream with another image: the flag depends on who captures.
  s.images = {{7, "/usr/bin/parec"}};
  fake.set_script(s);
  EXPECT_TRUE(collect_detection_input(fake, 1).any_capture);

  FakeDetection empty;
  // Without a script no signal has a value, and the result must equal a default input, not fail.
  EXPECT_EQ(collect_detection_input(empty, 1), DetectionInput{});
}

}  // namespace
}  // namespace tovren::meeting_flow
