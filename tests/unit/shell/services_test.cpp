/*
 * Checks the services the program asks of the desktop: settings pages, links to open and
 * downloaded files. The name, link and file name rules are plain functions tested with tables, and
 * a fake desktop records what would have been opened. The download tests work on real files in a
 * temporary folder. There a download is written under a hidden private name and then either
 * published under a free visible name or removed, and a later sweep clears what was left behind.
 */
#include "platform/services.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "app_core/views.h"
#include "platform/download_name.h"
#include "platform/fake/services_fake.h"
#include "support/temp_dir.h"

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
  // The name is compared as it stands, without trimming or folding case. Whatever else is asked
  // for, the empty name included, opens the Sound page, so there is no error case.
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
  // The fake keeps the pages in the order of the calls. The last one is Sound because "Microphone"
  // has a capital letter.
  EXPECT_EQ(fake.settings_pages(),
            (std::vector<SettingsPage>{SettingsPage::Microphone, SettingsPage::Sound, SettingsPage::Sound}));
}

TEST(WebUri, OnlyAbsoluteHttpAndHttpsWithAHost) {
  // The scheme may be in any letter case, but a host has to follow it. Spaces, line breaks and
  // letters outside ASCII are refused as they stand; a space written as %20 passes. With a leading
  // dash the text has no valid scheme, as a scheme starts with a letter.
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

  // The fake applies the same rule as is_web_uri: a refused address is listed apart and does not
  // show up among the opened ones.
  FakeDesktopServices fake;
  fake.open_uri("https://example.com");
  fake.open_uri("file:///etc/passwd");
  EXPECT_EQ(fake.opened_uris(), std::vector<std::string>{"https://example.com"});
  EXPECT_EQ(fake.refused_uris(), std::vector<std::string>{"file:///etc/passwd"});
}

TEST(DownloadName, StaysAPlainVisibleFileName) {
  // What follows the last slash or backslash is kept, then control characters and leading dots go,
  // so "../../.bashrc" ends as "bashrc" and is not hidden. If nothing usable remains, as after
  // "notes.md/", the name is "download".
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
  // 304 bytes have to shrink to at most 200. The cut is made in the stem, so the extension still
  // tells the file's type.
  const std::string long_name = std::string(300, 'a') + ".pdf";
  const auto cut = download_file_name(long_name);
  EXPECT_LE(cut.size(), 200u);
  EXPECT_TRUE(cut.ends_with(".pdf"));
}

