/*
 * Checks two stateless rules of the meeting monitor: after how many quiet ticks a limit is
 * reached, and which running process counts as the screen-sharing helper.
 */
#include <gtest/gtest.h>

#include "meeting_flow/meeting_monitor.h"

namespace tovren::meeting_flow {
namespace {

TEST(MonitorRules, QuietLimitIsShortOnlyForASilentVoiceNote) {
  struct Case {
    bool voice_note, playing, activity_seen;
    std::uint32_t limit;
  };
  // One flag is enough to lift the limit from 10 to 48: sound, earlier activity or no voice note.
  const Case cases[] = {
      {true, false, false, 10}, {true, true, false, 48}, {true, false, true, 48}, {false, false, false, 48},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quiet_tick_limit(c.voice_note, c.playing, c.activity_seen), c.limit)
        << c.voice_note << c.playing << c.activity_seen;
}

TEST(MonitorRules, ScreenSharingHelperIsFoundByExactNameAsSpelled) {
  using platform::ProcessEntry;
  // Case and a trailing ".exe" do not matter. Two entries match here, and the first is returned
  // unchanged.
  EXPECT_EQ(find_screen_share_process({{1, "bash"}, {2, "CPTHOST.exe"}, {3, "cpthost"}}), "CPTHOST.exe");
  EXPECT_EQ(find_screen_share_process({{1, "zoomcpthost"}, {2, "cpthost-helper"}}), std::nullopt);
  EXPECT_EQ(find_screen_share_process({}), std::nullopt);
}

}  // namespace
}  // namespace tovren::meeting_flow
