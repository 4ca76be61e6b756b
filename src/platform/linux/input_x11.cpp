// Key polling, synthetic typing and the foreground application over X11.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/atomic_file.h"
#include "base/text.h"
#include "platform/linux/input_linux.h"
#include "platform/linux/input_linux_keyplan.h"
#include "platform/linux/input_linux_parts.h"

namespace tovren::platform {

namespace keyplan {

namespace {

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
  const unsigned mods = state.mods & t.mods_mask;
  for (const auto& e : t.entries)
    if (e.mods == mods) return e.level;
  return 0;
}

std::uint32_t keysym_of(const Keymap& map, const KeyEntry& key, const KeyState& state) {
  int g = 0;
  const auto level = key_level(map, key, state, &g);
  if (!level) return 0;
  const auto& syms = key.groups[static_cast<std::size_t>(g)].syms;
  return *level >= 0 && *level < static_cast<int>(syms.size()) ? syms[static_cast<std::size_t>(*level)] : 0;
}

std::optional<Plan> plan_keys(const Keymap& map, const KeyState& state, const std::vector<std::uint32_t>& keysyms,
                              std::optional<std::uint8_t> shift, const std::vector<std::uint8_t>& spare,
                              const std::vector<std::uint8_t>& avoid) {
  const auto avoided = [&](std::uint8_t kc) { return std::find(avoid.begin(), avoid.end(), kc) != avoid.end(); };
  KeyState shifted = state;
  shifted.mods |= kShiftMask;
  const bool can_shift = shift.has_value() && (state.mods & kShiftMask) == 0;
  Plan plan;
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
      if (!stroke && can_shift) {
        for (const auto& key : map.keys) {
          if (key.keycode != *shift && !avoided(key.keycode) && keysym_of(map, key, shifted) == sym) {
            stroke = Stroke{key.keycode, true};
            break;
          }
        }
      }
      if (!stroke) {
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

namespace {

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A display connection of our own, reopened lazily (at most every two seconds) when it is missing.
class OwnDisplay {
 public:
  Display* get() {
    if (display_) return display_.get();
    const auto now = std::chrono::steady_clock::now();
    if (tried_ && now - last_try_ < std::chrono::seconds(2)) return nullptr;
    tried_ = true;
    last_try_ = now;
    display_.reset(XOpenDisplay(nullptr));
    return display_.get();
  }
  // The open connection, without trying to open one.
  Display* current() const { return display_.get(); }

 private:
  DisplayPtr display_;
  bool tried_ = false;
  std::chrono::steady_clock::time_point last_try_{};
};

// The keyboard mapping: for every keycode its keysyms without and with Shift.
struct KeyboardMap {
  int min_keycode = 0;
  int max_keycode = 0;
  std::vector<std::array<KeySym, 2>> syms;  // index keycode - min_keycode

  static KeyboardMap read(Display* d) {
    KeyboardMap m;
    XDisplayKeycodes(d, &m.min_keycode, &m.max_keycode);
    int per = 0;
    KeySym* all = XGetKeyboardMapping(d, static_cast<KeyCode>(m.min_keycode), m.max_keycode - m.min_keycode + 1, &per);
    if (!all) return m;
    for (int kc = m.min_keycode; kc <= m.max_keycode; ++kc) {
      const KeySym* row = all + (kc - m.min_keycode) * per;
      KeySym lower = per > 0 ? row[0] : NoSymbol;
      KeySym upper = per > 1 ? row[1] : NoSymbol;
      // A single letter keysym stands for both cases (core protocol rule).
      if (upper == NoSymbol && lower != NoSymbol) {
        KeySym lo = 0, up = 0;
        XConvertCase(lower, &lo, &up);
        lower = lo;
        upper = up;
      }
      m.syms.push_back({lower, upper});
    }
    XFree(all);
    return m;
  }

  std::vector<KeyCode> keycodes_for(KeySym sym) const {
    std::vector<KeyCode> out;
    for (std::size_t i = 0; i < syms.size(); ++i)
      if (syms[i][0] == sym) out.push_back(static_cast<KeyCode>(min_keycode + static_cast<int>(i)));
    return out;
  }
};

// Our key names and the keysyms (without Shift) that stand for them.
std::vector<std::pair<Key, std::vector<KeySym>>> key_symbols() {
  std::vector<std::pair<Key, std::vector<KeySym>>> t = {
      {Key::Escape, {XK_Escape}},
      {Key::RightAlt, {XK_Alt_R, XK_ISO_Level3_Shift}},
      {Key::F24, {XK_F24}},
      {Key::Control, {XK_Control_L, XK_Control_R}},
      {Key::Shift, {XK_Shift_L, XK_Shift_R}},
      {Key::Space, {XK_space}},
      {Key::Backspace, {XK_BackSpace}},
      {Key::Tab, {XK_Tab, XK_ISO_Left_Tab}},
      {Key::Enter, {XK_Return, XK_KP_Enter}},
      {Key::PageUp, {XK_Prior}},
      {Key::PageDown, {XK_Next}},
      {Key::End, {XK_End}},
      {Key::Home, {XK_Home}},
      {Key::Left, {XK_Left}},
      {Key::Up, {XK_Up}},
      {Key::Right, {XK_Right}},
      {Key::Down, {XK_Down}},
      {Key::Select, {XK_Select}},
      {Key::Print, {XK_Print}},
      {Key::Execute, {XK_Execute}},
      {Key::PrintScreen, {XK_Sys_Req}},
      {Key::Insert, {XK_Insert}},
      {Key::Delete, {XK_Delete}},
      {Key::Semicolon, {XK_semicolon}},
      {Key::Equal, {XK_equal}},
      {Key::Comma, {XK_comma}},
      {Key::Minus, {XK_minus}},
      {Key::Period, {XK_period}},
      {Key::Slash, {XK_slash}},
      {Key::Grave, {XK_grave, XK_dead_grave}},
      {Key::BracketLeft, {XK_bracketleft}},
      {Key::Backslash, {XK_backslash}},
      {Key::BracketRight, {XK_bracketright}},
      {Key::Apostrophe, {XK_apostrophe, XK_dead_acute}},
      {Key::Less, {XK_less}},
  };
  for (int i = 0; i < 10; ++i)
    t.push_back({static_cast<Key>(static_cast<int>(Key::Digit0) + i), {static_cast<KeySym>(XK_0 + i)}});
  for (int i = 0; i < 26; ++i)
    t.push_back({static_cast<Key>(static_cast<int>(Key::A) + i), {static_cast<KeySym>(XK_a + i)}});
  for (int i = 0; i < 12; ++i)
    t.push_back({static_cast<Key>(static_cast<int>(Key::F1) + i), {static_cast<KeySym>(XK_F1 + i)}});
  return t;
}

// The letter keys by where they sit on the keyboard (the key names of the keyboard description), so that a
// first layout whose letters are not Latin still has them: for the hotkey they are ordinary keys, whatever
// they type. Empty when the server does not name its keys; the letters are then found by their keysyms.
std::map<Key, KeyCode> letter_positions(Display* d) {
  std::map<Key, KeyCode> out;
  XkbDescPtr xkb = XkbGetMap(d, 0, XkbUseCoreKbd);
  if (!xkb) return out;
  if (XkbGetNames(d, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
    // Rows of a QWERTY keyboard, by key name: AD01 is Q, AC01 is A, AB01 is Z.
    static constexpr std::pair<const char*, std::string_view> rows[] = {
        {"AD", "qwertyuiop"}, {"AC", "asdfghjkl"}, {"AB", "zxcvbnm"}};
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
      const char* name = xkb->names->keys[kc].name;
      for (const auto& [row, letters] : rows) {
        if (name[0] != row[0] || name[1] != row[1] || name[2] < '0' || name[2] > '9' || name[3] < '0' ||
            name[3] > '9')
          continue;
        const int column = (name[2] - '0') * 10 + (name[3] - '0');
        if (column >= 1 && column <= static_cast<int>(letters.size()))
          out.emplace(static_cast<Key>(static_cast<int>(Key::A) + (letters[static_cast<std::size_t>(column - 1)] - 'a')),
                      static_cast<KeyCode>(kc));
      }
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  return out;
}

// What typing does to keys, told to the key poller so that the program's own key events never reach the
// hotkey logic: modifier keys the user holds that typing let go of read as down, and keys typing strikes
// read as up. The poller reads its key state on another connection and may look at these marks a while
// after the server answered it, so a mark counts from the moment it is set until the poller's first look
// after it was cleared: whatever key state the poller got, the marks that applied to it are still there.
struct TypingMarks {
  std::mutex mutex;
  std::bitset<256> held, held_since;
  std::bitset<256> struck, struck_since;

  void hold(KeyCode kc, bool on) {
    std::lock_guard lock(mutex);
    held.set(kc, on);
    if (on) held_since.set(kc);
  }
  void strike(KeyCode kc, bool on) {
    std::lock_guard lock(mutex);
    struck.set(kc, on);
    if (on) struck_since.set(kc);
  }
  // For the poller, after the server answered its key state query: the keys marked at any moment since
  // its previous look.
  std::pair<std::bitset<256>, std::bitset<256>> take() {
    std::lock_guard lock(mutex);
    std::pair<std::bitset<256>, std::bitset<256>> out{held | held_since, struck | struck_since};
    held_since = held;
    struck_since = struck;
    return out;
  }
};

class X11KeyPoller final : public KeyPoller {
 public:
  explicit X11KeyPoller(std::shared_ptr<TypingMarks> marks)
      : marks_(std::move(marks)), wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~X11KeyPoller() override {
    if (wake_fd_ >= 0) close(wake_fd_);
  }
  X11KeyPoller(const X11KeyPoller&) = delete;
  X11KeyPoller& operator=(const X11KeyPoller&) = delete;

  // True once raw key and button events are selected on the display that is open now.
  bool announces_input() override {
    std::lock_guard lock(mutex_);
    return raw_events_ != nullptr && raw_events_ == display_.current() && wake_fd_ >= 0;
  }

  // Raw events reach the root window whatever window has the focus and whatever grab is active, so
  // every press and release wakes this wait; the events themselves are not read here, the next poll
  // drops them and reads the key state.
  bool wait_for_input(std::chrono::steady_clock::time_point deadline, std::stop_token stop) override {
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      Display* d = display_.current();
      if (d && raw_events_ == d && wake_fd_ >= 0) {
        if (XPending(d) > 0) return true;
        fd = ConnectionNumber(d);
      }
    }
    if (fd < 0) return KeyPoller::wait_for_input(deadline, stop);
    std::stop_callback wake(stop, [this] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
    });
    for (;;) {
      if (stop.stop_requested()) break;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(ms, 60'000)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return KeyPoller::wait_for_input(deadline, stop);
      }
      if (r == 0) continue;  // the deadline is checked above
      if (fds[1].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(wake_fd_, &count, sizeof count);
        continue;
      }
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return true;  // the next poll meets the failure
      std::lock_guard lock(mutex_);
      Display* d = display_.current();
      if (!d || ConnectionNumber(d) != fd || XPending(d) > 0) return true;
    }
    return false;
  }

  KeySnapshot poll() override {
    std::lock_guard lock(mutex_);
    KeySnapshot snap;
    Display* d = display_.get();
    if (!d) return snap;
    drain_events(d);
    if (!mapped_) rebuild(d);
    char keymap[32] = {};
    XQueryKeymap(d, keymap);
    // A key the user holds wins over a stroke of ours on the same code.
    const auto [held, struck] = marks_->take();
    for (std::size_t kc = 0; kc < held.size(); ++kc) {
      const char bit = static_cast<char>(1 << (kc % 8));
      if (held.test(kc)) {
        keymap[kc / 8] = static_cast<char>(keymap[kc / 8] | bit);
      } else if (struck.test(kc)) {
        keymap[kc / 8] = static_cast<char>(keymap[kc / 8] & ~bit);
      }
    }
    for (const auto& [key, codes] : keycodes_) {
      for (KeyCode kc : codes) {
        if (keymap[kc / 8] & (1 << (kc % 8))) {
          snap.set(key);
          break;
        }
      }
    }
    if (pointer_id_ >= 0) read_side_buttons(d, snap);
    return snap;
  }

 private:
  // A keyboard mapping change is announced to every client; reading the events keeps our queue empty
  // and tells us to look the keycodes up again.
  void drain_events(Display* d) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        mapped_ = false;
      }
    }
  }

  void rebuild(Display* d) {
    const KeyboardMap map = KeyboardMap::read(d);
    const auto positions = letter_positions(d);
    keycodes_.clear();
    for (const auto& [key, syms] : key_symbols()) {
      std::vector<KeyCode> codes;
      if (auto it = positions.find(key); it != positions.end()) {
        codes.push_back(it->second);
      } else {
        for (KeySym s : syms)
          for (KeyCode kc : map.keycodes_for(s)) codes.push_back(kc);
      }
      if (!codes.empty()) keycodes_.push_back({key, codes});
    }
    mapped_ = true;
    int opcode = 0, event = 0, error = 0;
    pointer_id_ = -1;
    if (XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) {
      int major = 2, minor = 2;
      if (XIQueryVersion(d, &major, &minor) == Success) {
        int id = -1;
        if (XIGetClientPointer(d, None, &id)) pointer_id_ = id;
        // Before 2.1 raw events stop while another client holds a grab: keep polling there.
        if (raw_events_ != d && (major > 2 || (major == 2 && minor >= 1))) select_raw_events(d);
      }
    }
  }

  void select_raw_events(Display* d) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    if (XISelectEvents(d, DefaultRootWindow(d), &mask, 1) == Success) {
      XFlush(d);
      raw_events_ = d;
    }
  }

