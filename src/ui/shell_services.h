#pragma once
// The shell's services as the rest of the program calls them: the permission snapshot, the settings pages
// by permission name, and which addresses may be handed to the desktop to open.
#include <string_view>

#include "app_core/views.h"
#include "platform/services.h"

namespace tovren::ui {

// Constant on this platform: nothing here asks the user for these permissions.
app_core::PermissionsStatus permission_status();

// "microphone" (exactly) is the microphone page; every other name is the sound page.
platform::SettingsPage settings_page_for(std::string_view permission);
void open_settings_page(platform::DesktopServices& services, std::string_view permission);
void open_microphone_settings(platform::DesktopServices& services);
void open_accessibility_settings(platform::DesktopServices& services);

// An absolute http or https address with a host, in printable ASCII without blanks.
bool is_web_uri(std::string_view uri);

}  // namespace tovren::ui
