#pragma once
// The parts of the X11 input backend, one job to a file: the key plan (input_x11_keyplan.cpp), the key
// poller (input_x11_keys.cpp), the typing session with its marks and keyboard devices
// (input_x11_typing.cpp), the keyboard record with the X session's name (input_x11_record.cpp) and the
// foreground window (input_x11_foreground.cpp). Included by those files only.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <bitset>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/input.h"

namespace tovren::platform::x11 {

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

// A server grab: while it is in force the server serves this connection alone and does not even set up a
// new one. A thread of ours in XOpenDisplay waits for that setup holding Xlib's process-wide lock, the lock
// the extension libraries (XInput, XTest) take to find their data for a display, also to turn an event of
// theirs read from the wire into its struct. So the rule for every grab: once it has reached the server,
// nothing under it calls into an extension library or reads an extension's events, and its end is sent at
// once, not with whatever request flushes next. Either would wait on that thread, which waits on the grab,
// and the server would stay grabbed for good: the whole desktop frozen. The keyboard extension is Xlib's
// own (it finds its data on the display itself): its requests and events are safe under a grab, and so is
// a round trip on a connection that selects no other extension's events.
class ServerGrab {
 public:
  explicit ServerGrab(Display* d) : d_(d) { XGrabServer(d_); }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;
  ~ServerGrab() { end(); }

  void end() noexcept {
    if (!d_) return;
    XUngrabServer(d_);
    XFlush(d_);
    d_ = nullptr;
  }

 private:
  Display* d_;
};

// What typing does to keys, told to the key poller so that the program's own key events never reach the
// hotkey logic: modifier keys the user holds that typing let go of read as down, and keys typing strikes
// read as up. The poller reads its key state on another connection and may look at these marks a while
// after the server answered it, so a mark counts from the moment it is set until the poller's first look
// after it was cleared: whatever key state the poller got, the marks that applied to it are still there.
struct TypingMarks {
  std::mutex mutex;
  std::bitset<256> held, held_since;
  std::bitset<256> struck, struck_since;
  // While the Ctrl+Shift+Space hotkey is held back from the windows: the chord's last key (Space) and all
  // of its keys, set by the poller.
  std::bitset<256> chord_last, chord_keys;

  void set_chord(const std::bitset<256>& last, const std::bitset<256>& keys) {
    std::lock_guard lock(mutex);
    chord_last = last;
    chord_keys = keys;
  }
  std::pair<std::bitset<256>, std::bitset<256>> chord() {
    std::lock_guard lock(mutex);
    return {chord_last, chord_keys};
  }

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
  // A text is being typed: a run that ends in the middle may leave down, on the XTest keyboard, the keys
  // its strokes press. Only those: every other key the XTest keyboard holds belongs to another client (an
  // on-screen keyboard's latched Shift, a remote desktop's held key).
  bool typing = false;
  std::set<int> pressed;  // key codes the text's strokes press
  // Keys another client held on the XTest keyboard that the text let go of for its strokes (modifiers, so
  // that the strokes are no shortcuts), to be pressed again when the text ends.
  std::set<int> let_go;

  bool empty() const { return !caps_unlocked && bound.empty() && !typing && let_go.empty(); }

  // Empty when nothing is left to put back.
  std::string text() const;
  // Lines it does not know are skipped: a damaged record repairs what it still names.
  static KeyboardChanges parse(const std::string& text);
};

// The X server's session, as a random name kept on its root window: it lasts exactly as long as the
// server (and its keyboard) does, so a record that names it belongs to the keyboard in front of us. Made
// under a server grab when `create`, so that two programs starting together agree on one name. Empty
// when there is none (and `create` is false) or it cannot be read.
std::string x_session_name(Display* d, bool create);

// Whether the connection's server is still there, without a call into Xlib (which would take a lost
// connection to the I/O error handler, and that never returns).
bool connection_alive(Display* d);

// Whether `kc` still holds exactly the binding typing gave it (one group, one level, that keysym).
bool holds_our_binding(XkbDescPtr xkb, int kc, std::uint32_t sym);

// Gives the codes back their empty mapping, those that still hold our binding only; one map change.
void clear_bindings(Display* d, const std::map<int, std::uint32_t>& bound);

bool caps_locked_now(Display* d);

// Lets go of those of `codes` the XTest keyboard holds: the server keeps a key its XTest sender pressed
// down after the sender is gone, where it repeats into the focused window and keeps the screen awake. Keys
// of the XTest keyboard not named stay as they are: they are other clients'.
void release_xtest_keys(Display* d, const std::set<int>& codes);

// Presses again, on the XTest keyboard, those of `codes` it no longer holds.
void press_xtest_keys(Display* d, const std::set<int>& codes);

// Queues a key event of the XTest keyboard in the connection's buffer, as XTestFakeKeyEvent does, but
// without its look-up of the extension's data for the display: that look-up may take Xlib's process-wide
// lock, which a call under a server grab that has reached the server must never wait on (see ServerGrab).
// `opcode` is the XTEST extension's major opcode.
void queue_xtest_key(Display* d, int opcode, KeyCode kc, bool press);

std::shared_ptr<KeyPoller> make_key_poller(std::shared_ptr<TypingMarks> marks);
std::shared_ptr<SyntheticInput> make_xtest_typing(std::shared_ptr<TypingMarks> marks);
std::shared_ptr<ForegroundWindow> make_foreground_window();

}  // namespace tovren::platform::x11