  void read_side_buttons(Display* d, KeySnapshot& snap) {
    Window root_ret = 0, child_ret = 0;
    double root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    if (!XIQueryPointer(d, pointer_id_, DefaultRootWindow(d), &root_ret, &child_ret, &root_x, &root_y, &win_x,
                        &win_y, &buttons, &mods, &group))
      return;
    // Buttons 8 and 9 are the side buttons (back, forward).
    auto down = [&](int button) {
      return button / 8 < buttons.mask_len && (buttons.mask[button / 8] & (1 << (button % 8))) != 0;
    };
    if (down(8)) snap.set(Key::MouseBack);
    if (down(9)) snap.set(Key::MouseForward);
    if (buttons.mask) XFree(buttons.mask);
  }

  std::mutex mutex_;
  OwnDisplay display_;
  const std::shared_ptr<TypingMarks> marks_;
  const int wake_fd_;                // written when the waiting thread is asked to stop
  const Display* raw_events_ = nullptr;  // the display raw events are selected on
  bool mapped_ = false;
  int pointer_id_ = -1;
  std::vector<std::pair<Key, std::vector<KeyCode>>> keycodes_;
};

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

struct XkbFree {
  void operator()(XkbDescPtr x) const {
    if (x) XkbFreeKeyboard(x, 0, True);
  }
};
using XkbPtr = std::unique_ptr<XkbDescRec, XkbFree>;

// What typing has changed on the keyboard and not yet put back, as its record file holds it: Caps Lock
// let go for the strokes, and spare key codes bound to a keysym (each keeps its binding until the code is
// needed for another keysym or the program ends, so an application that reads its key events late still
// translates them with the binding they were typed with). The changes live on one X server: the record
// names that server's session, and only that session's keyboard is repaired from it.
struct KeyboardChanges {
  std::string server;  // the X session the changes were made on
  bool caps_unlocked = false;
  std::map<int, std::uint32_t> bound;  // key code -> keysym

