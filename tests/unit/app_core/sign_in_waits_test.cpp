#include "app_core/sign_in_waits.h"

#include <gtest/gtest.h>

#include <functional>

namespace tovren::app_core {
namespace {

using namespace std::chrono_literals;

const std::string kOwn = "dn_" + std::string(32, 'a');
const std::string kOther = "dn_" + std::string(32, 'b');

// What answers the browser sign-in started at `t0` under generation 1, and what finds it over.
TEST(SignInWaitsBrowser, AnsweredOnceOnlyByItsOwnNonceWhileItsAccountAndLifetimeLast) {
  const SignInWaits::Time t0 = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::function<bool(SignInWaits&)> answer;
    bool answered;
    bool still_waiting;  // afterwards
  };
  const Case cases[] = {
      {"its nonce", [&](SignInWaits& w) { return w.answer_browser(kOwn, t0 + 899s, 1); }, true, false},
      {"its nonce, the lifetime over", [&](SignInWaits& w) { return w.answer_browser(kOwn, t0 + 900s, 1); }, false,
       false},
      {"its nonce, the account changed", [&](SignInWaits& w) { return w.answer_browser(kOwn, t0, 2); }, false, false},
      {"another nonce", [&](SignInWaits& w) { return w.answer_browser(kOther, t0, 1); }, false, true},
      {"a part of its nonce", [&](SignInWaits& w) { return w.answer_browser(kOwn.substr(0, 20), t0, 1); }, false, true},
      {"an empty nonce", [&](SignInWaits& w) { return w.answer_browser("", t0, 1); }, false, true},
      {"no nonce", [&](SignInWaits& w) { return w.answer_browser_without_nonce(t0 + 10s, 1); }, true, false},
      {"no nonce, the account changed", [&](SignInWaits& w) { return w.answer_browser_without_nonce(t0, 2); }, false,
       false},
      {"no nonce, the lifetime over", [&](SignInWaits& w) { return w.answer_browser_without_nonce(t0 + 900s, 1); },
       false, false},
      {"its nonce after a newer start",
       [&](SignInWaits& w) {
         w.start_browser(kOther, t0 + 1s, 1);
         return w.answer_browser(kOwn, t0 + 2s, 1);
       },
       false, true},
  };
  for (const Case& c : cases) {
    SignInWaits w;
    w.start_browser(kOwn, t0, 1);
    EXPECT_EQ(c.answer(w), c.answered) << c.name;
    EXPECT_EQ(w.browser_waiting(t0 + 3s, 1), c.still_waiting) << c.name;
    // Used up or over: its own nonce answers nothing any more.
    if (c.answered || !c.still_waiting) {
      EXPECT_FALSE(w.answer_browser(kOwn, t0 + 3s, 1)) << c.name;
    }
  }
  // Nothing started: nothing to answer.
  SignInWaits none;
  EXPECT_FALSE(none.answer_browser(kOwn, t0, 0));
  EXPECT_FALSE(none.answer_browser_without_nonce(t0, 0));
}

TEST(SignInWaitsQuestion, HeldOnlyForTheNewestLinkAndEndsWithItsAccount) {
  SignInWaits w;
  auto link = [](std::uint64_t id) { return PendingSignInLink{id, "tok_" + std::to_string(id), {}, "b@example.com", "x"}; };
  bool dropped = true;
  const std::uint64_t first = w.link_arrived(&dropped);
  EXPECT_FALSE(dropped);
  const std::uint64_t second = w.link_arrived();
  EXPECT_GT(second, first);
  // The older link's check comes back late: not held. The newer one's is, under the generation it came in.
  EXPECT_FALSE(w.hold_question(link(first), 5, 5));
  EXPECT_FALSE(w.hold_question(link(second), 4, 5));
  EXPECT_EQ(w.question(5), nullptr);
  ASSERT_TRUE(w.hold_question(link(second), 5, 5));
  ASSERT_NE(w.question(5), nullptr);
  EXPECT_EQ(w.question(5)->token, "tok_" + std::to_string(second));
  // An answer for another link takes nothing.
  EXPECT_FALSE(w.take_question(first, 5));
  EXPECT_NE(w.question(5), nullptr);

  // The account changes: the question is over, shown nowhere and answered by nothing.
  EXPECT_EQ(w.question(6), nullptr);
  EXPECT_FALSE(w.take_question(second, 6));
  EXPECT_FALSE(w.take_question(second, 5));

  // Held again, answered once; a newer link drops a held question.
  const std::uint64_t third = w.link_arrived();
  ASSERT_TRUE(w.hold_question(link(third), 6, 6));
  ASSERT_TRUE(w.take_question(third, 6));
  EXPECT_FALSE(w.take_question(third, 6));
  const std::uint64_t fourth = w.link_arrived();
  ASSERT_TRUE(w.hold_question(link(fourth), 6, 6));
  w.link_arrived(&dropped);
  EXPECT_TRUE(dropped);
  EXPECT_EQ(w.question(6), nullptr);
}

}  // namespace
}  // namespace tovren::app_core
