#include "dictation_flow/inject.h"

#include <array>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"

namespace tovren::dictation_flow {

using app_core::FocusedAppCategory;

InjectRoute choose_inject_route(std::string_view trimmed) {
  if (trimmed.empty()) return InjectRoute::Nothing;
  if (trimmed.find('\n') != std::string_view::npos) return InjectRoute::Paste;
  return text::char_count(trimmed) < kTypeMaxCharsExclusive ? InjectRoute::Type : InjectRoute::Paste;
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) units += text::next_scalar(utf8, i) > 0xFFFF ? 2 : 1;
  return units;
}

namespace {

struct CategoryWords {
  FocusedAppCategory category;
  std::initializer_list<std::string_view> words;
};

// Tried in this order; the first word found anywhere in the name decides.
const std::array<CategoryWords, 4>& category_lists() {
  static const std::array<CategoryWords, 4> lists{{
      {FocusedAppCategory::Code,
       {"cursor", "code", "visual studio code", "zed", "xcode", "idea", "pycharm", "webstorm", "rustrover", "clion",
        "goland", "terminal", "iterm", "warp", "alacritty", "kitty", "ghostty", "windowsterminal", "powershell",
        "cmd.exe", "nvim", "vim"}},
      {FocusedAppCategory::Email,
       {"mail", "outlook", "superhuman", "spark", "thunderbird", "mimestream", "canary"}},
      {FocusedAppCategory::Chat,
       {"slack", "teams", "discord", "whatsapp", "telegram", "messages", "signal", "mattermost"}},
      {FocusedAppCategory::Document,
       {"notion", "obsidian", "word", "winword", "pages", "craft", "bear", "linear", "google docs"}},
  }};
  return lists;
}

}  // namespace

FocusedAppCategory focused_app_category(std::string_view app_name) {
  const std::string name = text::ascii_lower(text::trim(app_name));
  if (name.empty()) return FocusedAppCategory::General;
  for (const auto& list : category_lists())
    for (std::string_view word : list.words)
      if (name.find(word) != std::string::npos) return list.category;
  return FocusedAppCategory::General;
}

bool is_terminal_window(std::string_view window_class, std::string_view instance) {
  static constexpr std::string_view kTerminals[] = {
      "xterm", "uxterm", "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal", "org.gnome.console", "kgx",
      "konsole", "org.kde.konsole", "yakuake", "alacritty", "kitty", "xfce4-terminal", "terminator", "tilix",
      "com.gexperts.tilix", "mate-terminal", "lxterminal", "qterminal", "urxvt", "rxvt", "rxvt-unicode", "st",
      "st-256color", "wezterm", "org.wezfurlong.wezterm", "foot", "footclient", "terminology", "sakura", "guake",
      "tilda", "ghostty", "com.mitchellh.ghostty", "cool-retro-term", "eterm", "aterm", "deepin-terminal",
      "io.elementary.terminal", "pantheon-terminal", "contour", "rio", "warp", "tabby", "hyper", "blackbox",
      "com.raggesilver.blackbox", "ptyxis", "org.gnome.ptyxis"};
  for (std::string_view name : {window_class, instance}) {
    const std::string lower = text::ascii_lower(text::trim(name));
    if (lower.empty()) continue;
    for (std::string_view t : kTerminals)
      if (lower == t) return true;
  }
  return false;
}

std::optional<std::string> text_to_restore_after_paste(const std::optional<PendingRestore>& pending,
                                                       const std::optional<std::string>& clipboard_now) {
  if (pending && clipboard_now && *clipboard_now == pending->ours) return pending->saved;
  return clipboard_now;
}

bool restore_applies(const PendingRestore& pending, const std::optional<std::string>& clipboard_now) {
  return clipboard_now && *clipboard_now == pending.ours;
}

