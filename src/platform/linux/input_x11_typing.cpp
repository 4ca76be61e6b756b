// Synthetic typing over XTest: one typing session at a time owns the keyboard, with its changes written to
// the keyboard record before they are made.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/atomic_file.h"
#include "base/text.h"
#include "platform/linux/input_linux_keyplan.h"
#include "platform/linux/input_x11_parts.h"

namespace tovren::platform::x11 {

namespace {

// The keysym that types `c`, 0 for a control character that has no key.
KeySym keysym_for_char(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return 0;
  return static_cast<KeySym>(gdk_unicode_to_keyval(static_cast<guint32>(c)));
}

// A keysym as the keysym a character maps to, so that a layout that spells a letter as a Unicode keysym
// and one that uses the legacy name match the same character. Keypad keys and keys without a character
// keep theirs.
std::uint32_t canonical_keysym(KeySym sym) {
  if (sym == NoSymbol) return 0;
  if (sym >= XK_KP_Space && sym <= XK_KP_9) return static_cast<std::uint32_t>(sym);
  const guint32 c = gdk_keyval_to_unicode(static_cast<guint>(sym));
  if (c < 0x20 || c == 0x7F) return static_cast<std::uint32_t>(sym);
  return static_cast<std::uint32_t>(gdk_unicode_to_keyval(c));
}

keyplan::Keymap keymap_from_xkb(XkbDescPtr xkb) {
  keyplan::Keymap m;
  for (int t = 0; t < xkb->map->num_types; ++t) {
    const XkbKeyTypeRec& type = xkb->map->types[t];
    keyplan::KeyType kt;
    kt.mods_mask = type.mods.mask;
    for (int i = 0; i < type.map_count; ++i)
      if (type.map[i].active) kt.entries.push_back({type.map[i].mods.mask, type.map[i].level});
    m.types.push_back(std::move(kt));
  }
  for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
    keyplan::KeyEntry e;
    e.keycode = static_cast<std::uint8_t>(kc);
    const unsigned char info = XkbKeyGroupInfo(xkb, kc);
    switch (XkbOutOfRangeGroupAction(info)) {
      case XkbClampIntoRange: e.range = keyplan::GroupRange::Clamp; break;
      case XkbRedirectIntoRange: e.range = keyplan::GroupRange::Redirect; break;
      default: e.range = keyplan::GroupRange::Wrap; break;
    }
    e.redirect_group = XkbOutOfRangeGroupNumber(info);
    for (int g = 0; g < XkbKeyNumGroups(xkb, kc); ++g) {
      keyplan::KeyGroup kg;
      kg.type = XkbKeyKeyTypeIndex(xkb, kc, g);
      for (int l = 0; l < XkbKeyGroupWidth(xkb, kc, g); ++l)
        kg.syms.push_back(canonical_keysym(XkbKeySymEntry(xkb, kc, l, g)));
      e.groups.push_back(std::move(kg));
    }
    m.keys.push_back(std::move(e));
  }
  return m;
}

// The keyboard devices behind the core keyboard, opened for key state queries and for key events of
// their own: a key the user holds is let go and pressed again on the device that holds it, so that the
// device's own copy of the key follows the user's hand (a press sent through the XTest device would stay
// down there after the user let go of the real key, and the server would drop the program's next press
// of it).
class KeyboardDevices {
 public:
  explicit KeyboardDevices(Display* d) : d_(d) {
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &count);
    if (!info) return;
    for (int i = 0; i < count; ++i) {
      if (info[i].use != XISlaveKeyboard) continue;  // floating ones do not reach the core keyboard
      if (XDevice* dev = XOpenDevice(d, static_cast<XID>(info[i].deviceid))) {
        devices_.push_back(dev);
        if (std::string_view(info[i].name).find("XTEST") != std::string_view::npos) xtest_ = dev;
      }
    }
    XIFreeDeviceInfo(info);
  }
  ~KeyboardDevices() {
    for (XDevice* dev : devices_) XCloseDevice(d_, dev);
  }
  KeyboardDevices(const KeyboardDevices&) = delete;
  KeyboardDevices& operator=(const KeyboardDevices&) = delete;

  // The core keyboard's XTest device: what it holds another client pressed through XTest.
  XDevice* xtest() const { return xtest_; }

  // The devices that hold `kc` down.
  std::vector<XDevice*> holding(KeyCode kc) {
    std::vector<XDevice*> out;
    for (XDevice* dev : devices_) {
      XDeviceState* st = XQueryDeviceState(d_, dev);
      if (!st) continue;
      XInputClass* c = st->data;
      for (int i = 0; i < st->num_classes; ++i) {
        if (c->c_class == KeyClass) {
          const auto* keys = reinterpret_cast<XKeyState*>(c);
          if (kc / 8 < 32 && (keys->keys[kc / 8] & (1 << (kc % 8)))) out.push_back(dev);
        }
        c = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(c) + c->length);
      }
      XFreeDeviceState(st);
    }
    return out;
  }

 private:
  Display* d_;
  std::vector<XDevice*> devices_;
  XDevice* xtest_ = nullptr;
};

