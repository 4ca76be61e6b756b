#pragma once
// Desktop services that keep no state of their own: the program's URL scheme, opening web pages in the
// user's browser, and the system's sound and microphone settings. None of them reports a failure: the
// caller learns nothing, and a failed registration only means that sign-in links do not reach the program.
// Any thread may call them.
#include <filesystem>
#include <optional>
#include <string_view>

namespace tovren::platform {

enum class SettingsPage { Sound, Microphone };

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;

  // Makes this executable the user's handler of "tovren://" links (repeated at every start, so a moved
  // executable is registered again).
  virtual void register_url_protocol() = 0;

  // Opens an http or https address with the user's default handler; anything else is refused.
  virtual void open_uri(std::string_view uri) = 0;

  // Opens the desktop's settings page when such a tool is installed, else does nothing.
  virtual void open_settings(SettingsPage page) = 0;

  // The user's download folder, where page downloads are saved; none where there is no such folder.
  virtual std::optional<std::filesystem::path> download_folder() { return std::nullopt; }
};

// "microphone" (exactly) is the microphone page; every other name is the sound page.
SettingsPage settings_page_for(std::string_view permission);
void open_settings_page(DesktopServices& services, std::string_view permission);
void open_microphone_settings(DesktopServices& services);
void open_accessibility_settings(DesktopServices& services);

// An absolute http or https address with a host, in printable ASCII without blanks: the only addresses
// handed to the desktop to open.
bool is_web_uri(std::string_view uri);

}  // namespace tovren::platform