  bool empty() const { return !caps_unlocked && bound.empty(); }

  // Empty when nothing is left to put back.
  std::string text() const {
    if (empty()) return {};
    std::string out;
    if (!server.empty()) out += "server " + server + "\n";
    if (caps_unlocked) out += "caps-unlocked\n";
    for (const auto& [kc, sym] : bound) out += "bound " + std::to_string(kc) + " " + std::to_string(sym) + "\n";
    return out;
  }

  // Lines it does not know are skipped: a damaged record repairs what it still names.
  static KeyboardChanges parse(const std::string& text) {
    KeyboardChanges c;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string what;
      words >> what;
      if (what == "server") {
        words >> c.server;
      } else if (what == "caps-unlocked") {
        c.caps_unlocked = true;
      } else if (what == "bound") {
        long kc = 0;
        unsigned long sym = 0;
        if (words >> kc >> sym && kc >= 8 && kc <= 255 && sym != 0 && sym <= 0xFFFFFFFFul)
          c.bound[static_cast<int>(kc)] = static_cast<std::uint32_t>(sym);
      }
    }
    return c;
  }
};

// The X server's session, as a random name kept on its root window: it lasts exactly as long as the
// server (and its keyboard) does, so a record that names it belongs to the keyboard in front of us. Made
// under a server grab when `create`, so that two programs starting together agree on one name. Empty
// when there is none (and `create` is false) or it cannot be read.
std::string x_session_name(Display* d, bool create) {
  const Atom atom = XInternAtom(d, "_TOVREN_X_SESSION", False);
  const auto read = [&] {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, DefaultRootWindow(d), atom, 0, 64, False, XA_STRING, &type, &format, &count, &after,
                           &data) == Success &&
        data && type == XA_STRING && format == 8)
      out.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return out;
  };
  if (!create) return read();
  XGrabServer(d);
  std::string name = read();
  if (name.empty()) {
    std::random_device random;
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) name += hex[random() % 16];
    XChangeProperty(d, DefaultRootWindow(d), atom, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
  }
  XUngrabServer(d);
  XSync(d, False);
  return name;
}