class XTestTyping;

// One text's (or one chord's) strokes and the keyboard state around them. It lets go of the modifier keys
// the user holds (they would turn strokes into shortcuts) and of a latched modifier, unlocks Caps Lock, and
// pins the keyboard group the keymap is read for. Afterwards it presses again the modifier keys the user
// still holds, on the device that holds them (their own releases meanwhile are told apart from ours by
// counting the raw key events of that device), locks Caps Lock again, and leaves the keyboard in the group
// the user chose last. Nothing it pressed itself is left down, even by a run that ends in the middle.
//
// Each stroke meets the keyboard map its keys were planned on: the keyboard's map changes are selected on
// the typing connection, and each stroke first makes a round trip under its grab, after which no other
// client can change the map until the stroke has gone; a change announced by then (and not the typing's
// own binding of spare codes) stops the stroke before it is sent, so that the rest is planned again on the
// new map. Under that grab the connection reads its own events: so it selects no events of an extension
// library's (the raw key events that follow the user's hand arrive on a connection of their own) and sends
// its keys without one (see ServerGrab).
class TypingSession {
 public:
  TypingSession(XTestTyping& owner, Display* d);
  ~TypingSession();
  TypingSession(const TypingSession&) = delete;
  TypingSession& operator=(const TypingSession&) = delete;

  bool ok() const { return ok_; }
  const keyplan::KeyState& state() const { return state_; }
  // Every key down when the session began.
  const std::vector<std::uint8_t>& held() const { return held_; }
  bool user_holds(KeyCode kc) const { return std::find(held_.begin(), held_.end(), kc) != held_.end(); }

  enum class Stroke {
    Sent,
    MapChanged,  // the keyboard map changed since it was read: nothing was sent
    Refused,     // the program is ending: nothing was sent
  };
  // One stroke of ours in the group the keymap was read for: `keys` pressed in their order and let go in
  // the opposite one (a key; Shift and a key; Ctrl and V). When the map changed since it was last read,
  // nothing is sent and the keyboard state the next strokes will meet is read again (state()).
  Stroke stroke(const std::vector<KeyCode>& keys);

  // The keyboard map is about to be read: map changes count from the next request on.
  void map_read() {
    map_from_ = NextRequest(d_);
    map_changed_ = false;
    map_unsure_ = false;
    planned_.reset();
  }
  // The map the strokes are planned on, the typing's own spare codes bound: an announced change that
  // leaves it as it is changes no stroke.
  void planned_on(keyplan::Keymap map) { planned_ = std::move(map); }
  // The requests in [from, to) are the typing's own change of the map, made under a grab: the change
  // they announce is not another client's.
  void own_map_change(unsigned long from, unsigned long to) {
    own_from_ = from;
    own_to_ = to;
  }

 private:
  struct Counts {
    int our_presses = 0, our_releases = 0, seen_presses = 0, seen_releases = 0;
    // The user's own events come after a release of theirs (ours came first), so the user still holds
    // the key exactly when their presses keep up with their releases.
    bool user_holds() const { return seen_presses - our_presses >= seen_releases - our_releases; }
  };
  // A key of the user's we let go of, on the device that held it (none: through the XTest device, when
  // the devices could not be told apart; its raw events are then counted from every device).
  struct Released {
    KeyCode kc = 0;
    XDevice* device = nullptr;
    Counts counts;
    bool again = true;  // pressed again afterwards while the user still holds it
  };
  void send_key(KeyCode kc, bool press, XDevice* device);
  void take_events();
  void track();
  void note_group(const XEvent& e);
  void note_map(unsigned long serial);
  void raw_keys(bool on);

  XTestTyping& owner_;
  Display* d_;
  bool ok_ = false;
  bool caps_unlocked_ = false;
  int pinned_group_ = 0;  // the locked group the keymap is read for
  unsigned long pin_serial_ = 0;   // the request serials of the last stroke's lock to the pinned group
  unsigned long back_serial_ = 0;  // and of its lock back to the user's group (0: none)
  std::optional<int> user_group_;  // the group the user locked last, when they did during the session
  unsigned long map_from_ = 0;     // the request serial of the last read of the map
  unsigned long own_from_ = 0, own_to_ = 0;  // the typing's own last change of the map
  bool map_changed_ = false;       // another client changed the map since it was last read
  // A change was announced since then, not yet compared with the map the strokes are planned on. The
  // server also announces a new keyboard each time the core keyboard's source device switches (the XTest
  // device's first stroke after a key of the real keyboard) while the map stays the same.
  bool map_unsure_ = false;
  std::optional<keyplan::Keymap> planned_;
  Display* raw_ = nullptr;         // the connection the raw key events arrive on, when they do
  keyplan::KeyState state_;
  std::vector<std::uint8_t> held_;
  std::optional<KeyboardDevices> devices_;
  std::vector<Released> released_;        // modifier keys of the user's we let go of
};

class XTestTyping final : public SyntheticInput {
 public:
  explicit XTestTyping(std::shared_ptr<TypingMarks> marks) : marks_(std::move(marks)) {}

