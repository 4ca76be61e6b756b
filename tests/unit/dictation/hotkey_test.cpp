/*
 * Checks the path from held keys to dictation actions in its two stages. poll_hotkey turns a
 * snapshot of the keys into a word of bits, tested on its own with a table. hotkey_tick then takes
 * that word with the time, the memory of earlier polls and the gesture state, and gives one action
 * per poll, tested with scripted timelines. Those timelines run both stages together, so a bit
 * that poll_hotkey leaves out shows up as an action that does not happen. A last test covers the
 * mapping from key names to keys.
 */
#include "dictation_flow/hotkey.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace tovren::dictation_flow {
namespace {

using app_core::HotkeyKind;
using platform::Key;
using platform::KeySnapshot;
using A = DictationAction;

KeySnapshot keys(std::initializer_list<Key> down) {
  KeySnapshot s;
  for (Key k : down) s.set(k);
  return s;
}

// The other-key bit appears only while the hotkey is down, Esc is up and the kind is not
// ChordSpace. Right Alt with A gives H | O, but adding Esc gives H | E, and A alone gives 0.
TEST(PollHotkey, WordPerKindAndKeys) {
  struct Row {
    std::string name;
    HotkeyKind kind;
    KeySnapshot keys;
    // Compared whole, so an extra bit fails a row just as a missing one does.
    std::uint32_t word;
  };
  const std::uint32_t H = kHotkeyDownBit, E = kEscapeDownBit, O = kOtherKeyDownBit;
  const std::vector<Row> rows = {
      {"nothing", HotkeyKind::FnOrRightAlt, keys({}), 0},
      {"right alt", HotkeyKind::FnOrRightAlt, keys({Key::RightAlt}), H},
      {"f24 alone, never an other key", HotkeyKind::FnOrRightAlt, keys({Key::F24}), H},
      {"right alt and A", HotkeyKind::FnOrRightAlt, keys({Key::RightAlt, Key::A}), H | O},
      {"right alt and apostrophe", HotkeyKind::FnOrRightAlt, keys({Key::RightAlt, Key::Apostrophe}), H | O},
      {"space, modifiers are not other keys", HotkeyKind::FnOrRightAlt,
       keys({Key::RightAlt, Key::Space, Key::Shift, Key::Control}), H},
      {"other key without hotkey not scanned", HotkeyKind::FnOrRightAlt, keys({Key::A}), 0},
      {"esc held: no scan", HotkeyKind::FnOrRightAlt, keys({Key::RightAlt, Key::Escape, Key::A}), H | E},
      {"chord complete", HotkeyKind::ChordSpace, keys({Key::Control, Key::Shift, Key::Space}), H},
      {"chord and typing: no scan", HotkeyKind::ChordSpace, keys({Key::Control, Key::Shift, Key::Space, Key::A}), H},
      {"chord without shift", HotkeyKind::ChordSpace, keys({Key::Control, Key::Space}), 0},
      {"chord modifiers only", HotkeyKind::ChordSpace, keys({Key::Control, Key::Shift, Key::Escape}), E},
      {"side button 1", HotkeyKind::MouseSideButton, keys({Key::MouseBack}), H},
      {"side button 2 and Z", HotkeyKind::MouseSideButton, keys({Key::MouseForward, Key::Z}), H | O},
      {"right alt is not the mouse hotkey", HotkeyKind::MouseSideButton, keys({Key::RightAlt}), 0},
  };
  for (const auto& r : rows) EXPECT_EQ(poll_hotkey(r.kind, r.keys), r.word) << r.name;
}

// A scripted key timeline, one poll every 30 ms; each entry is the keys down at that tick and the action.
struct Tick {
  // The keys held at this poll, not the ones that changed. A key that stays down has to be
  // repeated in each entry, and leaving it out is its release.
  KeySnapshot keys;
  A action;
  // Handed to hotkey_tick, not to poll_hotkey, so the word still carries the other-key bit in such
  // a tick.
  bool ignore_other = false;
};

// Memory and gesture state live for the whole timeline, so the result of a tick depends on the
// ticks before it.
void run_timeline(const std::string& name, HotkeyKind kind, app_core::DictationTapMode mode,
                  const std::vector<Tick>& ticks, GesturePhase final_phase) {
  SCOPED_TRACE(name);
  GestureState g;
  g.tap_mode = mode;
  // New memory counts the hotkey as up, which is why a timeline whose first entry holds it starts
  // a capture right there.
  HotkeyPollMemory memory;
  std::uint64_t now = 10'000;
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    // Advances before the poll, so entry i is polled at 10'030 + 30 * i. The expected phases below
    // rely on this: the fourth entry falls at 10'120.
    now += 30;
    const auto word = poll_hotkey(kind, ticks[i].keys);
    EXPECT_EQ(hotkey_tick(memory, g, word, now, ticks[i].ignore_other), ticks[i].action) << "tick " << i;
  }
  EXPECT_EQ(g.phase, final_phase);
}

TEST(HotkeyTick, OneRulePerTickOnScriptedTimelines) {
  const auto alt = Key::RightAlt;
  const auto def = app_core::DictationTapMode::HoldOrSingleTapLatch;
  // Twelve polls with the key down put the press at 10'030 and the release at 10'390. That is a
  // hold of 360 ms, past the 320 ms needed to commit; ten polls would give 300 ms, which is a tap.
  std::vector<Tick> hold(12, Tick{keys({alt}), A::None});
  hold.front().action = A::StartSpeculativeCapture;
  hold.push_back({keys({}), A::CommitDictation});
  run_timeline("push to talk", HotkeyKind::FnOrRightAlt, def, hold, GestureIdle{});

  // Right Alt is still down in the third tick, but it was never let go, so it is not a new press
  // and no second capture starts.
  run_timeline("other key cancels a hold, the later release does nothing", HotkeyKind::FnOrRightAlt, def,
               {{keys({alt}), A::StartSpeculativeCapture},
                {keys({alt, Key::A}), A::CancelCapture},
                {keys({alt}), A::None},
                {keys({}), A::None}},
               GestureIdle{});

  // The second tick holds both a release after 30 ms, which alone would latch as a tap, and a new
  // Esc press. Esc wins, and the third tick must not bring the release back.
  run_timeline("release coinciding with an Esc edge is consumed", HotkeyKind::FnOrRightAlt, def,
               {{keys({alt}), A::StartSpeculativeCapture},
                {keys({Key::Escape}), A::CancelCapture},
                {keys({}), A::None}},
               GestureIdle{});

  // A is down in the third tick but cancels nothing, since poll_hotkey does not look for other
  // keys while Esc is held. The hotkey goes down at 10'060 and up at 10'120, so its 60 ms count as
  // a tap and latch.
  run_timeline("Esc while idle does nothing, Esc held lets hotkey edges through", HotkeyKind::FnOrRightAlt, def,
               {{keys({Key::Escape}), A::None},
                {keys({Key::Escape, alt}), A::StartSpeculativeCapture},
                {keys({Key::Escape, alt, Key::A}), A::None},
                {keys({Key::Escape}), A::LatchHandsFree}},
               GestureLatched{std::nullopt, 10'120});

  run_timeline("Esc cancels a hands-free capture", HotkeyKind::FnOrRightAlt, def,
               {{keys({alt}), A::StartSpeculativeCapture}, {keys({}), A::LatchHandsFree}, {keys({Key::Escape}),
                A::CancelCapture}},
               GestureIdle{});

  run_timeline("typing during the chord does not cancel", HotkeyKind::ChordSpace, def,
               {{keys({Key::Control, Key::Shift, Key::Space}), A::StartSpeculativeCapture},
                {keys({Key::Control, Key::Shift, Key::Space, Key::H}), A::None},
                {keys({Key::Control, Key::Shift, Key::Space, Key::I}), A::None}},
               GestureHolding{10'030});

  // The program's own typing (a previous dictation being delivered) is not the user's other key, and a
  // key still down when the typing ends does not fire late either.
  run_timeline("own synthetic keys never cancel", HotkeyKind::FnOrRightAlt, def,
               {{keys({alt}), A::StartSpeculativeCapture},
                {keys({alt, Key::H}), A::None, true},
                {keys({alt, Key::V}), A::None, true},
                {keys({alt, Key::V}), A::None},
                {keys({alt}), A::None},
                {keys({alt, Key::Q}), A::CancelCapture}},
               GestureIdle{});

  // A push to talk begun while the previous text is still being typed: held through the typing, it
  // records until the user lets go, however long the typing goes on.
  std::vector<Tick> through_typing = {{keys({Key::H}), A::None, true},
                                      {keys({alt, Key::E}), A::StartSpeculativeCapture, true}};
  // Twelve polls with some letter always down, so the other-key bit stays set throughout. With the
  // press at 10'060, the release below comes at 10'480, a hold of 420 ms that commits.
  for (int i = 0; i < 12; ++i) through_typing.push_back({keys({alt, i % 2 ? Key::L : Key::O}), A::None, true});
  through_typing.push_back({keys({alt}), A::None});
  through_typing.push_back({keys({}), A::CommitDictation});
  run_timeline("own synthetic keys never cancel a push to talk begun during the typing", HotkeyKind::FnOrRightAlt,
               def, through_typing, GestureIdle{});
}

}  // namespace
}  // namespace tovren::dictation_flow

namespace tovren::platform {
namespace {

// Names must match exactly: lower case, an underscore instead of a space, and no leading zero. Of
// the numbered function keys tried here, f1, f12 and f24 are known, while f0, f01 and f13 give no
// key.
TEST(KeyNames, TestHostNamesMapToOurKeys) {
  const std::vector<std::pair<std::string, std::optional<Key>>> rows = {
      {"right_alt", Key::RightAlt}, {"f24", Key::F24},   {"mouse4", Key::MouseBack}, {"mouse5", Key::MouseForward},
      {"esc", Key::Escape},         {"a", Key::A},       {"z", Key::Z},              {"0", Key::Digit0},
      {"f1", Key::F1},              {"f12", Key::F12},   {"f13", std::nullopt},      {"f0", std::nullopt},
      {"f01", std::nullopt},        {"A", std::nullopt}, {"", std::nullopt},         {"right alt", std::nullopt},
  };
  for (const auto& [name, key] : rows) EXPECT_EQ(key_from_name(name), key) << name;
}

}  // namespace
}  // namespace tovren::platform
