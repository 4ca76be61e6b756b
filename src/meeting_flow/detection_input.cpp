/*
 * Samples the platform's audio streams, microphone consent entries and window titles and folds
 * them into one DetectionInput. The process list is built first, because any_capture is read from
 * it, and the titles are added after. Streams are merged by pid before the consent entries are
 * looked at, so an entry can be matched against processes already known to capture. Each platform
 * query has its own try block, so one that throws leaves its own part empty and the rest of the
 * sample stands.
 */
#include "meeting_flow/detection_input.h"

#include <unistd.h>

#include <array>

#include "base/text.h"

namespace tovren::meeting_flow {

namespace {

std::string lower_trimmed(std::string_view s) { return text::ascii_lower(text::trim(s)); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The part after the last "/" or "\" (the whole text when it has neither).
std::string_view file_name_of(std::string_view path) {
  const auto pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

bool ascii_iequals(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

}  // namespace

// next_scalar moves `i` past a whole character, so a multi-byte letter yields one "_" and not one
// per byte: "Zoom.us é" becomes "zoom_us__".
std::string normalize_key_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = text::next_scalar(s, i);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

// "meet - " counts only at the start, so "Meet - abc" matches and "Let's meet - Monday" does not.
// The words below match anywhere in the title, whatever window it belongs to.
bool is_meeting_window_title(std::string_view title) {
  const std::string t = text::ascii_lower(title);
  if (contains(t, kMeetWebHost) || text::starts_with(t, "meet - ")) return true;
  static constexpr std::array<std::string_view, 8> kWords = {"google meet", "zoom meeting", "zoom workplace",
                                                             "microsoft teams", "riverside", "whereby",
                                                             "cisco webex", "huddle"};
  for (auto w : kWords)
    if (contains(t, w)) return true;
  return false;
}

bool is_ignored_process(std::string_view path_in, std::string_view exe_in) {
  const std::string path = lower_trimmed(path_in);
  const std::string exe = lower_trimmed(exe_in);
  if (path == "com.tovren.desktop") return true;
  if (exe == "tovren-desktop" || exe == "tovrendesktop" || exe == "tovrendesktop.exe") return true;
  if (path == "ai.fireflies.desktop") return true;
  if (contains(exe, "fireflies")) return true;
  if (contains(path, "wispr")) return true;
  if (contains(exe, "wispr flow") || contains(exe, "superwhisper")) return true;
  if (exe == "siri") return true;
  static constexpr std::array<std::string_view, 21> kSystem = {
      "com.apple.corespeech", "corespeechd",       "com.apple.siri",         "sirincservice",
      "assistantd",           "universalaccessd",  "accessibility-settings", "com.apple.controlcenter",
      "controlcenter",        "systemsoundserverd", "coreaudiod",            "audiomxd",
      "heard",                "speechrecognitioncore", "dictation",          "loginwindow",
      "windowserver",         "audiodg.exe",       "svchost.exe",            "runtimebroker.exe",
      "searchhost.exe"};
  // These are substring tests on the whole path as well as the name, so a directory can decide it:
  // "/opt/dictation/run" is ignored although its file is "run".
  for (auto name : kSystem) {
    if (!path.empty() && contains(path, name)) return true;
    if (!exe.empty() && contains(exe, name)) return true;
  }
  return false;
}

// The reference points into `cache`. std::map keeps it valid through later insertions, so the
// caller can set the stream flags directly on the cached entry.
AudioProcess& process_info_for_pid(platform::DetectionSignals& signals, std::uint32_t pid,
                                   std::map<std::uint32_t, AudioProcess>& cache) {
  auto it = cache.find(pid);
  if (it != cache.end()) return it->second;
  AudioProcess p;
  p.pid = pid;
  std::optional<std::string> image;
  try {
    image = signals.process_image_path(pid);
  } catch (...) {
    image.reset();
  }
  if (image && !image->empty()) {
    p.path = *image;
    p.exe_name = std::string(file_name_of(*image));
  } else {
    // The pid in both placeholders keeps two unreadable processes from sharing a name.
    p.path = "pid:" + std::to_string(pid);
    p.exe_name = "pid_" + std::to_string(pid);
  }
  return cache.emplace(pid, std::move(p)).first->second;
}

// Keeps what follows the last "#", then cuts at the first "_": "C:#Apps#Zoom.exe" gives "Zoom.exe"
// and "Vendor.App_abc123" gives "Vendor.App". A file name with its own underscore is cut there
// too.
std::string consent_app_name(std::string_view key_name) {
  std::string_view name = key_name;
  const auto hash = name.rfind('#');
  if (hash != std::string_view::npos) name = name.substr(hash + 1);
  const auto underscore = name.find('_');
  if (underscore != std::string_view::npos) name = name.substr(0, underscore);
  return std::string(name);
}

std::optional<AudioProcess> consent_entry_in_use(const platform::MicConsentEntry& entry) {
  if (contains(text::ascii_lower(entry.key_name), "tovren")) return std::nullopt;
  if (ascii_iequals(entry.key_name, "NonPackaged")) return std::nullopt;
  if (!entry.last_used_start || !entry.last_used_stop) return std::nullopt;
  // In use means started and not stopped: a nonzero start with a stop of 0. An entry lacking
  // either time was dropped above, so a missing stop is not taken for a running use.
  if (*entry.last_used_stop != 0 || *entry.last_used_start == 0) return std::nullopt;
  AudioProcess p;
  p.path = entry.key_name;
  p.exe_name = consent_app_name(entry.key_name);
  p.pid = 0;
  p.capturing = true;
  return p;
}

std::vector<AudioProcess> list_audio_processes(platform::DetectionSignals& signals, std::uint32_t own_pid) {
  std::map<std::uint32_t, AudioProcess> cache;
  std::vector<platform::AudioStreamOwner> streams;
  try {
    streams = signals.audio_streams();
  } catch (...) {
    streams.clear();
  }
  for (const auto& s : streams) {
    // Skipped before the lookup, so neither pid 0 nor this process gets a cache entry, and no
    // image path is asked for.
    if (s.pid == 0 || s.pid == own_pid) continue;
    AudioProcess& p = process_info_for_pid(signals, s.pid, cache);
    if (s.capture)
      p.capturing = true;
    else
      p.playing = true;
  }
  std::vector<AudioProcess> out;
  out.reserve(cache.size());
  // The entries are moved out, so `cache` must not be read after this loop.
  for (auto& [pid, p] : cache) out.push_back(std::move(p));

  std::vector<platform::MicConsentEntry> consent;
  try {
    consent = signals.microphone_consent();
  } catch (...) {
    consent.clear();
  }
  for (const auto& entry : consent) {
    auto p = consent_entry_in_use(entry);
    if (!p) continue;
    const std::string name = text::ascii_lower(p->exe_name);
    bool listed = false;
    for (const auto& q : out) {
      // Only a capturing process hides a consent entry. An application listed merely as playing
      // stays, and its consent entry is added beside it with pid 0. Entries added here are
      // searched as well, so two consent keys with the same name give one process.
      if (q.capturing && text::ascii_lower(q.exe_name) == name) {
        listed = true;
        break;
      }
    }
    if (!listed) out.push_back(std::move(*p));
  }
  return out;
}

// Trimming comes first, so a trailing separator loses its last space and no longer splits: "Notes
// - " gives "Notes -", while "Doc - Notes - Firefox" gives "Firefox".
std::string title_label(std::string_view title) {
  const std::string_view t = text::trim(title);
  const auto pos = t.rfind(" - ");
  const std::string_view last = pos == std::string_view::npos ? t : t.substr(pos + 3);
  return std::string(text::trim(last));
}

VisibleTitles visible_window_titles_from(const std::optional<std::string>& foreground_title,
                                         const std::vector<std::string>& titles) {
  VisibleTitles out;
  std::optional<std::string> fg;
  if (foreground_title && !foreground_title->empty()) {
    const std::string_view cut = text::cut_chars(*foreground_title, kMaxTitleChars);
    const std::string trimmed(text::trim(cut));
    // Set even when the title is only blanks: the label is then present but empty, while `fg`
    // stays absent.
    out.foreground_label = title_label(trimmed);
    if (!trimmed.empty()) fg = trimmed;
  }
  for (const auto& raw : titles) {
    const std::string title(text::trim(text::cut_chars(raw, kMaxTitleChars)));
    if (title.empty()) continue;
    if (contains(text::ascii_lower(title), "tovren desktop")) continue;
    // Blank titles and the program's own do not use up the limit. Titles past it are also not
    // considered for meeting_title below.
    if (out.window_titles.size() >= kMaxWindowTitles) break;
    out.window_titles.push_back(WindowTitle{title_label(title), title});
  }
  // The foreground title is the default and gives way only to a listed meeting window when it is
  // no meeting title itself. With no match it stays, so a present meeting_title does not prove a
  // meeting: callers must still test it.
  out.meeting_title = fg;
  if (!(fg && is_meeting_window_title(*fg))) {
    for (const auto& w : out.window_titles) {
      if (is_meeting_window_title(w.title)) {
        out.meeting_title = w.title;
        break;
      }
    }
  }
  return out;
}

VisibleTitles visible_window_titles(platform::DetectionSignals& signals) {
  std::optional<std::string> fg_title;
  std::vector<std::string> titles;
  try {
    if (auto fg = signals.foreground_window()) fg_title = fg->title;
  } catch (...) {
    fg_title.reset();
  }
  try {
    titles = signals.visible_window_titles();
  } catch (...) {
    titles.clear();
  }
  return visible_window_titles_from(fg_title, titles);
}

DetectionInput collect_detection_input(platform::DetectionSignals& signals, std::uint32_t own_pid) {
  DetectionInput in;
  in.audio_processes = list_audio_processes(signals, own_pid);
  for (const auto& p : in.audio_processes) {
    // The ignore filter affects only this flag; ignored processes remain in audio_processes.
    if (p.capturing && !is_ignored_process(p.path, p.exe_name)) {
      in.any_capture = true;
      break;
    }
  }
  VisibleTitles v = visible_window_titles(signals);
  in.foreground_label = std::move(v.foreground_label);
  in.meeting_title = std::move(v.meeting_title);
  in.window_titles = std::move(v.window_titles);
  return in;
}

DetectionInput collect_detection_input(platform::DetectionSignals& signals) {
  return collect_detection_input(signals, static_cast<std::uint32_t>(::getpid()));
}

}  // namespace tovren::meeting_flow