// Whether the connection's server is still there, without a call into Xlib (which would take a lost
// connection to the I/O error handler, and that never returns).
bool connection_alive(Display* d) {
  pollfd p{ConnectionNumber(d), POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) return true;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
  if (p.revents & POLLIN) {
    char c = 0;
    return ::recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
  }
  return true;
}

// Whether `kc` still holds exactly the binding typing gave it (one group, one level, that keysym).
bool holds_our_binding(XkbDescPtr xkb, int kc, std::uint32_t sym) {
  if (kc < xkb->min_key_code || kc > xkb->max_key_code) return false;
  return XkbKeyNumGroups(xkb, kc) == 1 && XkbKeyGroupWidth(xkb, kc, 0) == 1 &&
         static_cast<std::uint32_t>(XkbKeySymEntry(xkb, kc, 0, 0)) == sym;
}

// Gives the codes back their empty mapping, those that still hold our binding only; one map change.
void clear_bindings(Display* d, const std::map<int, std::uint32_t>& bound) {
  if (bound.empty()) return;
  XkbPtr xkb(XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
  if (!xkb || !xkb->map) return;
  int lo = 256, hi = -1;
  for (const auto& [kc, sym] : bound) {
    if (!holds_our_binding(xkb.get(), kc, sym)) continue;
    if (XkbChangeTypesOfKey(xkb.get(), kc, 0, XkbGroup1Mask, nullptr, nullptr) != Success) continue;
    xkb->map->key_sym_map[kc].group_info = XkbSetGroupInfo(0, XkbWrapIntoRange, 0);
    lo = std::min(lo, kc);
    hi = std::max(hi, kc);
  }
  if (hi < lo) return;
  XkbMapChangesRec changes{};
  changes.changed = XkbKeySymsMask;
  changes.first_key_sym = static_cast<KeyCode>(lo);
  changes.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
  XkbChangeMap(d, xkb.get(), &changes);
  XSync(d, False);
}

bool caps_locked_now(Display* d) {
  XkbStateRec st{};
  return XkbGetState(d, XkbUseCoreKbd, &st) == Success && (st.locked_mods & LockMask) != 0;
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
      if (XDevice* dev = XOpenDevice(d, static_cast<XID>(info[i].deviceid))) devices_.push_back(dev);
    }
    XIFreeDeviceInfo(info);
  }
  ~KeyboardDevices() {
    for (XDevice* dev : devices_) XCloseDevice(d_, dev);
  }
  KeyboardDevices(const KeyboardDevices&) = delete;
  KeyboardDevices& operator=(const KeyboardDevices&) = delete;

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
};

