#pragma once
// One sample of the call-detection signals, gathered from the platform's detection service once per
// monitor tick, and the filters that keep the program itself, other dictation tools and system audio
// processes out of every signal. Stateless: each call builds fresh lists.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/detection.h"

namespace tovren::meeting_flow {

// One process seen in the audio signals.
struct AudioProcess {
  std::string path;      // image path; consent key name for consent entries; "pid:{pid}" when unreadable
  std::string exe_name;  // file name of the image; derived name for consent entries; "pid_{pid}" when unreadable
  std::uint32_t pid = 0;  // 0 for consent entries
  bool capturing = false;
  bool playing = false;
  bool operator==(const AudioProcess&) const = default;
};

// One visible top-level window.
struct WindowTitle {
  std::string label;  // the last " - " piece of the title, trimmed
  std::string title;  // the whole title, trimmed
  bool operator==(const WindowTitle&) const = default;
};

struct DetectionInput {
  std::vector<std::string> process_names;
  std::vector<AudioProcess> audio_processes;
  std::vector<WindowTitle> window_titles;  // at most kMaxWindowTitles
  std::optional<std::string> foreground_label;
  std::optional<std::string> meeting_title;
  bool any_capture = false;
  bool operator==(const DetectionInput&) const = default;
};

inline constexpr std::size_t kMaxWindowTitles = 30;
// Titles are read into a buffer of this many units; longer titles are cut.
inline constexpr std::size_t kMaxTitleChars = 255;

struct VisibleTitles {
  std::optional<std::string> foreground_label;
  std::optional<std::string> meeting_title;
  std::vector<WindowTitle> window_titles;
};

// The whole sample. Never fails: a failed signal only leaves its list shorter or its field absent.
// `own_pid` is this process (its own streams are never listed).
DetectionInput collect_detection_input(platform::DetectionSignals& signals, std::uint32_t own_pid);
DetectionInput collect_detection_input(platform::DetectionSignals& signals);

// Stream owners merged per process in ascending pid, then the consent entries in use that no capturing
// entry already names.
std::vector<AudioProcess> list_audio_processes(platform::DetectionSignals& signals, std::uint32_t own_pid);

// The per-call cache entry for `pid`, created on first use with both flags false.
AudioProcess& process_info_for_pid(platform::DetectionSignals& signals, std::uint32_t pid,
                                   std::map<std::uint32_t, AudioProcess>& cache);

// The consent entry as an AudioProcess when the application uses the microphone now; none when the key
// is the program's own, a container key, or not in use.
std::optional<AudioProcess> consent_entry_in_use(const platform::MicConsentEntry& entry);
// The application name a consent key stands for.
std::string consent_app_name(std::string_view key_name);

VisibleTitles visible_window_titles(platform::DetectionSignals& signals);
// The same from already-read titles (foreground title, then every visible window's title).
VisibleTitles visible_window_titles_from(const std::optional<std::string>& foreground_title,
                                         const std::vector<std::string>& titles);

// The last " - " piece of a title, trimmed.
std::string title_label(std::string_view title);

bool is_meeting_window_title(std::string_view title);
bool is_ignored_process(std::string_view path, std::string_view exe_name);
// ASCII letters lower-cased, ASCII digits kept, every other character (each Unicode scalar) one "_".
std::string normalize_key_chars(std::string_view text);

// The host name of the web meeting service matched in window titles.
inline constexpr std::string_view kMeetWebHost = "meet.google.com";

}  // namespace tovren::meeting_flow
