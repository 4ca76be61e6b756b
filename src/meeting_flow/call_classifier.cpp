/*
 * Turns one sample of audio processes, process names and window titles into the calls it shows.
 * The capturing processes come first: signature_for_process recognises an app by path and
 * executable name, and for a browser a window title may name the web service. Only when that gives
 * no call are the screen-sharing helper and then the meeting title looked at, the title mostly
 * needing sound to back it. Exclusions are tested while a call is built, except for a Zoom title.
 * No state is kept between samples, so following a call over time is left to the caller.
 */
#include "meeting_flow/call_classifier.h"

#include <array>

#include "base/text.h"

namespace tovren::meeting_flow {

namespace {

bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Only ASCII letters are lowered, which is enough because the names searched for are lower-case
// ASCII. The needles in this file must stay lower case or they would not match.
std::string lower_trimmed(std::string_view s) { return text::ascii_lower(text::trim(s)); }

// The meeting client's host-style name and its reversed form.
constexpr std::string_view kZoomHost = "zoom.us";
constexpr std::string_view kZoomHostReversed = "us.zoom";

AppSignature sig(std::string id, std::string app, std::string provider, bool browser, bool messaging) {
  return AppSignature{std::move(id), std::move(app), std::move(provider), browser, messaging};
}

// Removes every trailing repetition of `suffix`.
void strip_trailing(std::string& s, std::string_view suffix) {
  while (!suffix.empty() && text::ends_with(s, suffix)) s.resize(s.size() - suffix.size());
}

// The executable name wins over the path, and its suffixes go in this order: "Foo Helper.exe"
// first loses ".exe", which exposes " Helper", leaving "Foo". The comparison is case-sensitive,
// since the name is shown to the user in its own spelling.
std::string unknown_display_name(std::string_view path, std::string_view exe) {
  const std::string_view trimmed = text::trim(exe);
  if (!trimmed.empty()) {
    std::string name(trimmed);
    strip_trailing(name, ".exe");
    strip_trailing(name, " Helper");
    strip_trailing(name, " (Renderer)");
    return name;
  }
  // With no executable name, the part after the last dot serves, so "com.acme.Recorder" gives
  // "Recorder". A path without a dot is used whole; an empty path or one that ends in a dot gets
  // the generic name.
  const auto dot = path.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < path.size()) return std::string(path.substr(dot + 1));
  if (dot == std::string_view::npos && !path.empty()) return std::string(path);
  return "Microphone App";
}

// Shortens the name for a title such as "Online Meeting (Chrome)". Browsers without a row here,
// such as Vivaldi, keep their app name.
std::string browser_short_name(const AppSignature& s) {
  if (s.id == "google_chrome") return "Chrome";
  if (s.id == "edge") return "Edge";
  if (s.id == "safari") return "Safari";
  if (s.id == "arc") return "Arc";
  if (s.id == "brave") return "Brave";
  if (s.id == "firefox") return "Firefox";
  return s.app_name;
}

// Expects a title already in lower case. "meet - " counts only at the start, because elsewhere it
// could be the tail of ordinary words.
bool names_web_meeting(std::string_view t) {
  return has(t, kMeetWebHost) || text::starts_with(t, "meet - ") || has(t, "google meet");
}

// The views point at string literals, so a row may outlive the title it was matched from. Keep
// literals here, or copy the text into strings.
struct TitleRow {
  std::string_view key;
  std::string_view provider;
  std::string_view title;
};

// The web call a browser title names, if any.
std::optional<TitleRow> browser_title_row(std::string_view t) {
  // The first matching row wins, so a title with both "google meet" and "slack" is a Meet call. A
  // new row must go above those whose words its titles may also contain.
  if (names_web_meeting(t)) return TitleRow{"google_meet", "Google Meet", "Google Meet Call"};
  if (has(t, "microsoft teams")) return TitleRow{"microsoft_teams", "Microsoft Teams", "Microsoft Teams Call"};
  if (has(t, "zoom meeting") || has(t, "zoom workplace")) return TitleRow{"zoom", "Zoom Meeting", "Zoom Meeting"};
  if (has(t, "huddle") || has(t, "slack")) return TitleRow{"slack_huddle", "Slack Huddle", "Slack Huddle"};
  if (has(t, "telegram")) return TitleRow{"telegram", "Telegram Web", "Telegram Recording"};
  if (has(t, "whatsapp")) return TitleRow{"whatsapp", "WhatsApp Web", "WhatsApp Recording"};
  if (has(t, "riverside")) return TitleRow{"riverside", "Riverside", "Riverside Recording"};
  if (has(t, "whereby")) return TitleRow{"whereby", "Whereby", "Whereby Meeting"};
  return std::nullopt;
}

DetectedCall call(std::string key, std::string provider, std::string app, std::string title, std::string_view signal,
                  bool voice_note) {
  return DetectedCall{std::move(key), std::move(provider), std::move(app), std::move(title), std::string(signal),
                      voice_note};
}

// Builds the call for one process that captures sound, or nothing when it is excluded. The titles
// belong to the whole sample and not to `p`, so two capturing browsers get the same web service
// and differ only in app_name.
std::optional<DetectedCall> capturing_process_call(const DetectionInput& input, const AudioProcess& p,
                                                   const std::vector<std::string>& excluded) {
  const AppSignature s = signature_for_process(p.path, p.exe_name);
  DetectedCall c;
  c.source_signal = std::string(kSignalProcessInput);
  c.app_name = s.app_name;
  if (s.is_browser) {
    // The meeting title is asked first, and the other window titles only until one of them gives a
    // row.
    std::optional<TitleRow> row;
    if (input.meeting_title) row = browser_title_row(text::ascii_lower(*input.meeting_title));
    for (std::size_t i = 0; !row && i < input.window_titles.size(); ++i)
      row = browser_title_row(text::ascii_lower(input.window_titles[i].title));
    if (row) {
      c.signature_key = std::string(row->key);
      c.provider_name = std::string(row->provider);
      c.suggested_title = std::string(row->title);
    } else {
      // The browser has the microphone but no title tells what for. The key is the generic one,
      // which is_same_call_app treats as equal to google_meet, so a title that shows up later does
      // not make it a different call.
      c.signature_key = "browser_meeting";
      c.provider_name = s.app_name;
      c.suggested_title = "Online Meeting (" + browser_short_name(s) + ")";
    }
  } else {
    c.signature_key = s.id;
    c.provider_name = s.provider_name;
    // Recording without playback looks like a voice message, while a call also plays the other
    // side. Unknown apps are marked as messaging by signature_for_process, so they become voice
    // note candidates here too.
    if (s.is_messaging && !p.playing) {
      c.suggested_title = s.provider_name + " Voice Note";
      c.is_voice_note_candidate = true;
    } else if (has(s.provider_name, "Meeting") || has(s.provider_name, "Call")) {
      // Avoids doubled words: "Zoom Meeting" and "FaceTime Call" stand as they are, while "Discord
      // Voice" becomes "Discord Voice Call" below.
      c.suggested_title = s.provider_name;
    } else {
      c.suggested_title = s.provider_name + " Call";
    }
  }
  // Tested last because the provider is only known after the title lookup. An entry "google meet"
  // thus drops a Meet call in Chrome but leaves other calls in Chrome alone.
  if (is_excluded_call_app(excluded, s, c.provider_name)) return std::nullopt;
  return c;
}

}  // namespace