  TypeResult type_text(std::string_view utf8) override {
    std::lock_guard lock(mutex_);
    Display* d = usable_display();
    if (!d || utf8.empty()) return TypeResult::NotTyped;
    std::vector<std::uint32_t> syms;
    for (std::size_t i = 0; i < utf8.size();) {
      const KeySym sym = keysym_for_char(text::next_scalar(utf8, i));
      if (sym == 0) return TypeResult::NotTyped;
      syms.push_back(static_cast<std::uint32_t>(sym));
    }
    return send(d, syms, false);
  }

  bool press_ctrl_v() override {
    std::lock_guard lock(mutex_);
    Display* d = usable_display();
    if (!d) return false;
    return send(d, {static_cast<std::uint32_t>(XK_v)}, true) == TypeResult::Typed;
  }

  bool reaches_focused_window() override {
    std::lock_guard lock(mutex_);
    if (!wayland_session()) return true;
    Display* d = usable_display();
    if (!d) return false;
    // Under a Wayland compositor the X server only knows its own (XWayland) windows: the active-window
    // property names one of them only while an X11 program has the focus.
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool x11_focus = false;
    if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data && count == 1 && format == 32)
      x11_focus = *reinterpret_cast<unsigned long*>(data) != 0;
    if (data) XFree(data);
    return x11_focus;
  }

  void keep_keyboard_record(const std::filesystem::path& file) override {
    std::lock_guard lock(mutex_);
    record_file_ = file;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return;
    written_.assign(1, '?');  // not what any record says: the next write replaces or removes it
    KeyboardChanges left;
    try {
      written_ = read_file(file);
      left = KeyboardChanges::parse(written_);
    } catch (const std::exception& e) {
      spdlog::warn("The keyboard record could not be read: {}", e.what());
    }
    left_ = std::move(left);
    // Settled on the first connection to the display (here, or at the first typing once one answers).
    usable_display();
  }

  ~XTestTyping() override { restore_keyboard(); }

  void stop_typing() override { stopping_ = true; }

  void restore_keyboard() override {
    stopping_ = true;  // typing under way stops at its next stroke and puts its state back
    // The typing thread may be stuck in a call into the X server (a display that went away leaves it
    // parked for good): the end of the program waits for it a little, never for good. What is not put
    // back then stays in the record, for the next start on the same X session.
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::seconds(2))) {
      spdlog::warn("Typing did not stop in time: the keyboard is left to the next start to repair");
      return;
    }
    if (changes_.empty()) return;
    Display* d = display_.current();
    if (!d || !connection_alive(d)) return;
    clear_bindings(d, changes_.bound);
    changes_.bound.clear();
    last_use_.clear();
    write_record();
  }

 private:
  friend class TypingSession;

  static bool wayland_session() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (wayland && *wayland) || (type && std::string_view(type) == "wayland");
  }

  // What a previous run left written down, once a display answers: put back when it was written for the
  // X session in front of us, dropped otherwise (another server's keyboard never had those changes).
  void settle_left(Display* d) {
    if (!left_) return;
    const KeyboardChanges left = std::move(*left_);
    left_.reset();
    if (left.empty()) {
    } else if (left.server.empty() || left.server != x_session_name(d, false)) {
      spdlog::info("Dropped the keyboard changes a previous run left on another X session");
    } else {
      // The keys its strokes pressed that are still down (a stroke cut off in its write), and those alone:
      // the rest of what the XTest keyboard holds is other clients'. Then what it let go of for them.
      if (left.typing) release_xtest_keys(d, left.pressed);
      press_xtest_keys(d, left.let_go);
      clear_bindings(d, left.bound);
      if (left.caps_unlocked && !caps_locked_now(d)) XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
      XSync(d, False);
      spdlog::info("Put back the keyboard changes a previous run left");
    }
    write_record();
  }

  // The key codes of a modifier (by its index in the modifier map), those the user does not hold first.
  static KeyCode modifier_key(Display* d, int index, const TypingSession& session) {
    KeyCode free = 0, any = 0;
    if (XModifierKeymap* modmap = XGetModifierMapping(d)) {
      for (int i = 0; i < modmap->max_keypermod; ++i) {
        const KeyCode kc = modmap->modifiermap[index * modmap->max_keypermod + i];
        if (kc == 0) continue;
        if (any == 0) any = kc;
        if (free == 0 && !session.user_holds(kc)) free = kc;
      }
      XFreeModifiermap(modmap);
    }
    return free != 0 ? free : any;
  }

  // Writes the changes down; they are written before they are made, and the record goes once nothing is
  // left to put back. A record that cannot be written does not stop the typing.
  void write_record() {
    if (record_file_.empty()) return;
    changes_.server = server_;
    const std::string text = changes_.text();
    if (text == written_) return;
    try {
      if (text.empty()) {
        std::filesystem::remove(record_file_);
      } else {
        atomic_write_file(record_file_, "keyboard", text);
      }
      written_ = text;
    } catch (const std::exception& e) {
      spdlog::warn("The keyboard record could not be written: {}", e.what());
    }
  }

  void note_caps(bool unlocked) {
    changes_.caps_unlocked = unlocked;
    write_record();
  }

  // A text begins or ends. Its beginning is written down with the keys its strokes press (note_pressed),
  // before the first of them: until then no key of the text's can be down.
  void note_typing(bool under_way) {
    changes_.typing = under_way;
    changes_.pressed.clear();
    if (!under_way) write_record();
  }

  void note_pressed(const std::vector<std::vector<KeyCode>>& strokes) {
    for (const auto& keys : strokes) changes_.pressed.insert(keys.begin(), keys.end());
    write_record();
  }

  void note_let_go(std::set<int> codes) {
    changes_.let_go = std::move(codes);
    write_record();
  }

  // The connection the session's raw key events arrive on (XInput 2.1), opened once: none without it.
  Display* raw_display() {
    if (xi_opcode_ < 0) return nullptr;
    Display* r = raw_display_.get();
    if (r && r != raw_ready_) {
      int major = 2, minor = 1;
      if (XIQueryVersion(r, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) return nullptr;
      raw_ready_ = r;
    }
    return r == raw_ready_ ? r : nullptr;
  }

  // The key that carries V in some group, the current group's first: applications match a shortcut on
  // the key that has its letter in any group, so Ctrl+V works whatever layout is active.
  static std::optional<KeyCode> v_key(const keyplan::Keymap& map, const TypingSession& session) {
    std::optional<KeyCode> other;
    for (const auto& key : map.keys) {
      if (session.user_holds(key.keycode)) continue;
      for (std::size_t g = 0; g < key.groups.size(); ++g) {
        const auto& syms = key.groups[g].syms;
        if (std::find(syms.begin(), syms.end(), static_cast<std::uint32_t>(XK_v)) == syms.end()) continue;
        if (static_cast<int>(g) == session.state().group) return key.keycode;
        if (!other) other = key.keycode;
      }
    }
    return other;
  }

  // Types `syms`, or the paste chord, each stroke on the map it was planned on: when another client changes
  // the map in the middle, the rest is planned again on the new one. NotTyped when nothing was sent: the
  // keyboard state would change what the strokes mean, the keysyms cannot all be given, or the program
  // began to end. Cut when a beginning was sent and the rest could not be.
  TypeResult send(Display* d, const std::vector<std::uint32_t>& syms, bool paste_chord) {
    if (stopping_) return TypeResult::NotTyped;
    TypingSession session(*this, d);
    if (!session.ok()) return TypeResult::NotTyped;
    ++uses_;
    std::size_t done = 0;  // keysyms the server has taken the strokes of
    // A map that keeps changing under the text (a layout switcher gone wild) ends it rather than holding
    // it for good.
    for (int plans = 0; plans < 16; ++plans) {
      std::vector<std::vector<KeyCode>> strokes;
      if (!prepare(d, session, syms, done, paste_chord, strokes)) break;
      bool changed = false;
      for (const auto& keys : strokes) {
        const auto sent = session.stroke(keys);
        if (sent == TypingSession::Stroke::Refused) return done == 0 ? TypeResult::NotTyped : TypeResult::Cut;
        if (sent == TypingSession::Stroke::MapChanged) {
          changed = true;
          break;
        }
        ++done;
      }
      if (!changed) {
        XSync(d, False);
        return TypeResult::Typed;
      }
      spdlog::info("The keyboard map changed while a text was typed: the rest is planned again on the new one");
    }
    if (done > 0) spdlog::warn("Typing stopped: the rest of the text cannot be typed exactly on the keyboard map now");
    return done == 0 ? TypeResult::NotTyped : TypeResult::Cut;
  }

  // The strokes for syms[from..] (or the paste chord) on the keyboard map as it is now, with the spare codes
  // they need bound and the keys they press written down. False when they cannot all be given.
  bool prepare(Display* d, TypingSession& session, const std::vector<std::uint32_t>& all, std::size_t from,
               bool paste_chord, std::vector<std::vector<KeyCode>>& out) {
    // A modifier that could not be let go and is neither Shift, Caps Lock, Num Lock nor a level shift
    // would turn the strokes into shortcuts.
    const unsigned harmless = ShiftMask | LockMask | XkbKeysymToModifiers(d, XK_Num_Lock) |
                              XkbKeysymToModifiers(d, XK_ISO_Level3_Shift) | XkbKeysymToModifiers(d, XK_Mode_switch);
    if ((session.state().mods & ~harmless & 0xFF) != 0) return false;

    session.map_read();
    XkbPtr xkb(XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    if (!xkb || !xkb->map) return false;
    const keyplan::Keymap map = keymap_from_xkb(xkb.get());

    if (paste_chord) {
      const KeyCode ctrl = modifier_key(d, ControlMapIndex, session);
      if (ctrl == 0) return false;
      if (const auto v = v_key(map, session)) {
        out = {{ctrl, *v}};
        note_pressed(out);
        session.planned_on(map);
        return true;
      }
    }
    const std::vector<std::uint32_t> syms(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());

    // Codes bound earlier that the keyboard no longer holds as we left them are not ours any more.
    for (auto it = changes_.bound.begin(); it != changes_.bound.end();) {
      if (holds_our_binding(xkb.get(), it->first, it->second)) {
        ++it;
      } else {
        last_use_.erase(it->first);
        it = changes_.bound.erase(it);
      }
    }
    // Free codes first; then our own bound codes, the longest unused first, but none whose keysym the
    // rest of this text needs (the plan strikes it as it is) and none this text struck already (a late
    // reader still translates those strokes with their binding).
    std::vector<std::uint8_t> spare;
    for (const auto& key : map.keys)
      if (key.groups.empty() && key.keycode != 0 && !session.user_holds(key.keycode)) spare.push_back(key.keycode);
    std::vector<std::pair<std::uint64_t, int>> reusable;
    for (const auto& [kc, sym] : changes_.bound)
      if (std::find(syms.begin(), syms.end(), sym) == syms.end() && !session.user_holds(static_cast<KeyCode>(kc)) &&
          last_use_[kc] != uses_)
        reusable.push_back({last_use_[kc], kc});
    std::sort(reusable.begin(), reusable.end());
    for (const auto& [use, kc] : reusable) spare.push_back(static_cast<std::uint8_t>(kc));

    const KeyCode shift_code = modifier_key(d, ShiftMapIndex, session);
    const std::optional<std::uint8_t> shift =
        shift_code != 0 ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(shift_code)) : std::nullopt;
    const auto plan = keyplan::plan_keys(map, session.state(), syms, shift, spare, session.held());
    if (!plan) return false;
    out.clear();
    if (paste_chord) {
      const KeyCode ctrl = modifier_key(d, ControlMapIndex, session);
      out.push_back({ctrl, plan->strokes.front().keycode});
    } else {
      for (const auto& s : plan->strokes)
        out.push_back(s.shift ? std::vector<KeyCode>{*shift, s.keycode} : std::vector<KeyCode>{s.keycode});
    }
    note_pressed(out);

    if (!plan->bind.empty()) {
      int lo = 255, hi = 0;
      for (std::size_t i = 0; i < plan->bind.size(); ++i) {
        const int kc = plan->bind_codes[i];
        int types[XkbNumKbdGroups] = {XkbOneLevelIndex, XkbOneLevelIndex, XkbOneLevelIndex, XkbOneLevelIndex};
        if (XkbChangeTypesOfKey(xkb.get(), kc, 1, XkbGroup1Mask, types, nullptr) != Success) return false;
        KeySym* bound = XkbResizeKeySyms(xkb.get(), kc, 1);
        if (!bound) return false;
        bound[0] = plan->bind[i];
        xkb->map->key_sym_map[kc].group_info = XkbSetGroupInfo(1, XkbWrapIntoRange, 0);
        lo = std::min(lo, kc);
        hi = std::max(hi, kc);
      }
      // Written down first: a run that ends before it puts them back has the next start do it.
      for (std::size_t i = 0; i < plan->bind.size(); ++i) changes_.bound[plan->bind_codes[i]] = plan->bind[i];
      write_record();
      // One change for the whole text: every client refetches the mapping once. Made under a grab, so
      // that the change the server announces back is told from another client's by its request serial.
      XkbMapChangesRec changes{};
      changes.changed = XkbKeySymsMask;
      changes.first_key_sym = static_cast<KeyCode>(lo);
      changes.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
      ServerGrab grab(d);
      const unsigned long own_from = NextRequest(d);
      const bool changed = XkbChangeMap(d, xkb.get(), &changes);
      session.own_map_change(own_from, NextRequest(d));
      grab.end();
      if (!changed) return false;
      XSync(d, False);
    }
    for (const auto& s : plan->strokes)
      if (changes_.bound.count(s.keycode)) last_use_[s.keycode] = uses_;
    // The description holds the codes just bound as the server now does.
    session.planned_on(plan->bind.empty() ? map : keymap_from_xkb(xkb.get()));
    return true;
  }

  Display* usable_display() {
    Display* d = display_.get();
    if (!d) return nullptr;
    if (!xtest_checked_) {
      int ev = 0, err = 0, major = 0, minor = 0;
      xtest_ = XTestQueryExtension(d, &ev, &err, &major, &minor) &&
               XQueryExtension(d, "XTEST", &xtest_opcode_, &ev, &err);
      int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion, opcode = 0, xkb_error = 0;
      xkb_ = XkbQueryExtension(d, &opcode, &xkb_event_, &xkb_error, &xkb_major, &xkb_minor);
      int xi_event = 0, xi_error = 0;
      if (XQueryExtension(d, "XInputExtension", &xi_opcode_, &xi_event, &xi_error)) {
        int xi_major = 2, xi_minor = 1;
        // Raw events from 2.1 on arrive whatever grab is active.
        if (XIQueryVersion(d, &xi_major, &xi_minor) != Success || xi_major < 2 || (xi_major == 2 && xi_minor < 1))
          xi_opcode_ = -1;
      } else {
        xi_opcode_ = -1;
      }
      xtest_checked_ = true;
    }
    if (!xtest_ || !xkb_) return nullptr;
    // Keep the queue empty (mapping changes are announced to every client).
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
    }
    if (server_.empty()) server_ = x_session_name(d, true);
    settle_left(d);
    return d;
  }

  // Held by one typing session (or chord) at a time, across its calls into the X server; the end of the
  // program only tries it for a while (restore_keyboard).
  std::timed_mutex mutex_;
  OwnDisplay display_;
  std::shared_ptr<TypingMarks> marks_;
  std::atomic<bool> stopping_{false};
  bool xtest_checked_ = false;
  bool xtest_ = false;
  bool xkb_ = false;
  int xi_opcode_ = -1;  // XInput 2.1 or later, for raw key events
  int xtest_opcode_ = 0;
  OwnDisplay raw_display_;      // where the raw key events arrive
  Display* raw_ready_ = nullptr;  // the raw connection that has asked for XInput 2.1
  int xkb_event_ = 0;   // the keyboard extension's first event code
  std::filesystem::path record_file_;
  std::string written_;          // what the record file holds
  std::string server_;           // the X session of the typing's connection
  std::optional<KeyboardChanges> left_;  // what a previous run left, until a display answers
  KeyboardChanges changes_;      // what typing changed and has not put back
  std::map<int, std::uint64_t> last_use_;  // bound code -> the text that last struck it
  std::uint64_t uses_ = 0;
};