class XTestTyping;

// One text's (or one chord's) strokes and the keyboard state around them. It lets go of the modifier keys
// the user holds (they would turn strokes into shortcuts) and of a latched modifier, unlocks Caps Lock, and
// pins the keyboard group the keymap is read for. Afterwards it presses again the modifier keys the user
// still holds, on the device that holds them (their own releases meanwhile are told apart from ours by
// counting the raw key events of that device), locks Caps Lock again, and leaves the keyboard in a group
// the user switched to meanwhile. Nothing it pressed itself is left down.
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
  // One key event of ours, in the group the keymap was read for. A press is refused (false) once the
  // program is ending; a release always goes, so that no key of ours stays down.
  bool key(KeyCode kc, bool press);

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
  };
  void send_key(KeyCode kc, bool press, XDevice* device);
  void track();
  void raw_events(bool on);

  XTestTyping& owner_;
  Display* d_;
  bool ok_ = false;
  bool caps_unlocked_ = false;
  int pinned_group_ = 0;  // the locked group the keymap is read for
  std::optional<int> user_group_;
  keyplan::KeyState state_;
  std::vector<std::uint8_t> held_;
  std::optional<KeyboardDevices> devices_;
  std::vector<Released> released_;        // modifier keys of the user's we let go of
  std::vector<KeyCode> down_;             // keys we pressed and have not let go of yet
};

class XTestTyping final : public SyntheticInput {
 public:
  explicit XTestTyping(std::shared_ptr<TypingMarks> marks) : marks_(std::move(marks)) {}

  bool type_text(std::string_view utf8) override {
    std::lock_guard lock(mutex_);
    Display* d = usable_display();
    if (!d || utf8.empty()) return false;
    std::vector<std::uint32_t> syms;
    for (std::size_t i = 0; i < utf8.size();) {
      const KeySym sym = keysym_for_char(text::next_scalar(utf8, i));
      if (sym == 0) return false;
      syms.push_back(static_cast<std::uint32_t>(sym));
    }
    return send(d, syms, false);
  }