TextInjector::TextInjector(std::shared_ptr<platform::SyntheticInput> typing,
                           std::shared_ptr<platform::Clipboard> clipboard, std::shared_ptr<SyntheticKeyGuard> guard,
                           InjectorOptions options)
    : typing_(std::move(typing)),
      clipboard_(std::move(clipboard)),
      guard_(guard ? std::move(guard) : std::make_shared<SyntheticKeyGuard>()),
      options_(std::move(options)) {
  if (!options_.now_ms) options_.now_ms = [] { return now_unix_ms(); };
}

TextInjector::~TextInjector() {
  if (restorer_.joinable()) {
    restorer_.request_stop();
    wake_.notify_all();
    restorer_.join();
  }
}

std::uint64_t TextInjector::now() const { return options_.now_ms(); }

platform::TypeResult TextInjector::type_guarded(std::string_view text) {
  const std::size_t units = utf16_length(text);
  if (units == 0 || units > kTypeMaxUtf16Units || !typing_) return platform::TypeResult::NotTyped;
  guard_->begin();
  platform::TypeResult result = platform::TypeResult::NotTyped;
  try {
    result = typing_->type_text(text);
  } catch (...) {
    // Whatever was sent before the failure cannot be told: the text counts as cut, never as not typed,
    // so that it is not pasted a second time behind a beginning of it.
    result = platform::TypeResult::Cut;
  }
  guard_->end(now());
  return result;
}

bool TextInjector::type_unicode_text(std::string_view text) {
  return type_guarded(text) == platform::TypeResult::Typed;
}

bool TextInjector::press_ctrl_v() {
  if (!typing_) return false;
  guard_->begin();
  bool ok = false;
  try {
    ok = typing_->press_ctrl_v();
  } catch (...) {
    ok = false;
  }
  guard_->end(now());
  return ok;
}

bool TextInjector::copy_to_clipboard(const std::string& text) {
  if (!clipboard_) return false;
  std::lock_guard paste(paste_mutex_);
  const bool ok = clipboard_->set_text(text, options_.clipboard_deadline);
  if (ok) {
    // The user now has the dictated text to paste by hand; an older pending restore must not replace it.
    std::lock_guard lock(mutex_);
    pending_.reset();
  }
  return ok;
}

InjectOutcome TextInjector::type_into_terminal(const std::string& trimmed) {
  const bool breaks = trimmed.find_first_of("\r\n") != std::string::npos;
  if (!breaks) {
    // In pieces of what one typing call takes, cut between characters.
    bool any_typed = false;
    std::size_t at = 0;
    while (at < trimmed.size()) {
      std::size_t end = at;
      std::size_t units = 0;
      while (end < trimmed.size()) {
        std::size_t next = end;
        const std::size_t cost = text::next_scalar(trimmed, next) > 0xFFFF ? 2 : 1;
        if (units + cost > kTypeMaxUtf16Units) break;
        units += cost;
        end = next;
      }
      const platform::TypeResult typed = type_guarded(std::string_view(trimmed).substr(at, end - at));
      if (typed != platform::TypeResult::Typed) {
        if (!copy_to_clipboard(trimmed)) throw Error("Could not write the clipboard");
        return any_typed || typed == platform::TypeResult::Cut ? InjectOutcome::CutOnClipboard
                                                                : InjectOutcome::OnClipboard;
      }
      any_typed = true;
      at = end;
    }
    return InjectOutcome::Delivered;
  }
  // Ctrl+V is no paste there, and typed line breaks would run commands: the user pastes it.
  if (!copy_to_clipboard(trimmed)) throw Error("Could not write the clipboard");
  return InjectOutcome::OnClipboard;
}

