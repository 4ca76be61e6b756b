#pragma once
// Input services of dictation: key-state polling by our own key names, synthetic typing and the paste
// chord, clipboard text, pausing and resuming media players, and the foreground application.
#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

namespace tovren::platform {

// The keys the hotkey poller looks at. Everything from Backspace on is an "ordinary" key: pressing one
// while the hotkey is held cancels the dictation. Space, modifiers and the super keys are not ordinary.
enum class Key : std::uint8_t {
  Escape,
  RightAlt,
  F24,
  Control,
  Shift,
  Space,
  MouseBack,     // first side button
  MouseForward,  // second side button
  // ordinary keys, in the order the poller scans them
  Backspace,
  Tab,
  Enter,
  PageUp,
  PageDown,
  End,
  Home,
  Left,
  Up,
  Right,
  Down,
  Select,
  Print,
  Execute,
  PrintScreen,
  Insert,
  Delete,
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  Semicolon,
  Equal,
  Comma,
  Minus,
  Period,
  Slash,
  Grave,
  BracketLeft,
  Backslash,
  BracketRight,
  Apostrophe,
  Less,  // the extra key beside left Shift on 102-key keyboards
  Count_
};

inline constexpr std::size_t kKeyCount = static_cast<std::size_t>(Key::Count_);
inline constexpr Key kFirstOrdinaryKey = Key::Backspace;

// Our key for a test host key name: "right_alt", "f24", "ctrl", "shift", "space", "esc", "mouse4"
// (first side button), "mouse5", "enter", "tab", "backspace", "a".."z", "0".."9", "f1".."f12".
std::optional<Key> key_from_name(std::string_view name);

// Which keys are down at one instant.
class KeySnapshot {
 public:
  bool down(Key k) const { return bits_.test(static_cast<std::size_t>(k)); }
  void set(Key k, bool down = true) { bits_.set(static_cast<std::size_t>(k), down); }
  bool any_ordinary_down() const {
    for (std::size_t i = static_cast<std::size_t>(kFirstOrdinaryKey); i < kKeyCount; ++i)
      if (bits_.test(i)) return true;
    return false;
  }
  bool operator==(const KeySnapshot&) const = default;

