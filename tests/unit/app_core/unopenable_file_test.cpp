// A settings file or a history that exists but cannot be opened, as a run under another user leaves it:
// kept whole beside, and said, never replaced by the defaults' first save. Root opens files of any mode,
// so as root the program's side runs in a copy of this test program started as the user "nobody".
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app_core/app_state.h"
#include "app_core/config_save.h"
#include "app_core/history.h"
#include "base/atomic_file.h"
#include "platform/fake/fake_platform.h"
#include "program/shared_state.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tovren::app_core {
namespace {

constexpr const char* kSideDir = "TOVREN_TEST_UNOPENABLE_DIR";
constexpr uid_t kNobody = 65534;
const std::string kConfigText = R"({"serverUrl": "https://notes.example.org", "apiKey": "tvr_kept_key_0001"})";
const std::string kHistoryText =
    R"([{"id":"dct_1","text":"kept words","durationSeconds":1,"contextHint":"code","createdAt":"t"}])";

// What the program does with the folder: starts on it, says what it found, and saves a change of the
// settings and a dictation.
void program_side(const std::filesystem::path& dir) {
  auto state = program::app_state_new(dir, nullptr, platform::make_fake_platform()->platform);
  const auto banner = state->runtime_state.copy().status_banner;
  std::ofstream(dir / "told.txt") << (banner ? banner->message : std::string());
  state->config.with([](DesktopConfig& c) { c.dictation_language = "de"; });
  save_config_ignoring_failure(*state);
  save_dictation_history(dir, {DictationHistoryEntry{"dct_9", "new words", 1.0, "code", std::nullopt, "t"}});
}

TEST(UnopenableFiles, AreKeptWholeAndTheUserIsTold) {
  if (const char* side = std::getenv(kSideDir)) {
    program_side(side);
    return;
  }
  test::TempDir tmp;
  const auto dir = tmp / "data";
  create_private_dirs(dir);
  atomic_write_file(dir / "config.json", "x", kConfigText);
  atomic_write_file(dir / "dictation_history.json", "x", kHistoryText);
  for (const char* name : {"config.json", "dictation_history.json"}) ::chmod((dir / name).c_str(), 0);

  if (::geteuid() == 0) {
    const auto setpriv = test::find_program("setpriv");
    if (!setpriv) GTEST_SKIP() << "running as root without setpriv: no way to run as an ordinary user";
    ::chmod(tmp.path().c_str(), 0755);
    for (const auto& p : {dir, dir / "config.json", dir / "dictation_history.json"})
      ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = std::string(kSideDir) + "='" + dir.string() + "' " + setpriv->string() +
                                " --reuid=65534 --regid=65534 --clear-groups '" + self +
                                "' --gtest_filter=UnopenableFiles.AreKeptWholeAndTheUserIsTold >/dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  } else {
    program_side(dir);
  }

  const std::string told = read_file(dir / "told.txt");
  EXPECT_NE(told.find("Your settings could not be read and were reset; the old file is kept as " +
                      (dir / "config.json.bad").string()),
            std::string::npos)
      << told;
  EXPECT_NE(told.find("Your dictation history could not be read and was reset; the old file is kept as " +
                      (dir / "dictation_history.json.bad").string()),
            std::string::npos)
      << told;
  for (const char* name : {"config.json.bad", "dictation_history.json.bad"}) ::chmod((dir / name).c_str(), 0600);
  EXPECT_EQ(read_file(dir / "config.json.bad"), kConfigText);
  EXPECT_EQ(read_file(dir / "dictation_history.json.bad"), kHistoryText);
  // The saves wrote new files in their place.
  EXPECT_NE(read_file(dir / "config.json").find("\"de\""), std::string::npos);
  EXPECT_NE(read_file(dir / "dictation_history.json").find("new words"), std::string::npos);
}

}  // namespace
}  // namespace tovren::app_core