// The keyboard's map changes: a map of its own changed (XChangeKeyboardMapping, a keymap compiled onto the
// display) or a new keyboard description loaded (setxkbmap, a keyboard plugged in).
constexpr unsigned kMapEvents = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;

TypingSession::TypingSession(XTestTyping& owner, Display* d) : owner_(owner), d_(d) {
  // A start after a run cut off in the middle lets go of the keys its strokes pressed that are still down.
  owner_.note_typing(true);
  XkbStateRec before{};
  if (XkbGetState(d, XkbUseCoreKbd, &before) != Success) return;
  XkbSelectEventDetails(d_, XkbUseCoreKbd, XkbStateNotify, XkbGroupLockMask, XkbGroupLockMask);
  XkbSelectEvents(d_, XkbUseCoreKbd, kMapEvents, kMapEvents);
  raw_keys(true);
  char keys[32] = {};
  XQueryKeymap(d, keys);
  for (int kc = 8; kc < 256; ++kc)
    if (keys[kc / 8] & (1 << (kc % 8))) held_.push_back(static_cast<std::uint8_t>(kc));
  if (XModifierKeymap* modmap = XGetModifierMapping(d)) {
    std::vector<KeyCode> mods;
    for (int i = 0; i < 8 * modmap->max_keypermod; ++i) {
      const KeyCode kc = modmap->modifiermap[i];
      if (kc != 0 && user_holds(kc) && std::find(mods.begin(), mods.end(), kc) == mods.end()) mods.push_back(kc);
    }
    XFreeModifiermap(modmap);
    // The Ctrl+Shift+Space hotkey still held: its Space is grabbed away from the windows until it goes up,
    // and the strokes would go there too. So every key of the chord the user holds is let go of, and none
    // is pressed again: the server stops repeating Space, the grab ends, and the user's own releases
    // later find the keys up already.
    const auto [chord_last, chord_keys] = owner_.marks_->chord();
    const bool chord_held = std::any_of(held_.begin(), held_.end(), [&](std::uint8_t kc) { return chord_last.test(kc); });
    if (chord_held)
      for (std::uint8_t kc : held_)
        if (chord_keys.test(kc) && std::find(mods.begin(), mods.end(), kc) == mods.end()) mods.push_back(kc);
    // Without XInput 2 the devices cannot be told apart: the keys go through the XTest device.
    if (!mods.empty() && raw_) devices_.emplace(d);
    for (KeyCode kc : mods) {
      const bool again = !(chord_held && chord_keys.test(kc));
      const auto holders = devices_ ? devices_->holding(kc) : std::vector<XDevice*>{};
      if (holders.empty()) released_.push_back({kc, nullptr, {}, again});
      for (XDevice* dev : holders) released_.push_back({kc, dev, {}, again});
    }
  }
  // Another client's keys on the XTest keyboard are pressed again by the next start when this run ends
  // before it could (a hand on a real keyboard cannot be told from the key's state, and is left alone).
  std::set<int> others;
  for (const auto& r : released_)
    if (r.device && devices_ && r.device == devices_->xtest()) others.insert(r.kc);
  if (!others.empty()) owner_.note_let_go(std::move(others));
  // The poller goes on reading them as down before our release can reach it.
  for (const auto& r : released_) owner_.marks_->hold(r.kc, true);
  for (auto& r : released_) {
    send_key(r.kc, false, r.device);
    ++r.counts.our_releases;
  }
  if (before.latched_mods) XkbLatchModifiers(d, XkbUseCoreKbd, before.latched_mods, 0);
  if (before.latched_group) XkbLatchGroup(d, XkbUseCoreKbd, 0);
  if ((before.locked_mods & LockMask) != 0) {
    owner_.note_caps(true);
    caps_unlocked_ = true;
    XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
  }
  XkbStateRec now{};
  if (XkbGetState(d, XkbUseCoreKbd, &now) != Success) return;
  pinned_group_ = now.locked_group;
  take_events();
  track();
  state_.group = now.group;
  state_.mods = now.mods;
  ok_ = true;
}