// The tests run from top to bottom and the first match wins, so their order is part of the rule.
// `s` joins path and executable name for distinctive words; `n` is the executable alone. Short
// names are compared whole, since "arc" as a substring would also match "search".
AppSignature signature_for_process(std::string_view path, std::string_view exe) {
  const std::string p = lower_trimmed(path);
  const std::string n = lower_trimmed(exe);
  const std::string s = p + " " + n;
  if (has(s, "telegram")) return sig("telegram", "Telegram", "Telegram", false, true);
  if (has(s, "whatsapp")) return sig("whatsapp", "WhatsApp", "WhatsApp", false, true);
  if (has(s, kZoomHost) || has(s, kZoomHostReversed) || has(s, "cpthost") || n == "zoom" || n == "zoom.exe")
    return sig("zoom", "Zoom", "Zoom Meeting", false, false);
  // The Linux clients: the community one (teams-for-linux) and Microsoft's own (/usr/share/teams/teams).
  if (has(s, "microsoft.teams") || has(s, "msteams") || has(s, "ms-teams") || n == "teams.exe" ||
      has(s, "teams-for-linux") || n == "teams" || n == "teams-insiders")
    return sig("microsoft_teams", "Microsoft Teams", "Microsoft Teams", false, false);
  // The executable needs only to begin with the name, which also covers forms such as "slack.exe"
  // or "slack helper".
  if (has(s, "tinyspeck.slack") || text::starts_with(n, "slack"))
    return sig("slack_huddle", "Slack", "Slack Huddle", false, false);
  if (has(s, "hnc.discord") || text::starts_with(n, "discord"))
    return sig("discord_voice", "Discord", "Discord Voice", false, false);
  if (has(s, "facetime") || n == "avconferenced") return sig("facetime", "FaceTime", "FaceTime Call", false, false);
  if (has(s, "webex") || has(s, "ciscocollab") || has(s, "atmgr"))
    return sig("webex", "Cisco Webex", "Cisco Webex", false, false);
  // The bare name is compared whole so that "chromium" is not taken for Chrome and reaches its own
  // row further down.
  if (has(s, "google.chrome") || has(n, "google chrome") || n == "chrome.exe" || n == "chrome")
    return sig("google_chrome", "Google Chrome", "Google Chrome", true, false);
  // WebKit's own processes count as Safari, because the sound may be held by one of them and not
  // by the browser's main process.
  if (has(s, "com.apple.webkit") || has(s, "com.apple.safari") || n == "safari")
    return sig("safari", "Safari", "Safari", true, false);
  if (has(s, "thebrowser.browser") || n == "arc" || n == "arc.exe") return sig("arc", "Arc", "Arc Browser", true, false);
  if (has(s, "brave.browser") || has(n, "brave")) return sig("brave", "Brave", "Brave Browser", true, false);
  if (has(s, "microsoft.edgemac") || has(n, "msedge") || has(n, "microsoft edge"))
    return sig("edge", "Microsoft Edge", "Microsoft Edge", true, false);
  // "plugin-container" is a Firefox child process, which can hold the sound in place of the main
  // one.
  if (has(s, "org.mozilla") || has(n, "firefox") || has(n, "plugin-container"))
    return sig("firefox", "Firefox", "Firefox", true, false);
  // The browsers of a Linux desktop that the rows above do not already know by their Linux names.
  if (n == "chromium" || n == "chromium-browser") return sig("chromium", "Chromium", "Chromium", true, false);
  if (has(n, "vivaldi")) return sig("vivaldi", "Vivaldi", "Vivaldi", true, false);
  if (n == "opera") return sig("opera", "Opera", "Opera", true, false);
  // An app no row knows is named from its original spelling, not from the lower-cased copies. Its
  // id is derived from that name, so the same app gets the same id in the next sample.
  const std::string display = unknown_display_name(text::trim(path), exe);
  std::string id = normalize_key_chars(display);
  // The name can be left with nothing usable: an executable called just ".exe" is stripped to an
  // empty string. A fixed id keeps the key from being empty.
  if (id.empty()) id = "mic_app";
  return sig(std::move(id), display, display, false, true);
}