 private:
  std::bitset<kKeyCount> bits_;
};

// Physical key state, polled. Called from one thread (the hotkey thread).
class KeyPoller {
 public:
  virtual ~KeyPoller() = default;
  // The keys down now. When the key state cannot be read (no display) every key reads as up.
  virtual KeySnapshot poll() = 0;
  // Whether the poller is told of key and button events right now, so that its caller may wait for them
  // instead of polling at a steady interval.
  virtual bool announces_input() { return false; }
  // Waits until `deadline`, until a key or button event arrives (only when announces_input()), or until
  // `stop` is requested, whichever comes first. True when it woke for input. The default cannot tell and
  // sleeps to the deadline.
  virtual bool wait_for_input(std::chrono::steady_clock::time_point deadline, std::stop_token stop);
  // While `on`, the Ctrl+Shift+Space chord is the hotkey: its Space, pressed with Ctrl and Shift down, goes
  // to the poller alone (not the focused window), with its auto-repeats and every key let go until Space
  // is, whatever order the keys go up in. The key state reads the same either way.
  virtual void hold_back_chord(bool on) { (void)on; }
};

// What became of a text given to SyntheticInput::type_text.
enum class TypeResult {
  Typed,     // every key event was delivered
  NotTyped,  // nothing was sent: some character cannot be typed, or there is nowhere to type
  // A beginning of the text was typed, exactly, and then the typing stopped: the program began to end, or
  // the keyboard changed under the text so that the rest could not be typed exactly any more.
  Cut,
};

// Synthetic keyboard input into whatever has the focus. Thread-safe; calls may block briefly.
class SyntheticInput {
 public:
  virtual ~SyntheticInput() = default;
  // Types `text` (UTF-8) as key strokes, each on the keyboard map in force when it is struck: a keymap
  // another client loads in the middle of the text changes no character (the rest is planned again on the
  // new map), and a rest that cannot be typed exactly on it is not typed at all.
  virtual TypeResult type_text(std::string_view text) = 0;
  // Ctrl down, V down, V up, Ctrl up. True when all four were delivered.
  virtual bool press_ctrl_v() = 0;
  // Whether key strokes reach the window that has the keyboard focus. Under a Wayland session they reach
  // only X11 programs (through XWayland): false while a Wayland window has the focus.
  virtual bool reaches_focused_window() { return true; }
  // Typing may change the keyboard for a while (a spare key code bound to a character, Caps Lock let go);
  // each change is written to `file` before it is made, with the display session it was made on, and so
  // is a text under way. What a previous run left written there (it ended while typing) is put back first,
  // as far as the keyboard still holds it, and every key a run cut off in the middle of a text could have
  // left down is let go of (the keys its strokes pressed, those alone, while they are still down), and a
  // key of another client's it let go of for its strokes is pressed again, when it was written for the
  // display session in front of us; it is dropped otherwise.
  virtual void keep_keyboard_record(const std::filesystem::path& file) { (void)file; }
  // For the start of the end of the process: typing under way stops at once (nothing more is struck, its
  // keys are let go) and typing refuses afterwards. Never blocks.
  virtual void stop_typing() {}
  // For the end of the process: typing stops as with stop_typing, and every change typing made that the
  // keyboard still holds is put back. Waits a bounded time for typing under way; what it cannot put back
  // stays written down for the next start. A stroke in flight never leaves its key down: its presses and
  // releases reach the server together or not at all.
  virtual void restore_keyboard() {}
};

// Clipboard text. Every call gives up after `deadline` (a clipboard owner that does not answer).
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // None when the clipboard holds no text, cannot be read or did not answer in time.
  virtual std::optional<std::string> get_text(std::chrono::milliseconds deadline) = 0;
  // False when the text could not be put on the clipboard in time.
  virtual bool set_text(const std::string& text, std::chrono::milliseconds deadline) = 0;
  // How many times a program has been handed text that this process put on the clipboard, counted since
  // the start: a paste that landed shows as a new read. None when the backend cannot tell.
  virtual std::optional<std::uint64_t> read_count() { return std::nullopt; }
};

// The user's media players.
class MediaControl {
 public:
  virtual ~MediaControl() = default;
  // Pauses every player that is playing now; true when at least one was paused.
  virtual bool pause_playing() = 0;
  // Resumes exactly the players the last pause_playing paused (and forgets them).
  virtual void resume_paused() = 0;
};

struct ForegroundApp {
  std::uint32_t pid = 0;
  std::string name;        // the executable's file name, e.g. "firefox-esr"
  std::string image_path;  // the executable's full path when it can be read
  bool operator==(const ForegroundApp&) const = default;
};

// The top-level window that has the keyboard focus: where typed keys and a paste go.
struct FocusedWindow {
  std::uint64_t id = 0;      // the window system's id of the top-level window
  std::string window_class;  // its class as the window names it ("XTerm", "Gnome-terminal")
  std::string instance;      // the instance part of the class hint ("xterm")
  std::string app;           // the application: the executable's file name, else the instance
  bool operator==(const FocusedWindow&) const = default;
};

class ForegroundWindow {
 public:
  virtual ~ForegroundWindow() = default;
  // The application whose window is active, when one is and it can be found.
  virtual std::optional<ForegroundApp> foreground_app() = 0;
  // The window with the keyboard focus now; none when no window has it (or it cannot be told).
  virtual std::optional<FocusedWindow> focused_window() { return std::nullopt; }
};

struct InputServices {
  std::shared_ptr<KeyPoller> keys;
  std::shared_ptr<SyntheticInput> typing;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<MediaControl> media;
  std::shared_ptr<ForegroundWindow> foreground;
};

}  // namespace tovren::platform