TypingSession::~TypingSession() {
  XSync(d_, False);
  take_events();
  track();
  for (auto& r : released_) {
    if (!r.again || !r.counts.user_holds()) continue;
    send_key(r.kc, true, r.device);
    ++r.counts.our_presses;
  }
  XSync(d_, False);
  // The server has seen every event of ours: the poller may read the keys as they are.
  for (const auto& r : released_) owner_.marks_->hold(r.kc, false);
  if (!owner_.changes_.let_go.empty()) owner_.note_let_go({});
  if (caps_unlocked_) {
    XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, LockMask);
    XSync(d_, False);
    owner_.note_caps(false);
  }
  raw_keys(false);
  track();
  // The group the user locked last stays. Read and put back under one grab, so that no switch of theirs
  // comes between the two; nothing in it can throw or wait on anything but the server.
  ServerGrab grab(d_);
  XSync(d_, False);  // every state event up to now is in our queue
  XEvent e;
  while (XCheckTypedEvent(d_, owner_.xkb_event_, &e)) note_group(e);
  XkbStateRec st{};
  if (user_group_ && XkbGetState(d_, XkbUseCoreKbd, &st) == Success && st.locked_group != *user_group_)
    XkbLockGroup(d_, XkbUseCoreKbd, static_cast<unsigned>(*user_group_));
  grab.end();
  // The map changes stay selected: Xlib keeps its own copy of the map by them, and the queue is emptied
  // before every use of the connection.
  XkbSelectEventDetails(d_, XkbUseCoreKbd, XkbStateNotify, XkbGroupLockMask, 0);
  XSync(d_, False);
  while (XPending(d_) > 0) XNextEvent(d_, &e);
  owner_.note_typing(false);
}