// Covers browsers, the generic browser keys and services known here only through a browser title.
// Zoom, Teams, Slack, Telegram and WhatsApp are left out since they also have apps of their own.
bool is_browser_app_id(std::string_view key) {
  // The size must match the number of entries. A larger one would add empty views at the end, and
  // an empty key would then count as a browser.
  static constexpr std::array<std::string_view, 14> kBrowserKeys = {
      "browser_meeting", "browser_call", "google_meet", "google_chrome", "safari",   "arc",     "brave",
      "edge",            "firefox",      "riverside",   "whereby",       "chromium", "vivaldi", "opera"};
  for (auto k : kBrowserKeys)
    if (k == key) return true;
  return false;
}

// Any two browser keys are the same, as the key changes with the visible title: "google_meet"
// equals "firefox". "zoom" and "google_chrome" differ, even when Zoom runs in Chrome.
bool is_same_call_app(std::string_view a, std::string_view b) {
  return a == b || (is_browser_app_id(a) && is_browser_app_id(b));
}

// An entry matches as part of the app name, the id or the provider, so a short one reaches far:
// "meet" excludes Google Meet and also "Zoom Meeting".
bool is_excluded_call_app(const std::vector<std::string>& excluded, const AppSignature& s,
                          std::string_view provider_name) {
  const std::string app = text::ascii_lower(s.app_name);
  const std::string provider = text::ascii_lower(provider_name);
  for (const auto& entry : excluded) {
    const std::string e = lower_trimmed(entry);
    // An empty string is found in any text, so without this a blank entry would exclude every app.
    if (e.empty()) continue;
    if (has(app, e) || has(s.id, e) || has(provider, e)) return true;
  }
  return false;
}