  bool press_ctrl_v() override {
    std::lock_guard lock(mutex_);
    Display* d = usable_display();
    if (!d) return false;
    return send(d, {static_cast<std::uint32_t>(XK_v)}, true);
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
    written_ = "?";  // not what any record says: the next write replaces or removes it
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

  // Types `syms`, or the paste chord. False when the keyboard state would change what the strokes mean,
  // the keysyms cannot all be given, or the program began to end before every stroke was sent.
  bool send(Display* d, const std::vector<std::uint32_t>& syms, bool paste_chord) {
    if (stopping_) return false;
    TypingSession session(*this, d);
    if (!session.ok()) return false;
    // A modifier that could not be let go and is neither Shift, Caps Lock, Num Lock nor a level shift
    // would turn the strokes into shortcuts.
    const unsigned harmless = ShiftMask | LockMask | XkbKeysymToModifiers(d, XK_Num_Lock) |
                              XkbKeysymToModifiers(d, XK_ISO_Level3_Shift) | XkbKeysymToModifiers(d, XK_Mode_switch);
    if ((session.state().mods & ~harmless & 0xFF) != 0) return false;

    XkbPtr xkb(XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    if (!xkb || !xkb->map) return false;
    const keyplan::Keymap map = keymap_from_xkb(xkb.get());

    if (paste_chord) {
      const KeyCode ctrl = modifier_key(d, ControlMapIndex, session);
      if (ctrl == 0) return false;
      if (const auto v = v_key(map, session))
        return session.key(ctrl, true) && session.key(*v, true) && session.key(*v, false) && session.key(ctrl, false);
    }

    // Codes bound earlier that the keyboard no longer holds as we left them are not ours any more.
    for (auto it = changes_.bound.begin(); it != changes_.bound.end();) {
      if (holds_our_binding(xkb.get(), it->first, it->second)) {
        ++it;
      } else {
        last_use_.erase(it->first);
        it = changes_.bound.erase(it);
      }
    }
    // Free codes first; then our own bound codes, the longest unused first, but none whose keysym this
    // text needs (the plan strikes it as it is).
    std::vector<std::uint8_t> spare;
    for (const auto& key : map.keys)
      if (key.groups.empty() && key.keycode != 0 && !session.user_holds(key.keycode)) spare.push_back(key.keycode);
    std::vector<std::pair<std::uint64_t, int>> reusable;
    for (const auto& [kc, sym] : changes_.bound)
      if (std::find(syms.begin(), syms.end(), sym) == syms.end() && !session.user_holds(static_cast<KeyCode>(kc)))
        reusable.push_back({last_use_[kc], kc});
    std::sort(reusable.begin(), reusable.end());
    for (const auto& [use, kc] : reusable) spare.push_back(static_cast<std::uint8_t>(kc));

    const KeyCode shift_code = modifier_key(d, ShiftMapIndex, session);
    const std::optional<std::uint8_t> shift =
        shift_code != 0 ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(shift_code)) : std::nullopt;
    const auto plan = keyplan::plan_keys(map, session.state(), syms, shift, spare, session.held());
    if (!plan) return false;

    if (!plan->bind.empty()) {
      int lo = 255, hi = 0;
      for (std::size_t i = 0; i < plan->bind.size(); ++i) {
        const int kc = plan->bind_codes[i];
        int types[XkbNumKbdGroups] = {XkbOneLevelIndex, XkbOneLevelIndex, XkbOneLevelIndex, XkbOneLevelIndex};
        if (XkbChangeTypesOfKey(xkb.get(), kc, 1, XkbGroup1Mask, types, nullptr) != Success) return false;
        KeySym* out = XkbResizeKeySyms(xkb.get(), kc, 1);
        if (!out) return false;
        out[0] = plan->bind[i];
        xkb->map->key_sym_map[kc].group_info = XkbSetGroupInfo(1, XkbWrapIntoRange, 0);
        lo = std::min(lo, kc);
        hi = std::max(hi, kc);
      }
      // Written down first: a run that ends before it puts them back has the next start do it.
      for (std::size_t i = 0; i < plan->bind.size(); ++i) changes_.bound[plan->bind_codes[i]] = plan->bind[i];
      write_record();
      // One change for the whole text: every client refetches the mapping once.
      XkbMapChangesRec changes{};
      changes.changed = XkbKeySymsMask;
      changes.first_key_sym = static_cast<KeyCode>(lo);
      changes.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
      if (!XkbChangeMap(d, xkb.get(), &changes)) return false;
      XSync(d, False);
    }
    ++uses_;
    for (const auto& s : plan->strokes)
      if (changes_.bound.count(s.keycode)) last_use_[s.keycode] = uses_;

    if (paste_chord) {
      const KeyCode ctrl = modifier_key(d, ControlMapIndex, session);
      const auto& v = plan->strokes.front();
      return session.key(ctrl, true) && session.key(v.keycode, true) && session.key(v.keycode, false) &&
             session.key(ctrl, false);
    }
    for (const auto& s : plan->strokes) {
      if (s.shift && !session.key(*shift, true)) return false;
      if (!session.key(s.keycode, true) || !session.key(s.keycode, false)) return false;
      if (s.shift && !session.key(*shift, false)) return false;
    }
    XSync(d, False);
    return true;
  }

  Display* usable_display() {
    Display* d = display_.get();
    if (!d) return nullptr;
    if (!xtest_checked_) {
      int ev = 0, err = 0, major = 0, minor = 0;
      xtest_ = XTestQueryExtension(d, &ev, &err, &major, &minor);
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
  int xkb_event_ = 0;   // the keyboard extension's first event code
  std::filesystem::path record_file_;
  std::string written_;          // what the record file holds
  std::string server_;           // the X session of the typing's connection
  std::optional<KeyboardChanges> left_;  // what a previous run left, until a display answers
  KeyboardChanges changes_;      // what typing changed and has not put back
  std::map<int, std::uint64_t> last_use_;  // bound code -> the text that last struck it
  std::uint64_t uses_ = 0;
};

TypingSession::TypingSession(XTestTyping& owner, Display* d) : owner_(owner), d_(d) {
  XkbStateRec before{};
  if (XkbGetState(d, XkbUseCoreKbd, &before) != Success) return;
  raw_events(true);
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
    // Without XInput 2 the devices cannot be told apart: the keys go through the XTest device.
    if (!mods.empty() && owner_.xi_opcode_ >= 0) devices_.emplace(d);
    for (KeyCode kc : mods) {
      const auto holders = devices_ ? devices_->holding(kc) : std::vector<XDevice*>{};
      if (holders.empty()) released_.push_back({kc, nullptr, {}});
      for (XDevice* dev : holders) released_.push_back({kc, dev, {}});
    }
  }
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
  track();
  state_.group = now.group;
  state_.mods = now.mods;
  ok_ = true;
}

TypingSession::~TypingSession() {
  // A text cut off between a press and its release (the program began to end) leaves nothing down.
  for (auto it = down_.rbegin(); it != down_.rend(); ++it) XTestFakeKeyEvent(d_, *it, False, CurrentTime);
  XSync(d_, False);
  track();
  for (auto& r : released_) {
    if (!r.counts.user_holds()) continue;
    send_key(r.kc, true, r.device);
    ++r.counts.our_presses;
  }
  XSync(d_, False);
  // The server has seen every event of ours: the poller may read the keys as they are.
  for (KeyCode kc : down_) owner_.marks_->strike(kc, false);
  for (const auto& r : released_) owner_.marks_->hold(r.kc, false);
  if (caps_unlocked_) {
    XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, LockMask);
    XSync(d_, False);
    owner_.note_caps(false);
  }
  // The user's group, unless they switched once more after our last stroke (then theirs is already on).
  XkbStateRec st{};
  if (user_group_ && XkbGetState(d_, XkbUseCoreKbd, &st) == Success && st.locked_group == pinned_group_)
    XkbLockGroup(d_, XkbUseCoreKbd, static_cast<unsigned>(*user_group_));
  raw_events(false);
  XSync(d_, False);
  while (XPending(d_) > 0) {
    XEvent e;
    XNextEvent(d_, &e);
  }
}

void TypingSession::send_key(KeyCode kc, bool press, XDevice* device) {
  if (device) {
    XTestFakeDeviceKeyEvent(d_, device, kc, press ? True : False, nullptr, 0, CurrentTime);
  } else {
    XTestFakeKeyEvent(d_, kc, press ? True : False, CurrentTime);
  }
}

bool TypingSession::key(KeyCode kc, bool press) {
  if (press && owner_.stopping_) return false;
  if (press) owner_.marks_->strike(kc, true);  // before the server can see it
  // The group is put back and the stroke sent under one server grab, so no other client's group change
  // can come between the two: a group the user switches to in the middle would change what the remaining
  // strokes type. A lock to the group already locked changes nothing and announces nothing; a switch of
  // the user's shows up as a state event (track), and their group is the one left afterwards.
  XGrabServer(d_);
  XkbLockGroup(d_, XkbUseCoreKbd, static_cast<unsigned>(pinned_group_));
  XTestFakeKeyEvent(d_, kc, press ? True : False, CurrentTime);
  XUngrabServer(d_);
  // One round trip a stroke, outside the grab: the server serves other clients while it waits for our
  // next stroke, and has seen this one when it answers.
  XSync(d_, False);
  if (press) {
    down_.push_back(kc);
  } else {
    down_.erase(std::remove(down_.begin(), down_.end(), kc), down_.end());
    owner_.marks_->strike(kc, false);
  }
  track();
  return true;
}

// Reads the raw key events that arrived and counts those of the keys we let go of, by the device they
// came from: our own XTest events are processed before the server answers our next request, so after a
// round trip the counts are whole.
void TypingSession::track() {
  const int opcode = owner_.xi_opcode_;
  while (XPending(d_) > 0) {
    XEvent e;
    XNextEvent(d_, &e);
    if (e.type == owner_.xkb_event_) {
      // Our own locks only ever lock the pinned group: any other locked group is the user's choice.
      const auto* xkb = reinterpret_cast<const XkbEvent*>(&e);
      if (xkb->any.xkb_type == XkbStateNotify && xkb->state.locked_group != pinned_group_)
        user_group_ = xkb->state.locked_group;
      continue;
    }
    if (opcode < 0 || e.xcookie.type != GenericEvent || e.xcookie.extension != opcode) continue;
    if (!XGetEventData(d_, &e.xcookie)) continue;
    if (e.xcookie.evtype == XI_RawKeyPress || e.xcookie.evtype == XI_RawKeyRelease) {
      const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
      for (auto& r : released_) {
        if (r.kc != static_cast<KeyCode>(raw->detail)) continue;
        if (r.device && static_cast<int>(r.device->device_id) != raw->sourceid) continue;
        ++(e.xcookie.evtype == XI_RawKeyPress ? r.counts.seen_presses : r.counts.seen_releases);
      }
    }
    XFreeEventData(d_, &e.xcookie);
  }
  // Really let go on every device that held it: the poller sees it.
  for (const auto& r : released_) {
    const bool still = std::any_of(released_.begin(), released_.end(),
                                   [&](const Released& o) { return o.kc == r.kc && o.counts.user_holds(); });
    if (!still) owner_.marks_->hold(r.kc, false);
  }
}

void TypingSession::raw_events(bool on) {
  const unsigned group_lock = on ? XkbGroupLockMask : 0;
  XkbSelectEventDetails(d_, XkbUseCoreKbd, XkbStateNotify, XkbGroupLockMask, group_lock);
  if (owner_.xi_opcode_ < 0) {
    XSync(d_, False);
    return;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) {
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
  }
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(d_, DefaultRootWindow(d_), &mask, 1);
  XSync(d_, False);
}

class X11Foreground final : public ForegroundWindow {
 public:
  std::optional<ForegroundApp> foreground_app() override {
    std::lock_guard lock(mutex_);
    Display* d = display_.get();
    if (!d) return std::nullopt;
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
    }
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    const auto window = read_cardinal(d, DefaultRootWindow(d), active, XA_WINDOW);
    if (!window || *window == 0) return std::nullopt;
    const auto pid = read_cardinal(d, static_cast<Window>(*window), pid_atom, XA_CARDINAL);
    if (!pid || *pid == 0) return std::nullopt;
    return process_app(static_cast<std::uint32_t>(*pid));
  }