void TypingSession::send_key(KeyCode kc, bool press, XDevice* device) {
  if (device) {
    XTestFakeDeviceKeyEvent(d_, device, kc, press ? True : False, nullptr, 0, CurrentTime);
  } else {
    XTestFakeKeyEvent(d_, kc, press ? True : False, CurrentTime);
  }
}

TypingSession::Stroke TypingSession::stroke(const std::vector<KeyCode>& keys) {
  if (owner_.stopping_) return Stroke::Refused;
  for (KeyCode kc : keys) owner_.marks_->strike(kc, true);  // before the server can see them
  // The map is checked, the pinned group locked, the whole stroke sent and the user's own group locked
  // again under one server grab, so no other client's change can come between them. A map change another
  // client made before the grab has been announced to us when the server answers the round trip below,
  // and none can come after it until the grab ends: the check is exact. A group the user switches to in
  // the middle would change what the remaining strokes type. Between our strokes the keyboard is in the
  // user's group, so each switch of theirs is a change the server announces (a lock to the group already
  // locked announces nothing), and the one they made last is the one left.
  // The presses and their releases leave in one write, behind the check: the server takes all of them or
  // none, even from a program killed right after, or ended while the server is busy with another client,
  // so no key of ours is ever left down. Nothing in the grab throws or waits on anything but the server,
  // and nothing in it goes through an extension library (see ServerGrab): this connection selects only
  // core and keyboard-extension events (Xlib's own), and the keys are written without XTest's library.
  ServerGrab grab(d_);
  XSync(d_, False);
  take_events();
  if (map_unsure_ && !map_changed_) {
    // Read under the grab: no other client can change it again before the stroke has gone.
    map_unsure_ = false;
    XkbPtr now(XkbGetMap(d_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    if (!now || !now->map || !planned_ || keymap_from_xkb(now.get()) != *planned_) map_changed_ = true;
  }
  if (map_changed_) {
    // The state the next strokes meet on the new map, read as a stroke meets it: in the pinned group
    // (a map with fewer groups may have moved it into range).
    pin_serial_ = NextRequest(d_);
    XkbLockGroup(d_, XkbUseCoreKbd, static_cast<unsigned>(pinned_group_));
    XkbStateRec st{};
    const bool read = XkbGetState(d_, XkbUseCoreKbd, &st) == Success;
    back_serial_ = 0;
    if (read && user_group_ && *user_group_ != st.locked_group) {
      back_serial_ = NextRequest(d_);
      XkbLockGroup(d_, XkbUseCoreKbd, static_cast<unsigned>(*user_group_));
    }
    grab.end();
    if (read) {
      pinned_group_ = st.locked_group;
      state_.group = st.group;
      state_.mods = st.mods;
    }
    XSync(d_, False);
    for (KeyCode kc : keys) owner_.marks_->strike(kc, false);
    take_events();
    track();
    return Stroke::MapChanged;
  }
  pin_serial_ = NextRequest(d_);
  XkbLockGroup(d_, XkbUseCoreKbd, static_cast<unsigned>(pinned_group_));
  for (KeyCode kc : keys) queue_xtest_key(d_, owner_.xtest_opcode_, kc, true);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) queue_xtest_key(d_, owner_.xtest_opcode_, *it, false);
  back_serial_ = 0;
  if (user_group_ && *user_group_ != pinned_group_) {
    back_serial_ = NextRequest(d_);
    XkbLockGroup(d_, XkbUseCoreKbd, static_cast<unsigned>(*user_group_));
  }
  grab.end();
  // One more round trip a stroke, outside the grab: the server has seen this one when it answers.
  XSync(d_, False);
  for (KeyCode kc : keys) owner_.marks_->strike(kc, false);
  take_events();
  track();
  return Stroke::Sent;
}

// A group lock's state event: ours when one of our lock requests caused it (an event's serial names the
// last of our requests the server had taken when it happened, and nobody else's request comes between our
// locks inside their grab), the user's choice otherwise, whatever group it names.
void TypingSession::note_group(const XEvent& e) {
  const auto* xkb = reinterpret_cast<const XkbEvent*>(&e);
  if (xkb->any.xkb_type != XkbStateNotify) return;
  const unsigned long serial = xkb->any.serial;
  const bool ours = (serial == pin_serial_ && xkb->state.locked_group == pinned_group_) ||
                    (back_serial_ != 0 && serial == back_serial_);
  if (!ours) user_group_ = xkb->state.locked_group;
}

// A map change announced: another client's when it happened after the map was last read (an event's serial
// names the last of our requests the server had taken when it happened) and outside our own change, which
// nobody else's request can come into (it is made under a grab).
void TypingSession::note_map(unsigned long serial) {
  if (serial < map_from_) return;
  if (serial >= own_from_ && serial < own_to_) return;
  map_unsure_ = true;
}

// Reads the events of the typing connection that arrived: group locks and map changes. Core and keyboard
// extension events only, which Xlib reads itself: safe under a grab.
void TypingSession::take_events() {
  while (XPending(d_) > 0) {
    XEvent e;
    XNextEvent(d_, &e);
    if (e.type == MappingNotify) {
      // The core keyboard mapping changed (a client that knows no keyboard extension); a pointer
      // mapping's change is no concern of the strokes.
      if (e.xmapping.request != MappingPointer) note_map(e.xmapping.serial);
      continue;
    }
    if (e.type != owner_.xkb_event_) continue;
    const auto* xkb = reinterpret_cast<const XkbEvent*>(&e);
    if (xkb->any.xkb_type == XkbStateNotify) {
      note_group(e);
    } else if (xkb->any.xkb_type == XkbMapNotify || xkb->any.xkb_type == XkbNewKeyboardNotify) {
      note_map(xkb->any.serial);
    }
  }
}

// Reads the raw key events that arrived and counts those of the keys we let go of, by the device they
// came from: our own XTest events are processed before the server answers our next request (on any
// connection), so after a round trip on the raw connection the counts are whole.
void TypingSession::track() {
  if (raw_ && !released_.empty()) {
    XSync(raw_, False);
    const int opcode = owner_.xi_opcode_;
    while (XPending(raw_) > 0) {
      XEvent e;
      XNextEvent(raw_, &e);
      if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode) continue;
      if (!XGetEventData(raw_, &e.xcookie)) continue;
      if (e.xcookie.evtype == XI_RawKeyPress || e.xcookie.evtype == XI_RawKeyRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
        for (auto& r : released_) {
          if (r.kc != static_cast<KeyCode>(raw->detail)) continue;
          if (r.device && static_cast<int>(r.device->device_id) != raw->sourceid) continue;
          ++(e.xcookie.evtype == XI_RawKeyPress ? r.counts.seen_presses : r.counts.seen_releases);
        }
      }
      XFreeEventData(raw_, &e.xcookie);
    }
  }
  // Really let go on every device that held it: the poller sees it.
  for (const auto& r : released_) {
    const bool still = std::any_of(released_.begin(), released_.end(),
                                   [&](const Released& o) { return o.kc == r.kc && o.counts.user_holds(); });
    if (!still) owner_.marks_->hold(r.kc, false);
  }
}

// The raw key events, selected on a connection of their own: the typing connection reads its events under
// its strokes' grabs, where XInput's could not be read (see ServerGrab).
void TypingSession::raw_keys(bool on) {
  if (on) raw_ = owner_.raw_display();
  if (!raw_) return;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) {
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
  }
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(raw_, DefaultRootWindow(raw_), &mask, 1);
  XSync(raw_, False);
  if (!on) {
    // What is left of the session's events goes with it.
    XEvent e;
    while (XPending(raw_) > 0) XNextEvent(raw_, &e);
  }
}

}  // namespace

std::shared_ptr<SyntheticInput> make_xtest_typing(std::shared_ptr<TypingMarks> marks) {
  return std::make_shared<XTestTyping>(std::move(marks));
}

}  // namespace tovren::platform::x11
