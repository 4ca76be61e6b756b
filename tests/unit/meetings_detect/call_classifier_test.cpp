/*
 * Checks how audio processes, process names and window titles are turned into detected calls. A
 * process is first mapped to an application signature; classify_calls then combines signatures,
 * titles and the exclusion list into a list of calls, and classify_call gives the first of them or
 * nothing. Capturing processes are the strongest evidence, while a screen-sharing helper or a
 * meeting title can speak when nothing captures. Inputs are built by small helpers or by hand, and
 * a hand-built input must set any_capture itself.
 */
#include "meeting_flow/call_classifier.h"

#include <gtest/gtest.h>

namespace tovren::meeting_flow {
namespace {

// The last two values are the capturing and playing flags. A messaging app needs both set to count
// as a call and not as a voice note.
AudioProcess capturing(std::string path, std::string exe, bool playing = false) {
  return AudioProcess{std::move(path), std::move(exe), 1, true, playing};
}
// Sound output without a microphone: it makes no call by itself, but it can back up a meeting
// title.
AudioProcess playing(std::string path, std::string exe) {
  return AudioProcess{std::move(path), std::move(exe), 2, false, true};
}

// Derives any_capture from the list so the two agree. An ignored process stays in the list but
// does not raise the flag, so it cannot support a title either.
DetectionInput with_processes(std::vector<AudioProcess> ps) {
  DetectionInput in;
  in.audio_processes = std::move(ps);
  for (const auto& p : in.audio_processes)
    if (p.capturing && !is_ignored_process(p.path, p.exe_name)) in.any_capture = true;
  return in;
}

TEST(SignatureForProcess, TableOfApplications) {
  struct Case {
    const char* path;
    const char* exe;
    AppSignature want;
  };
  // Either the path or the exe name is enough to recognise an application, as the rows with one of
  // them empty show. The first flag marks browsers; the second marks messengers and unrecognised
  // applications, whose recordings may be voice notes. For an unknown name, outer spaces, repeated
  // ".exe" endings, a "Helper" word and a bracketed suffix are dropped, so " Rec Helper.exe.exe "
  // becomes "Rec". The key is the lower-cased name with an underscore for each other character:
  // two Chinese characters of three bytes each give "__", not six underscores.
  const Case cases[] = {
      {"ru.keepcoder.Telegram", "Telegram", {"telegram", "Telegram", "Telegram", false, true}},
      {"/opt/WhatsApp/whatsapp", "whatsapp", {"whatsapp", "WhatsApp", "WhatsApp", false, true}},
      {"/opt/zoom/zoom", "zoom", {"zoom", "Zoom", "Zoom Meeting", false, false}},
      {"us.zoom.xos", "", {"zoom", "Zoom", "Zoom Meeting", false, false}},
      {"", "CptHost.exe", {"zoom", "Zoom", "Zoom Meeting", false, false}},
      {"C:\\x\\Teams.exe", "Teams.exe", {"microsoft_teams", "Microsoft Teams", "Microsoft Teams", false, false}},
      {"/usr/share/teams/ms-teams", "ms-teams", {"microsoft_teams", "Microsoft Teams", "Microsoft Teams", false, false}},
      {"/usr/bin/teams-for-linux", "teams-for-linux", {"microsoft_teams", "Microsoft Teams", "Microsoft Teams", false, false}},
      {"/opt/teams-for-linux/teams-for-linux", "teams-for-linux",
       {"microsoft_teams", "Microsoft Teams", "Microsoft Teams", false, false}},
      {"/usr/share/teams/teams", "teams", {"microsoft_teams", "Microsoft Teams", "Microsoft Teams", false, false}},
      {"/usr/lib/slack/slack", "slack", {"slack_huddle", "Slack", "Slack Huddle", false, false}},
      {"/usr/share/discord/Discord", "Discord", {"discord_voice", "Discord", "Discord Voice", false, false}},
      {"", "avconferenced", {"facetime", "FaceTime", "FaceTime Call", false, false}},
      {"/opt/webex/bin/CiscoCollabHost", "CiscoCollabHost", {"webex", "Cisco Webex", "Cisco Webex", false, false}},
      {"/opt/google/chrome/chrome", "chrome", {"google_chrome", "Google Chrome", "Google Chrome", true, false}},
      {"com.google.Chrome.helper", "Google Chrome Helper (Audio)",
       {"google_chrome", "Google Chrome", "Google Chrome", true, false}},
      {"", "Safari", {"safari", "Safari", "Safari", true, false}},
      {"", "Arc.exe", {"arc", "Arc", "Arc Browser", true, false}},
      {"/opt/brave.com/brave/brave", "brave", {"brave", "Brave", "Brave Browser", true, false}},
      {"/opt/microsoft/msedge/msedge", "msedge", {"edge", "Microsoft Edge", "Microsoft Edge", true, false}},
      {"/usr/lib/firefox-esr/firefox-esr", "firefox-esr", {"firefox", "Firefox", "Firefox", true, false}},
      {"/usr/lib/chromium/chromium", "chromium", {"chromium", "Chromium", "Chromium", true, false}},
      {"/usr/lib/chromium-browser/chromium-browser", "chromium-browser",
       {"chromium", "Chromium", "Chromium", true, false}},
      {"/opt/vivaldi/vivaldi-bin", "vivaldi-bin", {"vivaldi", "Vivaldi", "Vivaldi", true, false}},
      {"/usr/lib/x86_64-linux-gnu/opera/opera", "opera", {"opera", "Opera", "Opera", true, false}},
      // Unrecognised applications: display name from the exe name, else from the path.
      {"C:\\Apps\\Acme Voice.exe", "Acme Voice.exe", {"acme_voice", "Acme Voice", "Acme Voice", false, true}},
      {"", " Rec Helper.exe.exe ", {"rec", "Rec", "Rec", false, true}},
      {"", "Studio (Renderer)", {"studio", "Studio", "Studio", false, true}},
      {"com.example.Recorder", "", {"recorder", "Recorder", "Recorder", false, true}},
      {"com.example.", "", {"microphone_app", "Microphone App", "Microphone App", false, true}},
      {"", "", {"microphone_app", "Microphone App", "Microphone App", false, true}},
      {"", "\xE5\xBD\x95\xE9\x9F\xB3", {"__", "\xE5\xBD\x95\xE9\x9F\xB3", "\xE5\xBD\x95\xE9\x9F\xB3", false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(signature_for_process(c.path, c.exe), c.want) << c.path << " | " << c.exe;
}

TEST(CallKeys, BrowserKeysCountAsOneApplication) {
  // Keys of browsers and of services met in a browser form one group, so a call whose key changes
  // from browser_meeting to google_meet as the title changes still counts as the same application.
  EXPECT_TRUE(is_same_call_app("google_meet", "browser_meeting"));
  EXPECT_TRUE(is_same_call_app("whereby", "firefox"));
  EXPECT_TRUE(is_same_call_app("zoom", "zoom"));
  // Zoom is outside the browser group, so it matches only itself here.
  EXPECT_FALSE(is_same_call_app("zoom", "google_meet"));
  EXPECT_FALSE(is_browser_app_id("microsoft_teams"));
  EXPECT_TRUE(is_browser_app_id("browser_call"));
  for (const char* key : {"chromium", "vivaldi", "opera"}) EXPECT_TRUE(is_same_call_app(key, "google_meet")) << key;
}

TEST(ClassifyCall, ProcessesTitlesAndScreenSharing) {
  struct Case {
    const char* name;
    DetectionInput input;
    // Entries are compared without regard to case or outer spaces, and need not be the full name:
    // "teams" drops Microsoft Teams.
    std::vector<std::string> excluded;
    std::optional<DetectedCall> want;
  };
  std::vector<Case> cases;
  // Capturing without playing means nobody is being listened to, so the title ends in "Voice Note"
  // and the last flag is true. The next case differs only in playing and becomes "Telegram Call".
  cases.push_back({"messaging app recording alone is a voice note",
                   with_processes({capturing("ru.keepcoder.Telegram", "Telegram")}),
                   {},
                   DetectedCall{"telegram", "Telegram", "Telegram", "Telegram Voice Note", "coreaudio_process_input", true}});
  cases.push_back({"messaging app that also plays is a call",
                   with_processes({capturing("ru.keepcoder.Telegram", "Telegram", true)}),
                   {},
                   DetectedCall{"telegram", "Telegram", "Telegram", "Telegram Call", "coreaudio_process_input", false}});
  // No " Call" is added because "Zoom Meeting" already contains "Meeting"; compare "Slack Huddle
  // Call" further down.
  cases.push_back({"provider with Meeting in its name is the title",
                   with_processes({capturing("/opt/zoom/zoom", "zoom")}),
                   {},
                   DetectedCall{"zoom", "Zoom Meeting", "Zoom", "Zoom Meeting", "coreaudio_process_input", false}});
  // The suffix is added whatever the name ends in, hence the doubled "Voice" in the title.
  cases.push_back({"unknown application",
                   with_processes({capturing("C:\\Acme Voice.exe", "Acme Voice.exe")}),
                   {},
                   DetectedCall{"acme_voice", "Acme Voice", "Acme Voice", "Acme Voice Voice Note",
                                "coreaudio_process_input", true}});
  // With no title to name the service, the key falls back to browser_meeting, and the bracketed
  // name is the short "Chrome", not "Google Chrome".
  cases.push_back({"browser without a meeting title",
                   with_processes({capturing("/opt/google/chrome/chrome", "chrome")}),
                   {},
                   DetectedCall{"browser_meeting", "Google Chrome", "Google Chrome", "Online Meeting (Chrome)",
                                "coreaudio_process_input", false}});
  {
    DetectionInput in = with_processes({capturing("/usr/lib/firefox/firefox", "firefox")});
    in.meeting_title = "Inbox - Mail";
    // The front title names no meeting, so the other windows are searched. "Notes" is passed over
    // and "Meet - abc" is taken, although a Teams title follows it.
    in.window_titles = {{"x", "Notes"}, {"abc", "Meet - abc"}, {"Microsoft Teams", "Chat - Microsoft Teams"}};
    cases.push_back({"browser with a meeting among the window titles", in, {},
                     DetectedCall{"google_meet", "Google Meet", "Firefox", "Google Meet Call", "coreaudio_process_input",
                                  false}});
  }
  {
    DetectionInput in = with_processes({capturing("/usr/lib/chromium/chromium", "chromium")});
    in.meeting_title = "Meet - abc-defg-hij - Chromium";
    cases.push_back({"a Meet call in Chromium", in, {},
                     DetectedCall{"google_meet", "Google Meet", "Chromium", "Google Meet Call", "coreaudio_process_input",
                                  false}});
    // Each case holds its own copy of the input, so changing it here leaves the case added above
    // untouched. The same reuse appears in the blocks below.
    in.meeting_title = "New Tab - Chromium";
    cases.push_back({"Chromium without a meeting title", in, {},
                     DetectedCall{"browser_meeting", "Chromium", "Chromium", "Online Meeting (Chromium)",
                                  "coreaudio_process_input", false}});
  }
  {
    DetectionInput in = with_processes({capturing("/usr/bin/brave", "brave")});
    // A messenger open in a browser gives its own key with "Recording" in the title, and the voice
    // note flag stays false even though the browser only captures.
    in.window_titles = {{"WhatsApp", "(3) WhatsApp"}};
    cases.push_back({"browser with a web messenger title", in, {},
                     DetectedCall{"whatsapp", "WhatsApp Web", "Brave", "WhatsApp Recording", "coreaudio_process_input",
                                  false}});
  }
  cases.push_back({"ignored capturing process counts for nothing",
                   with_processes({capturing("/usr/bin/tovren-desktop", "tovren-desktop")}),
                   {},
                   std::nullopt});
  // An exclusion removes one candidate, not the whole detection, so Slack is still found after
  // Zoom is dropped.
  cases.push_back({"excluded process gives way to the next one",
                   with_processes({capturing("/opt/zoom/zoom", "zoom"), capturing("/usr/bin/slack", "slack")}),
                   {"  ZOOM "},
                   DetectedCall{"slack_huddle", "Slack Huddle", "Slack", "Slack Huddle Call", "coreaudio_process_input",
                                false}});
  {
    DetectionInput in;
    // The helper's process name is enough by itself, with no audio process, capture or title in
    // the input.
    in.process_names = {"CptHost"};
    cases.push_back({"screen-sharing helper", in, {},
                     DetectedCall{"zoom", "Zoom Meeting", "Zoom", "Zoom Meeting", "confirmed_call_process", false}});
    cases.push_back({"screen-sharing helper excluded", in, {"zoom"}, std::nullopt});
  }
  {
    // A Meet title alone (the home page, an invitation in a mail program) is no call; with sound it is.
    for (const char* title : {"Meet - abc-defg-hij", "Google Meet - Google Chrome",
                              "Invitation: Weekly @ Mon 10:00 (Google Meet) - Mozilla Thunderbird"}) {
      DetectionInput in;
      in.meeting_title = title;
      in.window_titles = {{"x", title}};
      in.foreground_label = "Google Chrome";
      cases.push_back({"meeting title without audio", in, {}, std::nullopt});
    }
    DetectionInput in;
    in.meeting_title = "Meet - abc-defg-hij";
    // The foreground label becomes the application name of the call. Once it is reset below, the
    // name falls back to "Browser".
    in.foreground_label = "abc-defg-hij";
    in.audio_processes = {playing("/opt/google/chrome/chrome", "chrome")};
    cases.push_back({"meeting title in front with a playing browser", in, {},
                     DetectedCall{"google_meet", "Google Meet", "abc-defg-hij", "Google Meet Call",
                                  "browser_meeting_title", false}});
    in.foreground_label.reset();
    cases.push_back({"meeting title without a foreground label", in, {},
                     DetectedCall{"google_meet", "Google Meet", "Browser", "Google Meet Call", "browser_meeting_title",
                                  false}});
    // With the label gone, only the playing process can match "chrome", so excluding the browser
    // also silences a meeting title that relies on its sound.
    cases.push_back({"meeting title excluded through the browser", in, {"chrome"}, std::nullopt});
    in.audio_processes.clear();
    // Set by hand with an empty process list: a capture that cannot be tied to a process still
    // supports the title.
    in.any_capture = true;  // some process captures
    cases.push_back({"meeting title with a capture", in, {},
                     DetectedCall{"google_meet", "Google Meet", "Browser", "Google Meet Call", "browser_meeting_title",
                                  false}});
  }
  {
    DetectionInput in;
    in.meeting_title = "Weekly - Zoom Meeting";
    cases.push_back({"zoom title without sound", in, {}, std::nullopt});
    in.audio_processes = {playing("/opt/google/chrome/chrome", "chrome")};
    // Shared by two cases, because the exclusion list has no effect on a Zoom title backed by
    // sound. Teams titles below do obey it.
    const DetectedCall zoom{"zoom", "Zoom Meeting", "Zoom", "Zoom Meeting", "window_and_audio", false};
    cases.push_back({"zoom title with a playing browser", in, {}, zoom});
    cases.push_back({"zoom title is not excluded", in, {"zoom"}, zoom});
    // The player is on the ignore list, so its sound does not count and the Zoom title is left
    // without support.
    in.audio_processes = {playing("/usr/bin/tovren-desktop", "tovren-desktop")};
    cases.push_back({"an ignored player is no sound", in, {}, std::nullopt});
  }
  {
    DetectionInput in;
    in.meeting_title = "Chat | Microsoft Teams";
    cases.push_back({"teams title alone", in, {}, std::nullopt});
    // The word "Meeting" in a Teams title is enough without any sound, whereas a chat title needs
    // a capture. Both give the same result, including the "window_and_audio" source.
    in.meeting_title = "Meeting in General | Microsoft Teams";
    const DetectedCall teams{"microsoft_teams", "Microsoft Teams", "Microsoft Teams", "Microsoft Teams Call",
                             "window_and_audio", false};
    cases.push_back({"teams meeting title", in, {}, teams});
    cases.push_back({"teams meeting title excluded", in, {"teams"}, std::nullopt});
    in.meeting_title = "Chat | Microsoft Teams";
    in.any_capture = true;
    cases.push_back({"teams title with a capture", in, {}, teams});
  }
  for (const auto& c : cases) EXPECT_EQ(classify_call(c.input, c.excluded), c.want) << c.name;
}

TEST(ClassifyCall, EveryCapturingProcessIsACallOfItsOwn) {
  // Joins key and application name, since two calls can share a key and differ only in the
  // application.
  auto keys = [](const std::vector<DetectedCall>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.signature_key + "/" + c.app_name);
    return out;
  };
  // Chrome is listed twice to show that repeats collapse into one entry. The title below gives
  // Chrome the key "zoom" too, yet it stays separate from the Zoom application because the
  // application names differ.
  DetectionInput two = with_processes({capturing("/opt/google/chrome/chrome", "chrome"), capturing("/opt/zoom/zoom", "zoom"),
                                       capturing("/opt/google/chrome/chrome", "chrome")});
  two.meeting_title = "Weekly - Zoom Meeting";
  // In list order, one entry per call; the title rule only speaks when nothing captures.
  EXPECT_EQ(keys(classify_calls(two, {})), (std::vector<std::string>{"zoom/Google Chrome", "zoom/Zoom"}));
  // Excluding the browser removes only its own entry; the Zoom application keeps its call despite
  // the shared key.
  EXPECT_EQ(keys(classify_calls(two, {"chrome"})), std::vector<std::string>{"zoom/Zoom"});
  EXPECT_EQ(classify_call(two, {}), classify_calls(two, {}).front());
  DetectionInput shared;
  shared.process_names = {"CptHost"};
  shared.meeting_title = "Meeting in General | Microsoft Teams";
  // The helper and the Teams title are separate pieces of evidence, so both are listed, the helper
  // first.
  EXPECT_EQ(keys(classify_calls(shared, {})), (std::vector<std::string>{"zoom/Zoom", "microsoft_teams/Microsoft Teams"}));
  EXPECT_TRUE(classify_calls(DetectionInput{}, {}).empty());
}

TEST(ClassifyCall, UnfilteredIgnoresExclusions) {
  // One input serves all three checks, so the differing results come from the exclusion list
  // alone.
  const DetectionInput in = with_processes({capturing("/opt/zoom/zoom", "zoom")});
  EXPECT_FALSE(classify_call(in, {"zoom"}));
  EXPECT_TRUE(classify_call_unfiltered(in));
  // Blank entries exclude nothing.
  EXPECT_TRUE(classify_call(in, {"", "   "}));
}

}  // namespace
}  // namespace tovren::meeting_flow
