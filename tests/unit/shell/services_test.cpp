#include "platform/services.h"

#include <gtest/gtest.h>

#include "app_core/views.h"
#include "platform/download_name.h"
#include "platform/fake/services_fake.h"

namespace tovren::platform {
namespace {

TEST(PermissionStatus, ConstantOnThisPlatform) {
  const auto p = app_core::permission_status();
  EXPECT_EQ(p.microphone, "granted");
  EXPECT_EQ(p.system_audio, "ready");
  EXPECT_EQ(p.accessibility, "granted");
  EXPECT_EQ(p.platform, "linux");
}

TEST(SettingsPages, OnlyTheExactNameMicrophoneOpensTheMicrophonePage) {
  const std::pair<const char*, SettingsPage> cases[] = {
      {"microphone", SettingsPage::Microphone}, {"Microphone", SettingsPage::Sound},
      {"microphone ", SettingsPage::Sound},     {"accessibility", SettingsPage::Sound},
      {"system_audio", SettingsPage::Sound},    {"", SettingsPage::Sound},
  };
  for (const auto& [name, page] : cases) EXPECT_EQ(settings_page_for(name), page) << name;

  FakeDesktopServices fake;
  open_microphone_settings(fake);
  open_accessibility_settings(fake);
  open_settings_page(fake, "Microphone");
  EXPECT_EQ(fake.settings_pages(),
            (std::vector<SettingsPage>{SettingsPage::Microphone, SettingsPage::Sound, SettingsPage::Sound}));
}

TEST(WebUri, OnlyAbsoluteHttpAndHttpsWithAHost) {
  const std::pair<const char*, bool> cases[] = {
      {"https://cloud.tovren.app/sign-in?port=1234&nonce=dn_1", true},
      {"http://127.0.0.1:8080/x", true},
      {"HTTPS://Example.com", true},
      {"https://example.com/a%20b", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ms-settings:sound", false},
      {"tovren://auth?token=x", false},
      {"https:///nohost", false},
      {"https://exa mple.com", false},
      {"https://example.com/\nx", false},
      {"https://exämple.com", false},
      {"/relative/path", false},
      {"", false},
      {"-https://x", false},
  };
  for (const auto& [uri, ok] : cases) EXPECT_EQ(is_web_uri(uri), ok) << uri;

  FakeDesktopServices fake;
  fake.open_uri("https://example.com");
  fake.open_uri("file:///etc/passwd");
  EXPECT_EQ(fake.opened_uris(), std::vector<std::string>{"https://example.com"});
  EXPECT_EQ(fake.refused_uris(), std::vector<std::string>{"file:///etc/passwd"});
}

TEST(DownloadName, StaysAPlainVisibleFileName) {
  const std::pair<std::string, std::string> cases[] = {
      {"Team sync.docx", "Team sync.docx"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"a\\b\\c.txt", "c.txt"},
      {"..", "download"},
      {"", "download"},
      {"   ", "download"},
      {"re\nport\x01.pdf", "report.pdf"},
      {"notes.md/", "download"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(download_file_name(in), want) << in;
  const std::string long_name = std::string(300, 'a') + ".pdf";
  const auto cut = download_file_name(long_name);
  EXPECT_LE(cut.size(), 200u);
  EXPECT_TRUE(cut.ends_with(".pdf"));
}

TEST(DownloadName, TakenNamesAreNumberedBeforeTheExtension) {
  EXPECT_EQ(numbered_download_name("a.txt", 0), "a.txt");
  EXPECT_EQ(numbered_download_name("a.txt", 2), "a (2).txt");
  EXPECT_EQ(numbered_download_name("README", 1), "README (1)");
  EXPECT_EQ(numbered_download_name("notes.tar.gz", 1), "notes.tar (1).gz");
}

}  // namespace
}  // namespace tovren::platform