  static std::optional<ForegroundApp> process_app(std::uint32_t pid) {
    ForegroundApp app;
    app.pid = pid;
    const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(pid);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(proc / "exe", ec);
    if (!ec) {
      app.image_path = exe.string();
      app.name = exe.filename().string();
    } else {
      std::ifstream comm(proc / "comm");
      std::getline(comm, app.name);
    }
    if (app.name.empty()) return std::nullopt;
    return app;
  }

 private:
  static std::optional<unsigned long> read_cardinal(Display* d, Window w, Atom prop, Atom type) {
    Atom actual_type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, prop, 0, 1, False, type, &actual_type, &format, &count, &after, &data) != Success)
      return std::nullopt;
    std::optional<unsigned long> out;
    if (data && count == 1 && format == 32) out = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return out;
  }

  std::mutex mutex_;
  OwnDisplay display_;
};

}  // namespace

InputServices make_linux_input_services() {
  InputServices s;
  auto marks = std::make_shared<TypingMarks>();
  s.keys = std::make_shared<X11KeyPoller>(marks);
  s.typing = std::make_shared<XTestTyping>(marks);
  s.clipboard = make_gtk_clipboard();
  s.media = make_mpris_media_control();
  s.foreground = std::make_shared<X11Foreground>();
  return s;
}

}  // namespace tovren::platform
