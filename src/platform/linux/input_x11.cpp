// Key polling, synthetic typing and the foreground application over X11.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "platform/linux/input_linux.h"
#include "platform/linux/input_linux_parts.h"

namespace tovren::platform {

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

class X11KeyPoller final : public KeyPoller {
 public:
  X11KeyPoller() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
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
    keycodes_.clear();
    for (const auto& [key, syms] : key_symbols()) {
      std::vector<KeyCode> codes;
      for (KeySym s : syms)
        for (KeyCode kc : map.keycodes_for(s)) codes.push_back(kc);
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
  const int wake_fd_;                // written when the waiting thread is asked to stop
  const Display* raw_events_ = nullptr;  // the display raw events are selected on
  bool mapped_ = false;
  int pointer_id_ = -1;
  std::vector<std::pair<Key, std::vector<KeyCode>>> keycodes_;
};

class XTestTyping final : public SyntheticInput {
 public:
  bool type_text(std::string_view utf8) override {
    std::lock_guard lock(mutex_);
    Display* d = usable_display();
    if (!d || utf8.empty()) return false;
    const KeyboardMap map = KeyboardMap::read(d);
    std::map<char32_t, std::pair<KeyCode, bool>> by_char;  // first keycode and level that gives the char
    for (std::size_t i = 0; i < map.syms.size(); ++i) {
      for (int level = 1; level >= 0; --level) {  // so that an unshifted entry wins
        const KeySym sym = map.syms[i][static_cast<std::size_t>(level)];
        if (sym == NoSymbol) continue;
        const char32_t c = gdk_keyval_to_unicode(static_cast<guint>(sym));
        if (c == 0) continue;
        auto it = by_char.find(c);
        const std::pair<KeyCode, bool> entry{static_cast<KeyCode>(map.min_keycode + static_cast<int>(i)), level == 1};
        if (it == by_char.end() || (it->second.second && !entry.second)) by_char[c] = entry;
      }
    }
    const auto shift = map.keycodes_for(XK_Shift_L);
    std::vector<std::pair<KeyCode, bool>> plan;
    for (std::size_t i = 0; i < utf8.size();) {
      const char32_t c = text::next_scalar(utf8, i);
      auto it = by_char.find(c);
      if (it == by_char.end()) return false;  // this keymap cannot type it: the caller pastes instead
      if (it->second.second && shift.empty()) return false;
      plan.push_back(it->second);
    }
    for (const auto& [kc, shifted] : plan) {
      if (shifted) XTestFakeKeyEvent(d, shift.front(), True, CurrentTime);
      XTestFakeKeyEvent(d, kc, True, CurrentTime);
      XTestFakeKeyEvent(d, kc, False, CurrentTime);
      if (shifted) XTestFakeKeyEvent(d, shift.front(), False, CurrentTime);
    }
    XSync(d, False);
    return true;
  }

  bool press_ctrl_v() override {
    std::lock_guard lock(mutex_);
    Display* d = usable_display();
    if (!d) return false;
    const KeyboardMap map = KeyboardMap::read(d);
    const auto ctrl = map.keycodes_for(XK_Control_L);
    const auto v = map.keycodes_for(XK_v);
    if (ctrl.empty() || v.empty()) return false;
    XTestFakeKeyEvent(d, ctrl.front(), True, CurrentTime);
    XTestFakeKeyEvent(d, v.front(), True, CurrentTime);
    XTestFakeKeyEvent(d, v.front(), False, CurrentTime);
    XTestFakeKeyEvent(d, ctrl.front(), False, CurrentTime);
    XSync(d, False);
    return true;
  }

 private:
  Display* usable_display() {
    Display* d = display_.get();
    if (!d) return nullptr;
    if (!xtest_checked_) {
      int ev = 0, err = 0, major = 0, minor = 0;
      xtest_ = XTestQueryExtension(d, &ev, &err, &major, &minor);
      xtest_checked_ = true;
    }
    if (!xtest_) return nullptr;
    // Keep the queue empty (mapping changes are announced to every client).
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
    }
    return d;
  }

  std::mutex mutex_;
  OwnDisplay display_;
  bool xtest_checked_ = false;
  bool xtest_ = false;
};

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
  s.keys = std::make_shared<X11KeyPoller>();
  s.typing = std::make_shared<XTestTyping>();
  s.clipboard = make_gtk_clipboard();
  s.media = make_mpris_media_control();
  s.foreground = std::make_shared<X11Foreground>();
  return s;
}

}  // namespace tovren::platform