namespace {

// The call a meeting window's title names, when the rule for that title holds.
std::optional<DetectedCall> title_call(const DetectionInput& input, const std::vector<std::string>& excluded) {
  // A browser that plays sound supports a meeting title.
  bool browser_playing = false;
  // Playing is enough here, as a participant with a muted microphone still hears the others.
  for (const auto& p : input.audio_processes) {
    if (p.playing && !is_ignored_process(p.path, p.exe_name) && signature_for_process(p.path, p.exe_name).is_browser) {
      browser_playing = true;
      break;
    }
  }
  if (!input.meeting_title) return std::nullopt;
  const std::string t = text::ascii_lower(*input.meeting_title);
  const bool audio = browser_playing || input.any_capture;
  // A Meet title alone is a home page or an invitation as often as a call: it takes sound, as the other
  // titles do.
  if (names_web_meeting(t) && audio) {
    // The title does not tell which browser shows it, so Chrome's signature stands in for the
    // test. If an entry matches, the checks below still run on the same title.
    const AppSignature chrome = signature_for_process("", "chrome");
    if (!is_excluded_call_app(excluded, chrome, "Google Meet"))
      return call("google_meet", "Google Meet", input.foreground_label.value_or("Browser"), "Google Meet Call",
                  kSignalBrowserTitle, false);
  }
  // Deliberately not tested against the exclusions: a visible meeting window with sound is a call.
  if ((has(t, "zoom meeting") || has(t, "zoom workplace")) && audio)
    return call("zoom", "Zoom Meeting", "Zoom", "Zoom Meeting", kSignalWindowAndAudio, false);
  // Teams titles also appear on chat and calendar windows. "Calendar | Microsoft Teams" therefore
  // needs sound, while "Meeting | Microsoft Teams" is accepted in silence.
  if (has(t, "microsoft teams") && (audio || has(t, "meeting") || has(t, "call"))) {
    const AppSignature teams = signature_for_process("", "teams.exe");
    if (!is_excluded_call_app(excluded, teams, "Microsoft Teams"))
      return call("microsoft_teams", "Microsoft Teams", "Microsoft Teams", "Microsoft Teams Call", kSignalWindowAndAudio,
                  false);
  }
  return std::nullopt;
}

// An app often captures through several processes; the first one listed stays. Keys are compared
// exactly, not with is_same_call_app, so calls in Chrome and Firefox both remain and can be judged
// separately.
void add_unless_listed(std::vector<DetectedCall>& calls, DetectedCall c) {
  for (const auto& listed : calls)
    if (listed.signature_key == c.signature_key && listed.app_name == c.app_name) return;
  calls.push_back(std::move(c));
}

}  // namespace

std::vector<DetectedCall> classify_calls(const DetectionInput& input, const std::vector<std::string>& excluded) {
  std::vector<DetectedCall> calls;
  // Processes that capture sound, each one a call of its own.
  for (const auto& p : input.audio_processes) {
    // A process that only plays is no call at this point; it matters later, as support for a
    // title.
    if (!p.capturing || is_ignored_process(p.path, p.exe_name)) continue;
    if (auto c = capturing_process_call(input, p, excluded)) add_unless_listed(calls, std::move(*c));
  }
  // Excluded processes add nothing to the list, so a sample in which only those capture still goes
  // on to the helper and the title.
  if (!calls.empty()) return calls;
  // Nothing of ours captures: the meeting client's screen-sharing helper, then a meeting window's title.
  for (const auto& name : input.process_names) {
    const std::string n = text::ascii_lower(name);
    if (n == "cpthost" || n == "cpthost.exe" || has(n, "zoomcpthost")) {
      const AppSignature zoom = signature_for_process("", "zoom");
      if (!is_excluded_call_app(excluded, zoom, "Zoom Meeting"))
        calls.push_back(call("zoom", "Zoom Meeting", "Zoom", "Zoom Meeting", kSignalCallProcess, false));
      // One helper is enough. The search also ends when Zoom is excluded, since another helper
      // would give the same answer.
      break;
    }
  }
  // Runs even after the helper was found: a Zoom title then repeats the listed call and is
  // dropped, while a Meet title adds a second one behind it.
  if (auto c = title_call(input, excluded)) add_unless_listed(calls, std::move(*c));
  return calls;
}

std::optional<DetectedCall> classify_call(const DetectionInput& input, const std::vector<std::string>& excluded) {
  std::vector<DetectedCall> calls = classify_calls(input, excluded);
  if (calls.empty()) return std::nullopt;
  return std::move(calls.front());
}

// Uses the same rows as capturing_process_call, so a key found here can be compared with the key
// of a call classified earlier.
std::optional<std::string> web_call_key_of_title(std::string_view title) {
  if (auto row = browser_title_row(text::ascii_lower(title))) return std::string(row->key);
  return std::nullopt;
}

// Passing no exclusions lets call_still_present recognise a call that goes on although its app is
// on the list.
std::optional<DetectedCall> classify_call_unfiltered(const DetectionInput& input) { return classify_call(input, {}); }

}  // namespace tovren::meeting_flow
