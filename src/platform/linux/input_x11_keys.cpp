// The key poller: the keys down now, read with XQueryKeymap on a connection of its own, and raw input
// events to wait for.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/linux/input_x11_parts.h"

namespace tovren::platform::x11 {

namespace {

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

class X11KeyPoller final : public KeyPoller {
 public:
  explicit X11KeyPoller(std::shared_ptr<TypingMarks> marks)
      : marks_(std::move(marks)), wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~X11KeyPoller() override {
    if (grab_) xcb_disconnect(grab_);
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

  // A passive grab of Space with Ctrl and Shift (and with Caps Lock or Num Lock on as well), on a
  // connection of its own: the server gives the whole keyboard to it from that press until Space is let go,
  // so neither the press nor its repeats nor a later Space reach the focused window when Ctrl goes up
  // first. An xcb connection, so that a grab another program holds already is an answer, not a fatal
  // Xlib error. Its events are only dropped: the key state is read as ever.
  void hold_back_chord(bool on) override {
    std::lock_guard lock(mutex_);
    if (grab_ && xcb_connection_has_error(grab_)) {
      xcb_disconnect(grab_);
      grab_ = nullptr;
      grabbed_.clear();
    }
    if (grab_) drop_grab_events();
    if (!on) {
      release_chord();
      return;
    }
    Display* d = display_.get();
    if (!d) return;
    drain_events(d);
    if (!mapped_) rebuild(d);
    std::vector<KeyCode> codes;
    for (const auto& [key, kcs] : keycodes_)
      if (key == Key::Space) codes = kcs;
    if (grab_ && codes == grabbed_) return;
    release_chord();
    if (codes.empty()) return;
    if (!grab_) {
      grab_ = xcb_connect(DisplayString(d), nullptr);
      if (xcb_connection_has_error(grab_)) {
        xcb_disconnect(grab_);
        grab_ = nullptr;
        return;
      }
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(grab_)).data->root;
    const auto num_lock = static_cast<std::uint16_t>(XkbKeysymToModifiers(d, XK_Num_Lock));
    const std::uint16_t chord = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
    bool refused = false;
    for (KeyCode kc : codes) {
      for (std::uint16_t extra : {std::uint16_t{0}, std::uint16_t{XCB_MOD_MASK_LOCK}, num_lock,
                                  static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | num_lock)}) {
        const auto cookie = xcb_grab_key_checked(grab_, 0, root, static_cast<std::uint16_t>(chord | extra), kc,
                                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t* error = xcb_request_check(grab_, cookie)) {
          refused = true;
          std::free(error);
        }
      }
    }
    grabbed_ = codes;
    std::bitset<256> last, all;
    for (const auto& [key, kcs] : keycodes_)
      for (KeyCode kc : kcs) {
        if (key == Key::Space) last.set(kc);
        if (key == Key::Space || key == Key::Control || key == Key::Shift) all.set(kc);
      }
    marks_->set_chord(last, all);
    if (refused && !refusal_told_) {
      spdlog::warn("Another program holds Ctrl+Shift+Space: its keys may reach the focused window");
      refusal_told_ = true;
    }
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

  void drop_grab_events() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(grab_)) std::free(e);
  }

  void release_chord() {
    if (!grab_ || grabbed_.empty()) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(grab_)).data->root;
    for (KeyCode kc : grabbed_) xcb_ungrab_key(grab_, kc, root, XCB_MOD_MASK_ANY);
    xcb_flush(grab_);
    grabbed_.clear();
    marks_->set_chord({}, {});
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
  xcb_connection_t* grab_ = nullptr;  // where the chord's Space is grabbed
  std::vector<KeyCode> grabbed_;      // the Space codes grabbed there
  bool refusal_told_ = false;
};

}  // namespace

std::shared_ptr<KeyPoller> make_key_poller(std::shared_ptr<TypingMarks> marks) {
  return std::make_shared<X11KeyPoller>(std::move(marks));
}

}  // namespace tovren::platform::x11
