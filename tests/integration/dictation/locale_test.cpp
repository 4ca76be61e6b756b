// A desktop whose language writes decimal commas: with the toolkit started under it, program texts keep
// their decimal points.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dictation_flow/dictation.h"
#include "platform/linux/shell_linux.h"
#include "platform/shell.h"
#include "support/temp_dir.h"

namespace tovren {
namespace {

// Missing tools skip on a developer machine but fail where the test services run (CI), so the test cannot
// go quiet there.
#define SKIP_OR_FAIL(why)                                                  \
  do {                                                                     \
    if (std::getenv("TOVREN_TEST_SERVICES")) FAIL() << (why);              \
    GTEST_SKIP() << (why);                                                 \
  } while (false)

std::string c_format(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The toolkit takes the desktop's language only when it starts, and only once in a process: the check runs
// in a fresh process of its own, so no test that started the toolkit earlier in this one can spoil it,
// and the language it sets does not reach the tests after it.
void check_numbers_after_the_toolkit_starts(const std::string& locales) {
  setenv("LOCPATH", locales.c_str(), 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  ASSERT_NE(setlocale(LC_ALL, ""), nullptr);
  ASSERT_EQ(c_format(1.5), "1,5") << "the generated locale does not write decimal commas";
  setlocale(LC_ALL, "C");  // the toolkit is the one to take the environment's locale

  auto shell = platform::make_linux_shell();
  shell->open_display();
  platform::WindowSettings settings;
  settings.title = "locale";
  settings.width = 100;
  settings.height = 40;
  settings.visible = false;
  shell->create_window(platform::WindowKind::Pill, settings);

  EXPECT_NE(std::string(setlocale(LC_MESSAGES, nullptr)).find("de_DE"), std::string::npos)
      << "the toolkit took the desktop's language";
  EXPECT_STREQ(setlocale(LC_NUMERIC, nullptr), "C");
  EXPECT_EQ(c_format(1.5), "1.5");
  EXPECT_EQ(dictation_flow::pasted_label(1.2), "Pasted (1.2s)");

  // The label does not lean on the numeric locale either.
  ASSERT_NE(setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  EXPECT_EQ(dictation_flow::pasted_label(2.34), "Pasted (2.3s)");
  EXPECT_EQ(dictation_flow::pasted_label(0.06), "Pasted (0.1s)");
  setlocale(LC_NUMERIC, "C");
}

TEST(GermanDesktop, NumbersKeepTheirPointAfterTheToolkitStarts) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) SKIP_OR_FAIL("no X display");
  test::TempDir locales;
  const std::string made = (locales / "de_DE.UTF-8").string();
  const std::string command = "localedef -i de_DE -f UTF-8 '" + made + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) SKIP_OR_FAIL("localedef could not make de_DE.UTF-8 (package locales)");
  // "threadsafe" runs the child as a new start of this test program that runs only this test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        check_numbers_after_the_toolkit_starts(locales.path().string());
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovren
