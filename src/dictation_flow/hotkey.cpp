/*
 * Reduces a key snapshot to a word of bits, then compares it with the previous tick's bits so that
 * changes, not held keys, drive the gesture machine. A tap wait's expiry is not checked here and
 * needs its own call.
 */
#include "dictation_flow/hotkey.h"

namespace tovren::dictation_flow {

using app_core::HotkeyKind;
using platform::Key;

std::string_view hotkey_hint_name(HotkeyKind kind) {
  switch (kind) {
    case HotkeyKind::FnOrRightAlt:
      return "Right Alt";  // the key every keyboard has; F24 is bound as well
    case HotkeyKind::ChordSpace:
      return "Ctrl+Shift+Space";
    case HotkeyKind::MouseSideButton:
      return "side button";
  }
  return "Right Alt";
}

std::uint32_t poll_hotkey(HotkeyKind kind, const platform::KeySnapshot& keys) {
  std::uint32_t word = 0;
  const bool escape = keys.down(Key::Escape);
  if (escape) word |= kEscapeDownBit;
  bool hotkey = false;
  switch (kind) {
    case HotkeyKind::FnOrRightAlt:
      hotkey = keys.down(Key::RightAlt) || keys.down(Key::F24);
      break;
    case HotkeyKind::ChordSpace:
      // Letting go of any one of the three keys counts as releasing the hotkey.
      hotkey = keys.down(Key::Control) && keys.down(Key::Shift) && keys.down(Key::Space);
      break;
    case HotkeyKind::MouseSideButton:
      hotkey = keys.down(Key::MouseBack) || keys.down(Key::MouseForward);
      break;
  }
  if (hotkey) word |= kHotkeyDownBit;
  if (escape || !hotkey || kind == HotkeyKind::ChordSpace) return word;
  if (keys.any_ordinary_down()) word |= kOtherKeyDownBit;
  return word;
}

DictationAction hotkey_tick(HotkeyPollMemory& memory, GestureState& gesture, std::uint32_t word,
                            std::uint64_t now, bool ignore_other_keys) {
  const bool hotkey = (word & kHotkeyDownBit) != 0;
  const bool escape = (word & kEscapeDownBit) != 0;
  const bool other = (word & kOtherKeyDownBit) != 0;

  DictationAction action = DictationAction::None;
  if (escape && !memory.escape_down) {
    action = gesture_escape(gesture);
  } else if (other && !memory.other_down && !ignore_other_keys) {
    action = gesture_other_key(gesture);
  } else if (hotkey && !memory.hotkey_down) {
    action = gesture_key_down(gesture, now);
  } else if (!hotkey && memory.hotkey_down) {
    action = gesture_key_up(gesture, now);
  }
  // Updated whichever rule fired: if Esc and the hotkey go down in one tick, Esc wins and holding
  // the hotkey on starts nothing until it is pressed afresh.
  memory.hotkey_down = hotkey;
  memory.escape_down = escape;
  memory.other_down = other;
  return action;
}

}  // namespace tovren::dictation_flow
