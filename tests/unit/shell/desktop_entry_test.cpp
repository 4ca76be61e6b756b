/*
 * Checks the text of the desktop entry that registers the program for its URL scheme. The
 * program's path is first turned into a quoted Exec argument, which is then placed in the full
 * entry, and a path that cannot be written there yields no value at either step.
 */
#include "platform/desktop_entry.h"

#include <gtest/gtest.h>

namespace tovren::platform {
namespace {

TEST(DesktopExecArgument, QuotesAndEscapesInBothLayers) {
  struct Case {
    std::string path;
    std::string want;
  };
  // Quoting puts a backslash before a quote, dollar, backtick or backslash, and the string layer
  // then doubles it: /opt/a"b gets two backslashes before its quote. The tab becomes a single \t
  // because it is escaped in the string layer alone. A percent sign is doubled, as it would
  // otherwise start a field code.
  const Case cases[] = {
      {"/usr/bin/tovren-desktop", R"("/usr/bin/tovren-desktop")"},
      {"/opt/My Apps/tovren", R"("/opt/My Apps/tovren")"},
      {"/opt/a\"b", R"("/opt/a\\"b")"},
      {"/opt/$HOME/`x`", R"("/opt/\\$HOME/\\`x\\`")"},
      // A literal backslash: escaped for the quoting, then again for the string value.
      {"/opt/a\\b", R"("/opt/a\\\\b")"},
      {"/opt/100%/x", R"("/opt/100%%/x")"},
      {"/opt/tab\there", R"("/opt/tab\there")"},
      {"/opt/a'b;c&d|e", R"("/opt/a'b;c&d|e")"},
      {"/opt/Ünïcødé", R"("/opt/Ünïcødé")"},
  };
  for (const auto& c : cases) {
    const auto got = desktop_exec_argument(c.path);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

TEST(DesktopExecArgument, RefusesWhatAnEntryCannotCarry) {
  // Control bytes, DEL and bytes that are not UTF-8 are refused as a whole, not stripped, since a
  // changed path would name another file.
  for (const std::string& bad : {std::string("/opt/\x01x"), std::string("/opt/\x7f"), std::string("/opt/\xff\xfe")}) {
    EXPECT_FALSE(desktop_exec_argument(bad)) << bad;
  }
  EXPECT_FALSE(desktop_entry_text("/opt/\x02"));
}

TEST(DesktopEntryText, DeclaresTheSchemeHandler) {
  const auto text = desktop_entry_text("/opt/My Apps/tovren");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text->find("\nType=Application\n"), std::string::npos);
  // %u is where the launcher puts the URL. It stands outside the quotes with a single percent
  // sign, unlike one in the path.
  EXPECT_NE(text->find("\nExec=\"/opt/My Apps/tovren\" %u\n"), std::string::npos);
  EXPECT_NE(text->find("\nMimeType=x-scheme-handler/tovren;\n"), std::string::npos);
  EXPECT_EQ(text->back(), '\n');
}

}  // namespace
}  // namespace tovren::platform
