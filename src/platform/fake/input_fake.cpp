/*
 * Simulates keys, typing, the clipboard, media and window queries over one mutex-guarded state.
 * Setters choose how later service calls behave, and getters hand out copies. A service call with
 * an effect changes the state, records the effect and copies the listener under the lock, then
 * calls that copy after unlocking. A listener can therefore call back into this object without
 * deadlocking on the mutex. Calls that are refused return before recording, so they leave no
 * effect and do not reach the listener.
 */
#include "platform/fake/input_fake.h"

#include "base/text.h"

namespace tovren::platform {

void FakeInput::set_key(Key key, bool down) {
  {
    std::lock_guard lock(mutex_);
    keys_.set(key, down);
    // Set even when the key already had this state, so each call wakes a waiter.
    keys_changed_ = true;
  }
  // Notifying after the unlock loses no wakeup, because the flag changed under the mutex that the
  // waiter holds while testing it.
  keys_cv_.notify_all();
}

void FakeInput::release_all_keys() {
  {
    std::lock_guard lock(mutex_);
    keys_ = KeySnapshot{};
    keys_changed_ = true;
  }
  keys_cv_.notify_all();
}

void FakeInput::set_clipboard_text(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(text);
}

void FakeInput::set_media_playing(bool playing) {
  std::lock_guard lock(mutex_);
  media_playing_ = playing;
}

void FakeInput::set_foreground(std::optional<ForegroundApp> app) {
  std::lock_guard lock(mutex_);
  foreground_ = std::move(app);
}

void FakeInput::set_focused_window(std::optional<FocusedWindow> window) {
  std::lock_guard lock(mutex_);
  focused_window_ = std::move(window);
}

void FakeInput::set_paste_lands(bool lands) {
  std::lock_guard lock(mutex_);
  paste_lands_ = lands;
}

std::optional<FocusedWindow> FakeInput::focused_window() {
  std::lock_guard lock(mutex_);
  return focused_window_;
}

// Counts only paste chords that took clipboard text; get_text does not raise it.
std::optional<std::uint64_t> FakeInput::read_count() {
  std::lock_guard lock(mutex_);
  return reads_;
}

void FakeInput::set_typing_works(bool works) {
  std::lock_guard lock(mutex_);
  typing_works_ = works;
}

void FakeInput::set_typing_cut_after(std::optional<std::size_t> chars) {
  std::lock_guard lock(mutex_);
  cut_after_ = chars;
}

void FakeInput::set_focus_reachable(bool reachable) {
  std::lock_guard lock(mutex_);
  focus_reachable_ = reachable;
}

bool FakeInput::reaches_focused_window() {
  std::lock_guard lock(mutex_);
  return focus_reachable_;
}

void FakeInput::set_paste_chord_works(bool works) {
  std::lock_guard lock(mutex_);
  chord_works_ = works;
}

void FakeInput::set_clipboard_works(bool works) {
  std::lock_guard lock(mutex_);
  clipboard_works_ = works;
}

void FakeInput::set_listener(std::function<void(const FakeInputEffect&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::vector<FakeInputEffect> FakeInput::effects() {
  std::lock_guard lock(mutex_);
  return effects_;
}

std::string FakeInput::typed_text() {
  std::lock_guard lock(mutex_);
  return typed_;
}

int FakeInput::paste_chords() {
  std::lock_guard lock(mutex_);
  return chords_;
}

int FakeInput::media_pauses() {
  std::lock_guard lock(mutex_);
  return pauses_;
}

int FakeInput::media_resumes() {
  std::lock_guard lock(mutex_);
  return resumes_;
}

std::optional<std::string> FakeInput::clipboard_text() {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

bool FakeInput::media_playing() {
  std::lock_guard lock(mutex_);
  return media_playing_;
}

void FakeInput::record(FakeInputEffect effect) {
  // Called with mutex_ held; the listener is called after it is released by the caller's copy.
  effects_.push_back(std::move(effect));
}

int FakeInput::polls() {
  std::lock_guard lock(mutex_);
  return polls_;
}

KeySnapshot FakeInput::poll() {
  std::lock_guard lock(mutex_);
  ++polls_;
  // Cleared in the same locked step that copies the keys, so a change made after this snapshot
  // sets the flag again and is not lost.
  keys_changed_ = false;
  return keys_;
}

bool FakeInput::wait_for_input(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Returns the flag's value: true at once if a change is already pending, false if the deadline
  // passes or a stop is requested with none. Waiting does not clear the flag, so the caller must
  // poll() before waiting again or the next wait returns immediately.
  return keys_cv_.wait_until(lock, stop, deadline, [this] { return keys_changed_; });
}

TypeResult FakeInput::type_text(std::string_view text) {
  std::function<void(const FakeInputEffect&)> listener;
  FakeInputEffect effect{FakeInputEffect::Kind::Typed, std::string(text)};
  bool cut = false;
  {
    std::lock_guard lock(mutex_);
    if (!typing_works_) return TypeResult::NotTyped;
    // The limit applies to each call, not to the running total, and counts characters. With a
    // limit of 3, "hello" is recorded as "hel" and reported as Cut, while "abc" is not longer than
    // the limit and counts as Typed.
    if (cut_after_ && text::char_count(text) > *cut_after_) {
      effect.text = std::string(text::cut_chars(text, *cut_after_));
      cut = true;
    }
    typed_ += effect.text;
    // record() takes its argument by value, so effect stays intact for the listener call below.
    record(effect);
    listener = listener_;
  }
  if (listener) listener(effect);
  return cut ? TypeResult::Cut : TypeResult::Typed;
}

bool FakeInput::press_ctrl_v() {
  std::function<void(const FakeInputEffect&)> listener;
  FakeInputEffect effect{FakeInputEffect::Kind::PasteChord, {}};
  {
    std::lock_guard lock(mutex_);
    if (!chord_works_) return false;
    // Counts every chord that was sent, whether or not text arrives. With an empty clipboard
    // (nullopt) the chord still succeeds and is recorded with empty text.
    ++chords_;
    if (!paste_lands_) {
      typed_ += "^V";
    } else if (clipboard_) {
      ++reads_;
      typed_ += *clipboard_;
      effect.text = *clipboard_;
    }
    record(effect);
    listener = listener_;
  }
  if (listener) listener(effect);
  return true;
}

std::optional<std::string> FakeInput::get_text(std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  // Only the service side fails here; clipboard_text() still shows a test the real content.
  if (!clipboard_works_) return std::nullopt;
  return clipboard_;
}

bool FakeInput::set_text(const std::string& text, std::chrono::milliseconds) {
  std::function<void(const FakeInputEffect&)> listener;
  FakeInputEffect effect{FakeInputEffect::Kind::ClipboardSet, text};
  {
    std::lock_guard lock(mutex_);
    if (!clipboard_works_) return false;
    clipboard_ = text;
    record(effect);
    listener = listener_;
  }
  if (listener) listener(effect);
  return true;
}

bool FakeInput::pause_playing() {
  std::function<void(const FakeInputEffect&)> listener;
  FakeInputEffect effect{FakeInputEffect::Kind::MediaPause, {}};
  {
    std::lock_guard lock(mutex_);
    // Nothing playing means no pause is counted and paused_by_us_ keeps its value.
    if (!media_playing_) return false;
    media_playing_ = false;
    paused_by_us_ = true;
    ++pauses_;
    record(effect);
    listener = listener_;
  }
  if (listener) listener(effect);
  return true;
}

void FakeInput::resume_paused() {
  std::function<void(const FakeInputEffect&)> listener;
  FakeInputEffect effect{FakeInputEffect::Kind::MediaResume, {}};
  {
    std::lock_guard lock(mutex_);
    ++resumes_;
    // Playback restarts only if pause_playing() stopped it, so media that was already silent stays
    // silent. The call is counted and recorded either way, and clearing the flag makes a second
    // resume leave playback unchanged.
    if (paused_by_us_) media_playing_ = true;
    paused_by_us_ = false;
    record(effect);
    listener = listener_;
  }
  if (listener) listener(effect);
}

std::optional<ForegroundApp> FakeInput::foreground_app() {
  std::lock_guard lock(mutex_);
  return foreground_;
}

}  // namespace tovren::platform
