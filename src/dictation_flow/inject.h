#pragma once
// Delivering dictated text to the focused application: short single-line text is typed, anything longer
// or with a line break is pasted through the clipboard, after which the user's own clipboard text is put
// back (only when the clipboard still holds what we put there). Also the focused application's category.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app_core/runtime_state.h"
#include "platform/input.h"

namespace tovren::dictation_flow {

// Typing is used below this many characters (Unicode scalar values) when there is no line feed.
inline constexpr std::size_t kTypeMaxCharsExclusive = 241;
// A typing call sends at most this many UTF-16 code units.
inline constexpr std::size_t kTypeMaxUtf16Units = 512;

enum class InjectRoute { Nothing, Type, Paste };

// What became of a dictated text.
enum class InjectOutcome {
  Nothing,      // empty text
  Delivered,    // typed or pasted
  OnClipboard,  // left on the clipboard for the user to paste (no paste chord, or no reachable window)
  // Typing stopped after a beginning of the text (the keyboard changed under it so that the rest could not
  // be typed exactly, or the program began to end): the whole text is on the clipboard.
  CutOnClipboard,
};

// For already trimmed text.
InjectRoute choose_inject_route(std::string_view trimmed);
std::size_t utf16_length(std::string_view utf8);

app_core::FocusedAppCategory focused_app_category(std::string_view app_name);

// A terminal emulator, known by its window's class or instance: it takes Ctrl+V as a control character,
// so a text for it is typed, never pasted with that chord.
bool is_terminal_window(std::string_view window_class, std::string_view instance);

// Where a text goes: a terminal takes it typed (in pieces, however long), and a text with a line break
// is not typed into a terminal at all (every break would run what stands before it).
struct InjectTarget {
  bool terminal = false;
  // The text continues one delivered just before into the same window: it goes in after a space.
  bool leading_space = false;
};

// Knows when the program's own synthetic keys may be down, so the hotkey poller does not take them for
// the user's keys. Keys count as ours while typing runs and for a short settle time after it.
class SyntheticKeyGuard {
 public:
  static constexpr std::uint64_t kSettleMs = 150;
  void begin() { active_.fetch_add(1); }
  void end(std::uint64_t now_ms) {
    last_end_ms_.store(now_ms);
    active_.fetch_sub(1);
  }
  bool keys_may_be_ours(std::uint64_t now_ms) const {
    if (active_.load() > 0) return true;
    const std::uint64_t end = last_end_ms_.load();
    return end != 0 && now_ms < end + kSettleMs;
  }

 private:
  std::atomic<int> active_{0};
  std::atomic<std::uint64_t> last_end_ms_{0};
};

// The one pending clipboard restore: `ours` is the text the latest paste put on the clipboard, `saved`
// the user's text from before the first of the overlapping pastes.
struct PendingRestore {
  std::string ours;
  std::string saved;
  bool operator==(const PendingRestore&) const = default;
};

// Which text a new paste must put back later, given the pending restore and what the clipboard holds now
// (before the paste writes): while our previous paste is still on the clipboard the user's original text
// stays the one to restore; a clipboard the user changed meanwhile is the new text to restore.
std::optional<std::string> text_to_restore_after_paste(const std::optional<PendingRestore>& pending,
                                                       const std::optional<std::string>& clipboard_now);
// At restore time: put `saved` back only when the clipboard still holds our text exactly.
bool restore_applies(const PendingRestore& pending, const std::optional<std::string>& clipboard_now);

struct InjectorOptions {
  std::chrono::milliseconds paste_settle{45};     // clipboard written -> Ctrl+V
  std::chrono::milliseconds restore_delay{350};   // Ctrl+V -> restore check
  std::chrono::milliseconds clipboard_deadline{500};
  // Ctrl+V -> the window must have fetched the text by then, or the paste is not taken to have landed.
  std::chrono::milliseconds paste_landed_deadline{1000};
  std::function<std::uint64_t()> now_ms;          // wall clock; defaults to now_unix_ms
};

class TextInjector {
 public:
  TextInjector(std::shared_ptr<platform::SyntheticInput> typing, std::shared_ptr<platform::Clipboard> clipboard,
               std::shared_ptr<SyntheticKeyGuard> guard, InjectorOptions options = {});
  ~TextInjector();
  TextInjector(const TextInjector&) = delete;
  TextInjector& operator=(const TextInjector&) = delete;

  // Types or pastes the text. A typing cut off after a beginning is never reported as delivered: the
  // whole text is put on the clipboard instead. A paste counts as delivered only when the window fetched
  // the text; otherwise the text stays on the clipboard (nothing is put back over it) and the outcome is
  // OnClipboard. Throws Error when the clipboard cannot be written.
  InjectOutcome inject(std::string_view text, InjectTarget target = {});
  // True when the text was typed or pasted (inject gave Delivered).
  bool inject_text(std::string_view text) { return inject(text) == InjectOutcome::Delivered; }
  // Puts text on the clipboard only (no paste, no restore). False when it could not be written.
  bool copy_to_clipboard(const std::string& text);

  bool type_unicode_text(std::string_view text);
  bool press_ctrl_v();

  // For tests: the restore waiting to run, if any.
  std::optional<PendingRestore> pending_restore();

 private:
  platform::TypeResult type_guarded(std::string_view text);
  InjectOutcome type_into_terminal(const std::string& trimmed);
  bool paste_landed(std::optional<std::uint64_t> reads_before);
  void restore_loop(std::stop_token stop);
  std::uint64_t now() const;

  std::shared_ptr<platform::SyntheticInput> typing_;
  std::shared_ptr<platform::Clipboard> clipboard_;
  std::shared_ptr<SyntheticKeyGuard> guard_;
  InjectorOptions options_;
  std::mutex paste_mutex_;  // one paste at a time: read, write, chord, schedule
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::optional<PendingRestore> pending_;
  std::chrono::steady_clock::time_point restore_due_{};
  std::jthread restorer_;  // last member: stopped and joined first
};

}  // namespace tovren::dictation_flow
