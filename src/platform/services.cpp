/*
 * Maps permission names to settings pages and decides which addresses count as web addresses.
 */
#include "platform/services.h"

#include <boost/url/parse.hpp>

#include "base/text.h"

namespace tovren::platform {

SettingsPage settings_page_for(std::string_view permission) {
  return permission == "microphone" ? SettingsPage::Microphone : SettingsPage::Sound;
}

void open_settings_page(DesktopServices& services, std::string_view permission) {
  services.open_settings(settings_page_for(permission));
}

void open_microphone_settings(DesktopServices& services) { open_settings_page(services, "microphone"); }

// No page has this name, so the mapping falls through to the sound page.
void open_accessibility_settings(DesktopServices& services) {
  open_settings_page(services, "accessibility");
}

bool is_web_uri(std::string_view uri) {
  for (char c : uri) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
  }
  auto parsed = boost::urls::parse_absolute_uri(uri);
  if (!parsed) return false;
  const std::string scheme = text::ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return false;
  return parsed->has_authority() && !parsed->encoded_host().empty();
}

}  // namespace tovren::platform
