#pragma once
// The configuration record kept in "config.json" in the data folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/unreadable_file.h"
#include "base/json.h"

namespace tovren::platform {
class CredentialProtector;
}

namespace tovren::app_core {

enum class HotkeyKind { FnOrRightAlt = 0, ChordSpace = 1, MouseSideButton = 2 };
enum class DictationTapMode { HoldOrSingleTapLatch = 0, HoldAndDoubleTap = 1, HoldOnly = 2 };
enum class CallDetectionMode { AutoRecord = 0, AskPopup = 1, Off = 2 };

std::string_view to_string(HotkeyKind v);
std::string_view to_string(DictationTapMode v);
std::string_view to_string(CallDetectionMode v);
std::optional<HotkeyKind> parse_hotkey_kind(std::string_view s);
std::optional<DictationTapMode> parse_dictation_tap_mode(std::string_view s);
std::optional<CallDetectionMode> parse_call_detection_mode(std::string_view s);

inline constexpr std::string_view kDefaultServerUrl = "https://cloud.tovren.app";

std::string default_server_url();
std::string default_dictation_language();
std::string default_dictation_style();
std::string default_meeting_mode();

struct DesktopConfig {
  std::string server_url = default_server_url();
  std::optional<std::string> session_token;
  std::optional<std::string> api_key;
  std::optional<std::string> user_email;
  std::optional<std::string> user_name;
  std::optional<std::string> active_org_id;
  HotkeyKind hotkey = HotkeyKind::FnOrRightAlt;
  DictationTapMode dictation_tap_mode = DictationTapMode::HoldOrSingleTapLatch;
  std::string dictation_language = default_dictation_language();
  std::string dictation_style = default_dictation_style();
  bool save_dictations_to_vault = false;
  bool call_detection_enabled = true;
  CallDetectionMode call_detection_mode = CallDetectionMode::AutoRecord;
  bool auto_record_detected_calls = true;
  std::uint64_t detection_confirm_ms = 1500;
  std::vector<std::string> excluded_apps;
  std::optional<std::string> preferred_mic_device;
  std::string meeting_mode = default_meeting_mode();
  bool stereo_dual_bus_meetings = true;
  bool show_floating_recording_bar = true;
  bool auto_inject_text = true;
  bool pause_media_during_dictation = false;
  bool minimize_to_tray_on_close = true;

  // A stored credential that no key found so far opens (a locked or slow keyring, a key file moved aside),
  // kept exactly as the file held it: every save writes it back unchanged, so the sign-in is not lost, and
  // it is opened later once its key turns up. Cleared when the user signs in or out.
  std::optional<std::string> unread_session_token;
  std::optional<std::string> unread_api_key;

  // Not stored: which sign-in this copy was taken under (the shared state's account generation). Cloud
  // work keeps the copy it started with, so its requests and replies can tell they belong to an account
  // that has signed out, or to a server given up, since.
  std::uint64_t account_generation = 0;

  bool operator==(const DesktopConfig&) const = default;
};

DesktopConfig desktop_config_default();

// Never fails: any problem gives the defaults. Protected credentials are turned back through `protector`.
// A file that is there but cannot be read as a configuration is kept beside it, and `unreadable` (when
// given) says where; else it is left alone.
DesktopConfig load_config(const std::filesystem::path& data_dir, platform::CredentialProtector& protector,
                          std::optional<UnreadableFile>* unreadable = nullptr);
// Atomic replace of "config.json". Throws (see the error conventions in base/error.h). A credential that
// cannot be protected is written as null and the save goes on; `protect_failure`, when given, then gets why.
void save_config(const DesktopConfig& config, const std::filesystem::path& data_dir,
                 platform::CredentialProtector& protector, std::string* protect_failure = nullptr);
// Saves the configuration as `current` gives it at the moment this save's turn comes: saves run one at a
// time, and each takes its copy only then, so the file always ends with the latest change whatever order
// concurrent saves started in. The caller holds no configuration lock (`current` takes it for the copy).
// Waits for the disk and the credential store: never call it on a runtime worker. Throws as save_config.
void save_latest_config(const std::function<DesktopConfig()>& current, const std::filesystem::path& data_dir,
                        platform::CredentialProtector& protector, std::string* protect_failure = nullptr);

// Parsing and serialising without files, for tests and the settings route.
std::optional<DesktopConfig> parse_config_text(std::string_view text, platform::CredentialProtector& protector);
std::string serialize_config(const DesktopConfig& config, platform::CredentialProtector& protector,
                             std::string* protect_failure = nullptr);
// The configuration as the state snapshot shows it: the 21 members without the two credentials.
Json config_snapshot_json(const DesktopConfig& config);
// Appends the same as compact JSON text (what dump_compact gives for it), without building the document.
void append_config_snapshot(std::string& out, const DesktopConfig& config);

// True while a stored credential waits for its key.
bool config_has_unread_credentials(const DesktopConfig& config);
// Tries the keys found so far on the waiting credentials; true when one of them opened.
bool config_open_unread_credentials(DesktopConfig& config, platform::CredentialProtector& protector);
// A sign-in or sign-out replaces whatever was waiting.
void config_forget_unread_credentials(DesktopConfig& config);

std::optional<std::string_view> config_auth_token(const DesktopConfig& config);
bool config_has_auth(const DesktopConfig& config);
std::string config_api_base_url(const DesktopConfig& config);
// The server's origin as calls reach it: lower-case scheme and host, and the port (the scheme's default
// when none is written), "scheme://host:port". Empty when the address does not parse.
std::string config_server_origin(const DesktopConfig& config);
std::string_view config_meeting_mode(const DesktopConfig& config);
// The language a live session streams with: the stored dictation language trimmed, "auto" when blank.
std::string_view config_live_language(const DesktopConfig& config);
// The language a request for a finished recording names: the stored dictation language exactly as stored,
// or none when it is "auto" or blank (the cloud then detects it).
std::optional<std::string> chosen_language(std::string_view stored_language);
bool config_excludes_app(const DesktopConfig& config, std::string_view app_name);

}  // namespace tovren::app_core
