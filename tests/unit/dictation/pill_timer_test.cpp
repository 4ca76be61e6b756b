#include "dictation_flow/pill_timer.h"

#include <gtest/gtest.h>

#include <map>

namespace tovren::dictation_flow {
namespace {

using namespace std::chrono_literals;

// Timers on a virtual clock: advance() runs every timer that has come due, in order.
struct VirtualTimers {
  std::uint64_t now = 0;
  std::multimap<std::uint64_t, std::function<void()>> due;
  RunAfter run_after() {
    return [this](std::chrono::milliseconds d, std::function<void()> fn) {
      due.emplace(now + static_cast<std::uint64_t>(d.count()), std::move(fn));
    };
  }
  void advance_to(std::uint64_t t) {
    while (!due.empty() && due.begin()->first <= t) {
      auto node = due.extract(due.begin());
      now = node.key();
      node.mapped()();
    }
    now = t;
  }
};

struct PillTimerFixture : ::testing::Test {
  Guarded<app_core::RuntimeState> rs;
  VirtualTimers timers;
  int hidden_publishes = 0;
  void show(bool capturing) {
    rs.with([&](app_core::RuntimeState& s) {
      s.pill.visible = true;
      s.pill.capturing = capturing;
    });
  }
  void schedule(std::uint64_t ms) {
    schedule_pill_hide_with(rs, std::chrono::milliseconds(ms), timers.run_after(), [this] { ++hidden_publishes; });
  }
  bool visible() { return rs.copy().pill.visible; }
};

TEST_F(PillTimerFixture, HidesAfterTheDelayAndNotBefore) {
  show(false);
  schedule(1350);
  timers.advance_to(1349);
  EXPECT_TRUE(visible());
  timers.advance_to(1350);
  EXPECT_FALSE(visible());
  EXPECT_EQ(hidden_publishes, 1);
}

TEST_F(PillTimerFixture, ANewerMessageOutlivesAnOlderTimer) {
  show(false);
  schedule(1350);  // "Pasted" of dictation 1
  timers.advance_to(500);
  // A new capture starts: its start bumps the generation and shows "listening".
  rs.with([](app_core::RuntimeState& s) { ++s.pill_generation; });
  show(true);
  timers.advance_to(1350);
  EXPECT_TRUE(visible());
  // Even with the generation unchanged a capturing pill is never hidden.
  schedule(100);
  timers.advance_to(2000);
  EXPECT_TRUE(visible());
  EXPECT_EQ(hidden_publishes, 0);
}

TEST_F(PillTimerFixture, OnlyTheLatestOfSeveralTimersActs) {
  show(false);
  schedule(4200);  // sign-in prompt
  timers.advance_to(1000);
  schedule(3600);  // "Copied" replaces it, due at 4600
  timers.advance_to(4200);
  EXPECT_TRUE(visible());
  timers.advance_to(4600);
  EXPECT_FALSE(visible());
  EXPECT_EQ(hidden_publishes, 1);
}

}  // namespace
}  // namespace tovren::dictation_flow
