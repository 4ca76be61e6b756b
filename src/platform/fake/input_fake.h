#pragma once
// Scriptable input services: keys set by the test, typed text and paste chords recorded, an in-memory
// clipboard, media players that are playing or not, a settable foreground application. Every effect is
// also reported to an optional listener (the test host prints them).
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input.h"

namespace tovren::platform {

struct FakeInputEffect {
  enum class Kind { Typed, PasteChord, ClipboardSet, MediaPause, MediaResume } kind;
  std::string text;  // typed text, clipboard text
};

class FakeInput : public KeyPoller, public SyntheticInput, public Clipboard, public MediaControl,
                  public ForegroundWindow {
 public:
  // Scripting.
  void set_key(Key key, bool down);
  void release_all_keys();
  void set_clipboard_text(std::optional<std::string> text);
  void set_media_playing(bool playing);
  void set_foreground(std::optional<ForegroundApp> app);
  // The window with the keyboard focus (at first a plain editor window, id 1).
  void set_focused_window(std::optional<FocusedWindow> window);
  // false: a paste chord reaches the window but it does not take the clipboard (a terminal reads Ctrl+V as
  // a control character): nothing is read from the clipboard and the chord shows as "^V" in the typed record.
  void set_paste_lands(bool lands);
  void set_typing_works(bool works);       // false: type_text refuses (the paste path is taken)
  // Set: a text longer than this many characters is typed only that far, and type_text says it was cut
  // (as when the keyboard changes under it).
  void set_typing_cut_after(std::optional<std::size_t> chars);
  void set_paste_chord_works(bool works);
  void set_focus_reachable(bool reachable);  // false: the focused window takes no synthetic keys (Wayland)
  void set_clipboard_works(bool works);    // false: reads give none, writes fail
  // When set, a paste chord "pastes": the clipboard text is appended to the typed record.
  void set_listener(std::function<void(const FakeInputEffect&)> listener);

  // What the program did.
  std::vector<FakeInputEffect> effects();
  std::string typed_text();  // all typed and pasted text, concatenated
  int paste_chords();
  int polls();  // how often the key state was read
  int media_pauses();
  int media_resumes();
  std::optional<std::string> clipboard_text();
  bool media_playing();

  KeySnapshot poll() override;
  bool announces_input() override { return true; }
  bool wait_for_input(std::chrono::steady_clock::time_point deadline, std::stop_token stop) override;
  TypeResult type_text(std::string_view text) override;
  bool press_ctrl_v() override;
  bool reaches_focused_window() override;
  std::optional<std::string> get_text(std::chrono::milliseconds deadline) override;
  bool set_text(const std::string& text, std::chrono::milliseconds deadline) override;
  bool pause_playing() override;
  void resume_paused() override;
  std::optional<ForegroundApp> foreground_app() override;
  std::optional<FocusedWindow> focused_window() override;
  std::optional<std::uint64_t> read_count() override;

 private:
  void record(FakeInputEffect effect);

  std::mutex mutex_;
  KeySnapshot keys_;
  bool keys_changed_ = false;  // a key changed since the last poll
  int polls_ = 0;
  std::condition_variable_any keys_cv_;
  std::optional<std::string> clipboard_;
  bool media_playing_ = false;
  bool paused_by_us_ = false;
  std::optional<ForegroundApp> foreground_;
  std::optional<FocusedWindow> focused_window_ = FocusedWindow{1, "Fake-editor", "fake-editor", "fake-editor"};
  bool paste_lands_ = true;
  std::uint64_t reads_ = 0;
  bool typing_works_ = true;
  std::optional<std::size_t> cut_after_;
  bool chord_works_ = true;
  bool focus_reachable_ = true;
  bool clipboard_works_ = true;
  std::vector<FakeInputEffect> effects_;
  std::string typed_;
  int chords_ = 0;
  int pauses_ = 0;
  int resumes_ = 0;
  std::function<void(const FakeInputEffect&)> listener_;
};

}  // namespace tovren::platform
