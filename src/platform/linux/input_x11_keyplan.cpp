// The key plan: which key strokes type a text in the keyboard state they will meet.
#include <algorithm>
#include <map>

#include "platform/linux/input_linux_keyplan.h"

namespace tovren::platform {

namespace keyplan {

namespace {

// The key must have at least one group, or the modulo below divides by zero; key_level checks this
// first.
int group_for_key(const KeyEntry& key, int group) {
  const int n = static_cast<int>(key.groups.size());
  if (group >= 0 && group < n) return group;
  switch (key.range) {
    case GroupRange::Clamp:
      return group < 0 ? 0 : n - 1;
    case GroupRange::Redirect:
      return key.redirect_group >= 0 && key.redirect_group < n ? key.redirect_group : 0;
    case GroupRange::Wrap:
      break;
  }
  // The added n keeps a negative group in range: with two groups, -1 gives (-1 + 2) % 2 = 1, and 3
  // also gives 1.
  return ((group % n) + n) % n;
}

}  // namespace

std::optional<int> key_level(const Keymap& map, const KeyEntry& key, const KeyState& state, int* group_out) {
  if (key.groups.empty()) return std::nullopt;
  const int g = group_for_key(key, state.group);
  if (group_out) *group_out = g;
  const int type = key.groups[static_cast<std::size_t>(g)].type;
  if (type < 0 || type >= static_cast<int>(map.types.size())) return 0;
  const KeyType& t = map.types[static_cast<std::size_t>(type)];
  // Modifiers the type ignores are masked off first, so a held Num Lock does not stop a Shift
  // entry from matching on a type that looks only at Shift.
  const unsigned mods = state.mods & t.mods_mask;
  for (const auto& e : t.entries)
    if (e.mods == mods) return e.level;
  // A modifier combination with no entry selects the base level.
  return 0;
}

std::uint32_t keysym_of(const Keymap& map, const KeyEntry& key, const KeyState& state) {
  int g = 0;
  const auto level = key_level(map, key, state, &g);
  if (!level) return 0;
  const auto& syms = key.groups[static_cast<std::size_t>(g)].syms;
  // A level past the end of the group's list gives no keysym, not a neighbouring one.
  return *level >= 0 && *level < static_cast<int>(syms.size()) ? syms[static_cast<std::size_t>(*level)] : 0;
}

std::optional<Plan> plan_keys(const Keymap& map, const KeyState& state, const std::vector<std::uint32_t>& keysyms,
                              std::optional<std::uint8_t> shift, const std::vector<std::uint8_t>& spare,
                              const std::vector<std::uint8_t>& avoid) {
  const auto avoided = [&](std::uint8_t kc) { return std::find(avoid.begin(), avoid.end(), kc) != avoid.end(); };
  KeyState shifted = state;
  shifted.mods |= kShiftMask;
  // With Shift already in the state, the plain search covers the shifted levels, so pressing it
  // again would add nothing.
  const bool can_shift = shift.has_value() && (state.mods & kShiftMask) == 0;
  Plan plan;
  // One stroke per distinct keysym, so a repeated character reuses its key and takes at most one
  // spare code.
  std::map<std::uint32_t, Stroke> chosen;
  for (std::uint32_t sym : keysyms) {
    auto it = chosen.find(sym);
    if (it == chosen.end()) {
      std::optional<Stroke> stroke;
      for (const auto& key : map.keys) {
        if (!avoided(key.keycode) && keysym_of(map, key, state) == sym) {
          stroke = Stroke{key.keycode, false};
          break;
        }
      }
      // Shift is tried only after every key has failed without it.
      if (!stroke && can_shift) {
        for (const auto& key : map.keys) {
          // The Shift key itself is skipped because it is already held around the stroke.
          if (key.keycode != *shift && !avoided(key.keycode) && keysym_of(map, key, shifted) == sym) {
            stroke = Stroke{key.keycode, true};
            break;
          }
        }
      }
      if (!stroke) {
        // The number of bindings so far is the index of the next spare. With two spares, a third
        // distinct unmapped keysym fails the whole plan, so no partial text is returned.
        if (plan.bind.size() >= spare.size()) return std::nullopt;
        stroke = Stroke{spare[plan.bind.size()], false};
        plan.bind.push_back(sym);
        plan.bind_codes.push_back(stroke->keycode);
      }
      it = chosen.emplace(sym, *stroke).first;
    }
    plan.strokes.push_back(it->second);
  }
  return plan;
}

}  // namespace keyplan

}  // namespace tovren::platform
