/*
 * Exercises the small pieces that follow a dictation: hiding the pill after a delay, sending
 * replies out in order, joining a text to the one before it, and keeping audio on disk. The hide
 * tests run on a virtual clock, so a timer fires when a test advances the time and no test sleeps.
 * Every hide timer works on the same guarded state, where a generation count and the capturing
 * flag decide whether it still acts. The kept-dictation test uses real files in a temporary
 * folder, and there a load also tidies what it finds.
 */
#include "dictation_flow/pill_timer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "dictation_flow/delivery.h"
#include "support/temp_dir.h"

namespace tovren::dictation_flow {
namespace {

using namespace std::chrono_literals;

// Timers on a virtual clock: advance() runs every timer that has come due, in order.
struct VirtualTimers {
  std::uint64_t now = 0;
  // Keyed by due time; a multimap keeps timers with equal times in the order they were added.
  std::multimap<std::uint64_t, std::function<void()>> due;
  RunAfter run_after() {
    // The returned function holds a pointer to this object, so it must not outlive it.
    return [this](std::chrono::milliseconds d, std::function<void()> fn) {
      due.emplace(now + static_cast<std::uint64_t>(d.count()), std::move(fn));
    };
  }
  void advance_to(std::uint64_t t) {
    while (!due.empty() && due.begin()->first <= t) {
      // The entry leaves the map before its callback runs, and the clock stands at its due time,
      // so a callback may add a timer: one of 100 ms added at 1350 falls due at 1450 and still
      // runs within advance_to(2000).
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
  // Leaves the generation alone, so a test that wants to outdate a running timer by a new message
  // has to raise it itself.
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
  // One millisecond short of the due time: advance_to runs timers due at or before its argument,
  // so 1349 leaves this one waiting.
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
  // The timer set at 1350 falls due at 1450 and does run here; the capturing flag alone holds it
  // back.
  timers.advance_to(2000);
  EXPECT_TRUE(visible());
  EXPECT_EQ(hidden_publishes, 0);
}

TEST_F(PillTimerFixture, OnlyTheLatestOfSeveralTimersActs) {
  show(false);
  schedule(4200);  // sign-in prompt
  timers.advance_to(1000);
  // Nothing raises the generation by hand here, so scheduling itself has to outdate the timer due
  // at 4200. That one neither hides nor publishes, which the single publish at the end confirms.
  schedule(3600);  // "Copied" replaces it, due at 4600
  timers.advance_to(4200);
  EXPECT_TRUE(visible());
  timers.advance_to(4600);
  EXPECT_FALSE(visible());
  EXPECT_EQ(hidden_publishes, 1);
}

// Replies handed in out of order are delivered in the order the dictations were made; one that fails
// or is dropped still moves the line on.
TEST(DeliveryOrder, RepliesGoOutInTheOrderOfTheirPlaces) {
  DeliveryOrder order;
  const std::uint64_t a = order.enter(), b = order.enter(), c = order.enter();
  std::vector<std::string> out;
  // Finishing a place only hands in its delivery; c and b are held because a has not finished, so
  // all three still count as waiting.
  order.finish(c, [&] { out.push_back("C"); });
  order.finish(b, [&] { out.push_back("B"); });
  EXPECT_TRUE(out.empty()) << "a later reply went out before the first";
  EXPECT_EQ(order.waiting(), 3u);
  // The exception must stay inside finish(): b and c go out during this same call, and the test
  // carries on after it.
  order.finish(a, [&] { throw std::runtime_error("a failed delivery"); });
  EXPECT_EQ(out, (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(order.waiting(), 0u);

  // From several threads at once: still in order, each once.
  std::vector<std::uint64_t> places;
  for (int i = 0; i < 20; ++i) places.push_back(order.enter());
  std::vector<std::uint64_t> seen;
  std::mutex m;
  {
    // Leaving this scope joins every thread, so seen can be read below without the mutex. The last
    // place starts first, which makes early finishes likely to be held.
    std::vector<std::jthread> threads;
    for (int i = 19; i >= 0; --i)
      threads.emplace_back([&, i] {
        order.finish(places[i], [&, i] {
          std::lock_guard lock(m);
          seen.push_back(places[i]);
        });
      });
  }
  EXPECT_EQ(seen, places);
}

TEST(JoinAfter, ASpaceFollowsAFinishedSentenceInTheSameWindowWithinAMinute) {
  const auto t0 = std::chrono::steady_clock::now();
  const LastDelivery sentence{7, t0, true};
  struct Row {
    const char* name;
    std::optional<LastDelivery> last;
    std::uint64_t window;
    std::chrono::seconds later;
    std::string text;
    std::string expected;
  };
  // The minute includes its end: 60 s after the sentence still joins with a space, 61 s does not.
  const std::vector<Row> rows = {
      {"same window, sentence ended", sentence, 7, 5s, "Ship it on Monday.", " Ship it on Monday."},
      {"same window at 60 s", sentence, 7, 60s, "Ship it.", " Ship it."},
      {"after a minute", sentence, 7, 61s, "Ship it.", "Ship it."},
      {"another window", sentence, 8, 5s, "Ship it.", "Ship it."},
      {"first dictation", std::nullopt, 7, 5s, "Ship it.", "Ship it."},
      {"mid-sentence before", LastDelivery{7, t0, false}, 7, 5s, "and more", "and more"},
      {"starts with punctuation", sentence, 7, 5s, ", then", ", then"},
  };
  for (const auto& r : rows) EXPECT_EQ(join_after(r.last, r.window, t0 + r.later, r.text), r.expected) << r.name;
  // A closing quote or trailing spaces may follow the mark that ends the sentence, while the point
  // inside "3.5" does not count because words follow it.
  for (const char* ended : {"ready.", "Really?", "Stop!", "He said \"go.\"", "Wait\xE2\x80\xA6", "list:  "})
    EXPECT_TRUE(ends_sentence(ended)) << ended;
  for (const char* open : {"ready", "one, two", "", "3.5 kg of"}) EXPECT_FALSE(ends_sentence(open)) << open;
}

app_core::KeptDictation kept(std::string id, std::string at) {
  app_core::KeptDictation k;
  k.id = std::move(id);
  k.created_at = std::move(at);
  k.audio_seconds = 1.5;
  k.context_hint = "general";
  return k;
}

// The kept audio survives a restart, newest first, bounded; half-written or foreign files neither crash
// the load nor come back as dictations.
TEST(KeptDictations, WrittenLoadedForgottenAndBounded) {
  test::TempDir dir;
  const std::vector<std::uint8_t> wav(100, 7);
  // Ids end in 10 to 16 and their times run from 08:00 to 08:06, so 16 is the newest.
  for (int i = 0; i < 7; ++i) {
    auto k = kept("dct_00000000" + std::to_string(10 + i), "2026-12-18T08:0" + std::to_string(i) + ":00Z");
    if (i == 6) k.reason = "The server had a problem";
    write_kept_dictation(dir.path(), k, wav);
  }
  const auto folder = dir.path() / std::string(kKeptDictationFolder);
  std::ofstream(folder / "dct_0000000099.wav") << "audio whose entry was never written";
  std::ofstream(folder / "dct_0000000098.json") << "{not json";
  std::ofstream(folder / "notes.json") << "{}";
  // An entry whose audio is gone.
  write_kept_dictation(dir.path(), kept("dct_0000000097", "2026-12-18T09:00:00Z"), wav);
  std::filesystem::remove(folder / "dct_0000000097.wav");

  const auto loaded = load_kept_dictations(dir.path());
  // Seven whole entries were written and 16 down to 12 remain. Entry 97 has the latest time of all
  // but no audio, so it must not take one of the places.
  ASSERT_EQ(loaded.size(), kKeptDictationLimit);
  EXPECT_EQ(loaded.front().id, "dct_0000000016");
  EXPECT_EQ(loaded.front().reason, "The server had a problem");
  EXPECT_EQ(loaded.back().id, "dct_0000000012");
  EXPECT_FALSE(std::filesystem::exists(folder / "dct_0000000010.wav")) << "past the limit: removed";
  EXPECT_FALSE(std::filesystem::exists(folder / "dct_0000000099.wav"));
  EXPECT_FALSE(std::filesystem::exists(folder / "dct_0000000097.json"));
  EXPECT_TRUE(std::filesystem::exists(folder / "dct_0000000098.json")) << "an unreadable entry is left alone";
  EXPECT_EQ(read_kept_audio(dir.path(), "dct_0000000016"), wav);

  forget_kept_dictation(dir.path(), "dct_0000000016");
  EXPECT_EQ(read_kept_audio(dir.path(), "dct_0000000016"), std::nullopt);
  // One fewer, not refilled by entry 11: the earlier load deleted what lay past the limit instead
  // of merely leaving it out.
  EXPECT_EQ(load_kept_dictations(dir.path()).size(), kKeptDictationLimit - 1);
  // Ids name files only when they are ours.
  EXPECT_EQ(read_kept_audio(dir.path(), "../dictation_history"), std::nullopt);
  EXPECT_THROW(write_kept_dictation(dir.path(), kept("../x", "t"), wav), std::exception);
}

}  // namespace
}  // namespace tovren::dictation_flow
