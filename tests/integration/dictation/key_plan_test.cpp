// Choosing key strokes for a text against a keyboard map with two groups (a Latin layout with an AltGr
// level and a Cyrillic one) in a given keyboard state.
#include <gtest/gtest.h>

#include <string>

#include "platform/linux/input_linux_keyplan.h"

namespace tovren::platform::keyplan {
namespace {

constexpr unsigned kLock = 1u << 1;
constexpr unsigned kMod5 = 1u << 7;  // the level-three shift (AltGr)

// Keysyms as the X protocol numbers them.
constexpr std::uint32_t a = 'a', A = 'A', one = '1', bang = '!', space = ' ';
constexpr std::uint32_t ae = 0xe6, AE = 0xc6, e = 'e', E = 'E', euro = 0x20ac, cent = 0xa2;
constexpr std::uint32_t ef = 0x6c6, EF = 0x6e6, u = 0x6d5, U = 0x6f5;  // Cyrillic ef, u
constexpr std::uint32_t shift_l = 0xffe1;

// In a key, each group pairs an index into the types above with its keysyms in level order. Codes
// 200 and 201 have no groups, which leaves them free for binding. The last test reads keys[2], so
// the order of the keys matters.
Keymap two_group_map() {
  Keymap m;
  // Each type gives the modifiers it looks at, then the level each combination selects; a
  // combination not listed falls to level 0. So in type 2 Shift together with Caps Lock gives the
  // small letter again.
  m.types = {
      {0, {}},                                                      // 0 one level
      {kShiftMask, {{kShiftMask, 1}}},                              // 1 two levels
      {kShiftMask | kLock, {{kShiftMask, 1}, {kLock, 1}}},          // 2 alphabetic
      {kShiftMask | kMod5, {{kShiftMask, 1}, {kMod5, 2}, {kShiftMask | kMod5, 3}}},  // 3 four levels
  };
  m.keys = {
      {10, {{1, {one, bang}}, {1, {one, bang}}}},
      {26, {{3, {e, E, euro, cent}}, {2, {u, U}}}},
      {38, {{3, {a, A, ae, AE}}, {2, {ef, EF}}}},
      {50, {{0, {shift_l}}}},
      {65, {{0, {space}}}},  // one group: wraps into every group
      {200, {}},
      {201, {}},
  };
  return m;
}

// Every item ends in a space, so the expected strings do too. Keysyms print in decimal: a bound to
// code 200 reads "bind:97@200 ".
std::string describe(const Plan& p) {
  std::string out;
  for (const auto& s : p.strokes) out += std::to_string(s.keycode) + (s.shift ? "+shift " : " ");
  for (std::size_t i = 0; i < p.bind.size(); ++i)
    out += "bind:" + std::to_string(p.bind[i]) + "@" + std::to_string(p.bind_codes[i]) + " ";
  return out;
}

TEST(KeyPlan, StrokesFollowTheGroupAndTheModifiersInEffect) {
  struct Row {
    const char* what;
    KeyState state;
    std::vector<std::uint32_t> syms;
    std::string plan;
  };
  // The state is the group, then the modifier mask. In the second row a has no key in group 1, so
  // it takes spare code 200 once and both its strokes reuse it. In the last row group 2 wraps over
  // two groups to 0.
  const Row rows[] = {
      {"first group, nothing held", {0, 0}, {a, A, one, bang, space}, "38 38+shift 10 10+shift 65 "},
      {"second group: Latin letters bound, Cyrillic from the letter keys, space wraps",
       {1, 0}, {a, ef, U, space, a}, "200 38 26+shift 65 200 bind:97@200 "},
      {"AltGr held: its levels are used, the plain letter is bound", {0, kMod5}, {ae, a, euro, AE},
       "38 200 26 38+shift bind:97@200 "},
      {"Shift held: capitals without pressing, small letters bound", {0, kShiftMask}, {A, a, bang},
       "38 200 10 bind:97@200 "},
      {"Caps Lock in effect on an alphabetic key: Shift gives the small letter", {1, kLock}, {ef, EF},
       "38+shift 38 "},
      {"a group beyond the keyboard's wraps", {2, 0}, {a, e}, "38 26 "},
  };
  const Keymap map = two_group_map();
  for (const auto& row : rows) {
    const auto plan = plan_keys(map, row.state, row.syms, std::uint8_t{50}, {200, 201});
    ASSERT_TRUE(plan.has_value()) << row.what;
    EXPECT_EQ(describe(*plan), row.plan) << row.what;
  }
}

TEST(KeyPlan, TooFewSpareKeysGivesNoPlanAndNoShiftKeyMeansBinding) {
  const Keymap map = two_group_map();
  // Group 1 has no key for a, e or x, and two spare codes cannot hold three bindings.
  EXPECT_FALSE(plan_keys(map, {1, 0}, {a, e, one, 'x'}, std::uint8_t{50}, {200, 201}).has_value());
  // Without a Shift key A cannot be struck on key 38, so it is bound as 65, while a still uses
  // that key.
  const auto plan = plan_keys(map, {0, 0}, {A, a}, std::nullopt, {200, 201});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(describe(*plan), "200 38 bind:65@200 ");
  EXPECT_EQ(keysym_of(map, map.keys[2], {1, kShiftMask}), EF);
}

}  // namespace
}  // namespace tovren::platform::keyplan