bool TextInjector::paste_landed(std::optional<std::uint64_t> reads_before) {
  if (!reads_before) return false;
  const auto until = std::chrono::steady_clock::now() + options_.paste_landed_deadline;
  for (;;) {
    const std::optional<std::uint64_t> reads = clipboard_->read_count();
    if (reads && *reads > *reads_before) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

InjectOutcome TextInjector::inject(std::string_view text, InjectTarget target) {
  std::string trimmed(text::trim(text));
  if (target.leading_space && !trimmed.empty()) trimmed.insert(0, 1, ' ');
  const InjectRoute route = choose_inject_route(trimmed);
  if (route == InjectRoute::Nothing) return InjectOutcome::Nothing;
  if (typing_ && !typing_->reaches_focused_window()) {
    // Neither typed keys nor a paste chord would arrive: the text waits on the clipboard for the user.
    if (!copy_to_clipboard(trimmed)) throw Error("Could not write the clipboard");
    return InjectOutcome::OnClipboard;
  }
  if (target.terminal) return type_into_terminal(trimmed);
  if (route == InjectRoute::Type) {
    const platform::TypeResult typed = type_guarded(trimmed);
    if (typed == platform::TypeResult::Typed) return InjectOutcome::Delivered;
    if (typed == platform::TypeResult::Cut) {
      // A beginning is in the window already: a paste would put it there twice. The whole text waits on
      // the clipboard for the user, who is told the typing stopped.
      if (!copy_to_clipboard(trimmed)) throw Error("Could not write the clipboard");
      return InjectOutcome::CutOnClipboard;
    }
  }

  if (!clipboard_) throw Error("No clipboard is available");
  std::lock_guard paste(paste_mutex_);
  const std::optional<std::string> current = clipboard_->get_text(options_.clipboard_deadline);
  std::optional<std::string> saved;
  {
    std::lock_guard lock(mutex_);
    saved = text_to_restore_after_paste(pending_, current);
  }
  if (!clipboard_->set_text(trimmed, options_.clipboard_deadline)) throw Error("Could not write the clipboard");
  std::this_thread::sleep_for(options_.paste_settle);
  // Counted from just before the chord: a clipboard manager that copies every new text has done so by now.
  const std::optional<std::uint64_t> reads_before = clipboard_->read_count();
  const bool sent = press_ctrl_v();
  const bool landed = sent && paste_landed(reads_before);

  std::lock_guard lock(mutex_);
  if (!landed || !saved) {
    // Nothing to put back: either the user had no text, or the dictated text stays for a manual paste
    // (a window that never fetched it has not got it, whatever the chord did).
    pending_.reset();
    return landed ? InjectOutcome::Delivered : InjectOutcome::OnClipboard;
  }
  pending_ = PendingRestore{trimmed, std::move(*saved)};
  restore_due_ = std::chrono::steady_clock::now() + options_.restore_delay;
  if (!restorer_.joinable()) {
    restorer_ = std::jthread([this](std::stop_token stop) { restore_loop(stop); });
  } else {
    wake_.notify_all();
  }
  return InjectOutcome::Delivered;
}

std::optional<PendingRestore> TextInjector::pending_restore() {
  std::lock_guard lock(mutex_);
  return pending_;
}

void TextInjector::restore_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [this] { return pending_.has_value(); })) return;
      const auto due = restore_due_;
      if (wake_.wait_until(lock, stop, due, [this, due] { return !pending_ || restore_due_ != due; })) {
        continue;  // cancelled or moved by a newer paste
      }
      if (stop.stop_requested()) return;
    }
    std::lock_guard paste(paste_mutex_);
    std::optional<PendingRestore> job;
    {
      std::lock_guard lock(mutex_);
      if (!pending_ || std::chrono::steady_clock::now() < restore_due_) continue;
      job = std::move(pending_);
      pending_.reset();
    }
    try {
      if (restore_applies(*job, clipboard_->get_text(options_.clipboard_deadline)))
        clipboard_->set_text(job->saved, options_.clipboard_deadline);
    } catch (...) {
      // A restore that fails leaves the dictated text on the clipboard; nothing else to do.
    }
  }
}

}  // namespace tovren::dictation_flow
