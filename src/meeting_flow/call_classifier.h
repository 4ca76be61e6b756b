#pragma once
// The call classifier: one detection sample in, at most one call out. Pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/views.h"
#include "meeting_flow/detection_input.h"

namespace tovren::meeting_flow {

using app_core::DetectedCall;

// Source signals of a detected call.
inline constexpr std::string_view kSignalProcessInput = "coreaudio_process_input";
inline constexpr std::string_view kSignalCallProcess = "confirmed_call_process";
inline constexpr std::string_view kSignalBrowserTitle = "browser_meeting_title";
inline constexpr std::string_view kSignalWindowAndAudio = "window_and_audio";

struct AppSignature {
  std::string id;
  std::string app_name;
  std::string provider_name;
  bool is_browser = false;
  bool is_messaging = false;
  bool operator==(const AppSignature&) const = default;
};

// Every call the sample shows, in the order they are judged: each capturing process (in list order) is a
// call of its own; only when none is, the screen-sharing helper and then a meeting window's title.
std::vector<DetectedCall> classify_calls(const DetectionInput& input, const std::vector<std::string>& excluded_apps);
// The first of them.
std::optional<DetectedCall> classify_call(const DetectionInput& input, const std::vector<std::string>& excluded_apps);
std::optional<DetectedCall> classify_call_unfiltered(const DetectionInput& input);

// The key of the web call a browser window's title names ("google_meet", "zoom" ...), if any.
std::optional<std::string> web_call_key_of_title(std::string_view title);

AppSignature signature_for_process(std::string_view path, std::string_view exe_name);
bool is_browser_app_id(std::string_view key);
bool is_same_call_app(std::string_view a, std::string_view b);
bool is_excluded_call_app(const std::vector<std::string>& excluded_apps, const AppSignature& sig,
                          std::string_view provider_name);

}  // namespace tovren::meeting_flow
