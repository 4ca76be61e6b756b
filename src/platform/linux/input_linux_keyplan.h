#pragma once
// Choosing the key strokes that type a text, from the keyboard map and the keyboard state the strokes
// will meet. Pure: the X11 typing reads the map and the state, asks for a plan and sends it.
//
// A keysym is typed exactly when the key that carries it, in the group the keyboard is in and at the
// level the modifiers select, gives that keysym. Shift is the only modifier the plan may press itself;
// everything else the state holds (a Num Lock, a modifier the user holds down that could not be let go)
// is taken as it is. A keysym no key gives that way is bound to a spare key code, which keeps it until
// the code is needed for another keysym.
#include <cstdint>
#include <optional>
#include <vector>

namespace tovren::platform::keyplan {

inline constexpr unsigned kShiftMask = 1u << 0;

struct KeyType {
  struct Entry {
    unsigned mods = 0;  // the modifiers (within `mods_mask`) that select `level`
    int level = 0;
    bool operator==(const Entry&) const = default;
  };
  unsigned mods_mask = 0;  // modifiers this type looks at; the others do not change the level
  std::vector<Entry> entries;
  bool operator==(const KeyType&) const = default;
};

// What a key does in a group outside its own groups.
enum class GroupRange { Wrap, Clamp, Redirect };

struct KeyGroup {
  int type = 0;                       // index into Keymap::types
  std::vector<std::uint32_t> syms;    // keysym per level, 0 where none
  bool operator==(const KeyGroup&) const = default;
};

struct KeyEntry {
  std::uint8_t keycode = 0;
  std::vector<KeyGroup> groups;
  GroupRange range = GroupRange::Wrap;
  int redirect_group = 0;
  bool operator==(const KeyEntry&) const = default;
};

struct Keymap {
  std::vector<KeyType> types;
  std::vector<KeyEntry> keys;
  bool operator==(const Keymap&) const = default;
};

struct KeyState {
  int group = 0;       // the effective group
  unsigned mods = 0;   // the effective modifiers
};

struct Stroke {
  std::uint8_t keycode = 0;
  bool shift = false;  // press Shift around this key
};

struct Plan {
  std::vector<Stroke> strokes;  // one per keysym asked for, in order
  // Keysyms given spare key codes for this text: bind[i] goes on bind_codes[i]. Those keys give their
  // keysym in every group and at every level.
  std::vector<std::uint32_t> bind;
  std::vector<std::uint8_t> bind_codes;
};

// The level `key` gives in the keyboard state, or none when the key has no groups.
std::optional<int> key_level(const Keymap& map, const KeyEntry& key, const KeyState& state, int* group_out = nullptr);

// The keysym `key` gives in the state (0 when none).
std::uint32_t keysym_of(const Keymap& map, const KeyEntry& key, const KeyState& state);

// Strokes for `keysyms` in `state`. `shift` is the key code that sets Shift, when there is one.
// Keysyms no key gives are bound to `spare` codes, in their order; none when there are not enough of them.
// Keys in `avoid` (the user holds them down) are never struck: a stroke would let them go.
std::optional<Plan> plan_keys(const Keymap& map, const KeyState& state, const std::vector<std::uint32_t>& keysyms,
                              std::optional<std::uint8_t> shift, const std::vector<std::uint8_t>& spare,
                              const std::vector<std::uint8_t>& avoid = {});

}  // namespace tovren::platform::keyplan
