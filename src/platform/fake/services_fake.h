#pragma once
// Desktop services in memory: records what the program asked the desktop to do.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/services.h"

namespace tovren::platform {

class FakeDesktopServices : public DesktopServices {
 public:
  void register_url_protocol() override;
  void open_uri(std::string_view uri) override;
  void open_settings(SettingsPage page) override;

  int registrations();
  std::vector<std::string> opened_uris();    // accepted and opened
  std::vector<std::string> refused_uris();   // not http or https
  std::vector<SettingsPage> settings_pages();

  std::function<void(const std::string&)> on_open_uri;  // called for every opened address

 private:
  std::mutex mutex_;
  int registrations_ = 0;
  std::vector<std::string> opened_;
  std::vector<std::string> refused_;
  std::vector<SettingsPage> settings_;
};

}  // namespace tovren::platform
