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

InjectOutcome TextInjector::inject(std::string_view text) {
  const std::string trimmed(text::trim(text));
  const InjectRoute route = choose_inject_route(trimmed);
  if (route == InjectRoute::Nothing) return InjectOutcome::Nothing;
  if (typing_ && !typing_->reaches_focused_window()) {
    // Neither typed keys nor a paste chord would arrive: the text waits on the clipboard for the user.
    if (!copy_to_clipboard(trimmed)) throw Error("Could not write the clipboard");
    return InjectOutcome::OnClipboard;
  }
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
  const bool sent = press_ctrl_v();

  std::lock_guard lock(mutex_);
  if (!sent || !saved) {
    // Nothing to put back: either the user had no text, or the dictated text stays for a manual paste.
    pending_.reset();
    return sent ? InjectOutcome::Delivered : InjectOutcome::OnClipboard;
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
