/*
 * Records each desktop request under one mutex and returns copies, so lists can be read while
 * other threads add to them. URIs go by is_web_uri into an opened or a refused list, in call order
 * with duplicates kept.
 */
#include "platform/fake/services_fake.h"

#include "platform/services.h"

namespace tovren::platform {

void FakeDesktopServices::register_url_protocol() {
  std::lock_guard<std::mutex> g(mutex_);
  ++registrations_;
}

void FakeDesktopServices::open_uri(std::string_view uri) {
  const bool ok = platform::is_web_uri(uri);
  {
    std::lock_guard<std::mutex> g(mutex_);
    (ok ? opened_ : refused_).emplace_back(uri);
  }
  // Runs with the lock released: mutex_ is not recursive, so a callback that calls opened_uris()
  // would otherwise deadlock.
  if (ok && on_open_uri) on_open_uri(std::string(uri));
}

void FakeDesktopServices::open_settings(SettingsPage page) {
  std::lock_guard<std::mutex> g(mutex_);
  settings_.push_back(page);
}

int FakeDesktopServices::registrations() {
  std::lock_guard<std::mutex> g(mutex_);
  return registrations_;
}

std::vector<std::string> FakeDesktopServices::opened_uris() {
  std::lock_guard<std::mutex> g(mutex_);
  return opened_;
}

std::vector<std::string> FakeDesktopServices::refused_uris() {
  std::lock_guard<std::mutex> g(mutex_);
  return refused_;
}

std::vector<SettingsPage> FakeDesktopServices::settings_pages() {
  std::lock_guard<std::mutex> g(mutex_);
  return settings_;
}

}  // namespace tovren::platform
