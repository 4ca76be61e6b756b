#pragma once
// The hotkey poller's logic: turning one key snapshot into the key-state word, and one tick of the
// poller (exactly one rule per tick) as a pure step over the remembered state of the previous tick.
#include <cstdint>
#include <string_view>

#include "app_core/config.h"
#include "dictation_flow/gesture.h"
#include "platform/input.h"

namespace tovren::dictation_flow {

inline constexpr std::uint32_t kHotkeyDownBit = 1u << 0;
inline constexpr std::uint32_t kEscapeDownBit = 1u << 8;
inline constexpr std::uint32_t kOtherKeyDownBit = 1u << 16;

// The key as the pill's hints name it: short enough to be read whole there ("Right Alt").
std::string_view hotkey_hint_name(app_core::HotkeyKind kind);

// The key-state word for this hotkey kind. Ordinary keys are only looked for while the hotkey is held,
// Esc is up, and the kind is not the Ctrl+Shift+Space chord (whose own keys would count otherwise).
std::uint32_t poll_hotkey(app_core::HotkeyKind kind, const platform::KeySnapshot& keys);

// What the poller remembers between ticks; everything starts as not down.
struct HotkeyPollMemory {
  bool hotkey_down = false;
  bool escape_down = false;
  bool other_down = false;
};

// One tick: the first rule that applies of Esc edge, other-key edge, press edge, release edge. The memory
// always takes this tick's values, so an edge consumed by an earlier rule is not seen again later.
// `ignore_other_keys` is set while the program's own synthetic keys may be down: then no other-key edge
// fires (the memory still follows the keys, so a key held through it does not fire afterwards either).
DictationAction hotkey_tick(HotkeyPollMemory& memory, GestureState& gesture, std::uint32_t word,
                            std::uint64_t now, bool ignore_other_keys = false);

}  // namespace tovren::dictation_flow