TEST(DownloadName, TakenNamesAreNumberedBeforeTheExtension) {
  // Number 0 stands for the name itself. Other numbers go before the last dot, so "notes.tar.gz"
  // is split as "notes.tar" and ".gz"; without a dot the number goes at the end.
  EXPECT_EQ(numbered_download_name("a.txt", 0), "a.txt");
  EXPECT_EQ(numbered_download_name("a.txt", 2), "a (2).txt");
  EXPECT_EQ(numbered_download_name("README", 1), "README (1)");
  EXPECT_EQ(numbered_download_name("notes.tar.gz", 1), "notes.tar (1).gz");
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Sorted because a directory is listed in no fixed order. Hidden files are included, so a private
// file left behind would show up in a comparison.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// publish takes the number of bytes received and compares it with the private file before giving
// it a visible name. Names are tried in turn at that moment, not when the download is created, so
// files that appeared in between are kept.
TEST(DownloadFile, IsWrittenUnderAPrivateNameAndNeverReplacesOrRemovesTheUsersFiles) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "Downloads";  // made when missing
  auto write = [](const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; };

  // The name is taken after the download began: the finished file takes the next free one.
  DownloadFile a = DownloadFile::create(dir, "a.md");
  EXPECT_EQ(a.part().parent_path(), dir);
  // rfind with position 0 tests for a prefix: a dot, the wanted name and another dot, with a tag
  // after it.
  EXPECT_EQ(a.part().filename().string().rfind(".a.md.", 0), 0u) << a.part();
  write(dir / "a.md", "mine");
  write(dir / "a (1).md", "mine too");
  write(a.part(), "exported");
  // "exported" has the expected 8 bytes. "a.md" and "a (1).md" are taken by now, so number 2 is
  // the first free one.
  EXPECT_EQ(a.publish(8), "a (2).md");
  EXPECT_EQ(read_all(dir / "a (2).md"), "exported");
  EXPECT_EQ(read_all(dir / "a.md"), "mine");
  EXPECT_EQ(read_all(dir / "a (1).md"), "mine too");

  // Short of what the engine received: refused, and only the private file goes.
  DownloadFile b = DownloadFile::create(dir, "a.md");
  write(b.part(), "half");
  // "half" has 4 bytes where 8 were received, so nothing is published.
  EXPECT_THROW(b.publish(8), DownloadRefused);

  // A failed download: its file goes, the user's files stay.
  DownloadFile c = DownloadFile::create(dir, "a.md");
  write(c.part(), "partial");
  EXPECT_EQ(c.fail(7), "the file could not be written");
  // Neither refused download left anything: no hidden file remains and no further "a" was made.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a (1).md", "a (2).md", "a.md"}));

  // The engine makes the file anew under the private name: still the download's own.
  DownloadFile d = DownloadFile::create(dir, "b.txt");
  // The private file is replaced by a new one, so publish has to go by its name and not by the
  // file first created there.
  std::filesystem::remove(d.part());
  write(d.part(), "again");
  EXPECT_EQ(d.publish(5), "b.txt");
  EXPECT_EQ(read_all(dir / "b.txt"), "again");
}

// A start removes what cut-off downloads left: only the program's own private files, only regular ones, and
// only those a day old; the user's files, a fresh download's file and look-alikes stay.
TEST(DownloadFile, AStartRemovesOnlyItsOwnStalePrivateFiles) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "Downloads";
  // Made through create, so its name has the real tag form and the sweep has to recognise it. The
  // second download has the same form but stays fresh, which leaves age as the difference.
  DownloadFile cut_off = DownloadFile::create(dir, "transcript-tr_1.txt");
  std::ofstream(cut_off.part(), std::ios::binary) << std::string(4096, 'x');
  DownloadFile running = DownloadFile::create(dir, "transcript-tr_2.md");
  const std::string cut_name = cut_off.part().filename().string();
  const std::vector<std::string> kept = {
      ".transcript-tr_3.txt.0123456789AB.part",  // not the tag's form
      ".transcript-tr_3.txt.0123456789a.part",   // one digit short
      "transcript-tr_3.txt.0123456789ab.part",   // not hidden
      "..0123456789ab.part.txt",
      "..0123456789ab.part",  // no name
      "notes.txt",
  };
  for (const auto& name : kept) std::ofstream(dir / name) << "mine";
  // Both names have the right form. What keeps them is their type, a directory and a symbolic
  // link.
  std::filesystem::create_directory(dir / ".folder.0123456789ab.part");
  std::filesystem::create_symlink(dir / "notes.txt", dir / ".link.0123456789ab.part");
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(25);
  // The look-alikes are made old as well, so age cannot be what spares them. Setting a time
  // follows links, so the link to notes.txt leads to an old file too, though its own time is not
  // changed.
  for (const auto& name : kept) std::filesystem::last_write_time(dir / name, old);
  std::filesystem::last_write_time(dir / ".folder.0123456789ab.part", old);
  std::filesystem::last_write_time(cut_off.part(), old);

  EXPECT_EQ(sweep_stale_download_parts(dir), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / cut_name));
  EXPECT_TRUE(std::filesystem::exists(running.part()));  // a day has not passed
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".folder.0123456789ab.part"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / ".link.0123456789ab.part"));
  // A downloads folder that does not exist counts as nothing to remove and raises no error.
  EXPECT_EQ(sweep_stale_download_parts(tmp.path() / "missing"), 0u);
}

}  // namespace
}  // namespace tovren::platform
