#include "dictation_flow/inject.h"

#include "base/error.h"

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "platform/fake/input_fake.h"
#include "support/wait.h"

namespace tovren::dictation_flow {
namespace {

using app_core::FocusedAppCategory;
using namespace std::chrono_literals;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(InjectRoute, TypeOrPasteBoundaries) {
  struct Row {
    std::string name;
    std::string text;
    InjectRoute route;
  };
  const std::vector<Row> rows = {
      {"empty", "", InjectRoute::Nothing},
      {"240 characters", repeat("a", 240), InjectRoute::Type},
      {"241 characters", repeat("a", 241), InjectRoute::Paste},
      {"240 two-byte letters count as characters", repeat("\xC3\xA9", 240), InjectRoute::Type},
      {"240 surrogate-pair characters", repeat("\xF0\x9F\x98\x80", 240), InjectRoute::Type},
      {"241 surrogate-pair characters", repeat("\xF0\x9F\x98\x80", 241), InjectRoute::Paste},
      {"a line feed", "two\nlines", InjectRoute::Paste},
      {"a carriage return alone", "one\rline", InjectRoute::Type},
  };
  for (const auto& r : rows) EXPECT_EQ(choose_inject_route(r.text), r.route) << r.name;
  EXPECT_EQ(utf16_length(repeat("\xF0\x9F\x98\x80", 240)), 480u);
}

TEST(FocusedAppCategory, WordListsInOrder) {
  const std::vector<std::pair<std::string, FocusedAppCategory>> rows = {
      {"   ", FocusedAppCategory::General},
      {"", FocusedAppCategory::General},
      {"CODE", FocusedAppCategory::Code},
      {" Visual Studio Code ", FocusedAppCategory::Code},
      {"gnome-terminal-server", FocusedAppCategory::Code},
      {"Outlook Mail", FocusedAppCategory::Email},
      {"thunderbird", FocusedAppCategory::Email},
      {"Microsoft Teams", FocusedAppCategory::Chat},
      {"Keyword Planner", FocusedAppCategory::Document},
      {"firefox-esr", FocusedAppCategory::General},
  };
  for (const auto& [name, cat] : rows) EXPECT_EQ(focused_app_category(name), cat) << name;
}

struct InjectorFixture : ::testing::Test {
  std::shared_ptr<platform::FakeInput> input = std::make_shared<platform::FakeInput>();
  std::shared_ptr<SyntheticKeyGuard> guard = std::make_shared<SyntheticKeyGuard>();
  std::unique_ptr<TextInjector> injector;
  void SetUp() override {
    InjectorOptions options;
    options.paste_settle = 1ms;
    options.restore_delay = 60ms;
    injector = std::make_unique<TextInjector>(input, input, guard, options);
  }
  void wait_for_restore() {
    for (int i = 0; i < 200 && injector->pending_restore(); ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);
  }
  // The restorer takes its job off the queue before it writes the clipboard, so a restore lands a moment
  // after pending_restore() has cleared.
  bool clipboard_restored_to(const std::string& text) {
    return test::eventually([&] { return input->clipboard_text() == text; }, 2s);
  }
};

TEST_F(InjectorFixture, TypesShortTextAndPastesLongTextRestoringTheClipboard) {
  input->set_clipboard_text("user text");
  EXPECT_TRUE(injector->inject_text("  hello world \n"));  // trimmed first: no line feed remains
  EXPECT_EQ(input->typed_text(), "hello world");
  EXPECT_EQ(input->paste_chords(), 0);
  EXPECT_EQ(input->clipboard_text(), "user text");

  EXPECT_TRUE(injector->inject_text("line one\nline two"));
  EXPECT_EQ(input->paste_chords(), 1);
  EXPECT_EQ(input->typed_text(), "hello worldline one\nline two");
  wait_for_restore();
  EXPECT_TRUE(clipboard_restored_to("user text")) << input->clipboard_text().value_or("(empty)");
}

// Typing that stops after a beginning (the keyboard changed under the text) is never reported as
// delivered, nor pasted behind that beginning: the whole text waits on the clipboard, in place of the
// user's own text, which is not put back over it.
TEST_F(InjectorFixture, ATypingCutAfterABeginningLeavesTheWholeTextOnTheClipboard) {
  input->set_clipboard_text("user text");
  input->set_typing_cut_after(5);
  EXPECT_EQ(injector->inject("hello world"), InjectOutcome::CutOnClipboard);
  EXPECT_FALSE(injector->inject_text("second text"));
  EXPECT_EQ(input->typed_text(), "hellosecon");
  EXPECT_EQ(input->paste_chords(), 0);
  EXPECT_EQ(input->clipboard_text(), "second text");
  EXPECT_FALSE(injector->pending_restore().has_value());

  input->set_clipboard_works(false);
  EXPECT_THROW(injector->inject("third text"), Error);
}

TEST_F(InjectorFixture, UntypeableTextFallsBackToPasting) {
  input->set_typing_works(false);
  EXPECT_TRUE(injector->inject_text("hello"));
  EXPECT_EQ(input->paste_chords(), 1);
  // No previous clipboard text: the dictated text stays.
  wait_for_restore();
  EXPECT_EQ(input->clipboard_text(), "hello");
}

TEST_F(InjectorFixture, OneTypingCallSendsAtMost512CodeUnits) {
  EXPECT_FALSE(injector->type_unicode_text(repeat("\xF0\x9F\x98\x80", 257)));
  EXPECT_TRUE(injector->type_unicode_text(repeat("\xF0\x9F\x98\x80", 240)));
  EXPECT_FALSE(injector->type_unicode_text(""));
}

TEST_F(InjectorFixture, UserCopyWithinTheRestoreDelayWins) {
  input->set_clipboard_text("user text");
  EXPECT_TRUE(injector->inject_text(repeat("x", 300)));
  input->set_clipboard_text("copied meanwhile");
  wait_for_restore();
  EXPECT_EQ(input->clipboard_text(), "copied meanwhile");
}

TEST_F(InjectorFixture, OverlappingPastesRestoreTheOldestSavedText) {
  input->set_clipboard_text("user text");
  EXPECT_TRUE(injector->inject_text("first\nparagraph"));
  EXPECT_TRUE(injector->inject_text("second\nparagraph"));
  EXPECT_EQ(injector->pending_restore(), (PendingRestore{"second\nparagraph", "user text"}));
  wait_for_restore();
  EXPECT_TRUE(clipboard_restored_to("user text")) << input->clipboard_text().value_or("(empty)");
}

TEST_F(InjectorFixture, ClipboardFailuresAreReported) {
  input->set_typing_works(false);
  input->set_clipboard_works(false);
  EXPECT_THROW(injector->inject_text("hello"), Error);
  EXPECT_FALSE(injector->copy_to_clipboard("hello"));

  input->set_clipboard_works(true);
  input->set_paste_chord_works(false);
  input->set_clipboard_text("user text");
  // The chord failed: the text stays on the clipboard for a manual paste, nothing is restored over it.
  EXPECT_FALSE(injector->inject_text("hello"));
  wait_for_restore();
  EXPECT_EQ(input->clipboard_text(), "hello");
}

// A focused window that takes no synthetic keys (a Wayland program): the text is left on the clipboard,
// nothing typed or pasted, and the call says it was not delivered.
TEST_F(InjectorFixture, FocusOutOfReachLeavesTheTextOnTheClipboard) {
  input->set_focus_reachable(false);
  input->set_clipboard_text("user text");
  EXPECT_FALSE(injector->inject_text("hello"));
  EXPECT_FALSE(injector->inject_text("line one\nline two"));
  EXPECT_EQ(input->typed_text(), "");
  EXPECT_EQ(input->paste_chords(), 0);
  wait_for_restore();
  EXPECT_EQ(input->clipboard_text(), "line one\nline two");
}

TEST_F(InjectorFixture, GuardCoversTypingAndTheSettleTime) {
  std::uint64_t fake_now = 5000;
  InjectorOptions options;
  options.now_ms = [&] { return fake_now; };
  TextInjector local(input, input, guard, options);
  EXPECT_FALSE(guard->keys_may_be_ours(fake_now));
  EXPECT_TRUE(local.inject_text("hi"));
  EXPECT_TRUE(guard->keys_may_be_ours(fake_now + SyntheticKeyGuard::kSettleMs - 1));
  EXPECT_FALSE(guard->keys_may_be_ours(fake_now + SyntheticKeyGuard::kSettleMs));
}

TEST(TerminalWindow, KnownByClassOrInstance) {
  const std::vector<std::tuple<std::string, std::string, bool>> rows = {
      {"XTerm", "xterm", true},
      {"UXTerm", "uxterm", true},
      {"Gnome-terminal", "gnome-terminal-server", true},
      {"konsole", "konsole", true},
      {"Alacritty", "Alacritty", true},
      {"kitty", "kitty", true},
      {"org.wezfurlong.wezterm", "", true},
      {"", "URxvt", true},
      {"Tk", "field", false},
      {"Gedit", "gedit", false},
      {"firefox-esr", "Navigator", false},
      {"Terminal-notes", "notes", false},  // a word in a name is not the class
      {"", "", false},
  };
  for (const auto& [cls, instance, terminal] : rows)
    EXPECT_EQ(is_terminal_window(cls, instance), terminal) << cls << " / " << instance;
}

// A terminal takes Ctrl+V as a control character: a text for it is typed, however long (in pieces of
// what one typing call takes), and a text with a line break waits on the clipboard rather than running
// commands line by line. The chord is never sent.
TEST_F(InjectorFixture, ATerminalGetsTheTextTypedNeverTheChord) {
  input->set_clipboard_text("user text");
  input->set_paste_lands(false);
  const std::string long_text = repeat("word ", 60) + "end";  // 303 characters
  EXPECT_EQ(injector->inject(long_text, InjectTarget{true}), InjectOutcome::Delivered);
  EXPECT_EQ(input->typed_text(), long_text);
  const std::string wide = repeat("\xF0\x9F\x98\x80", 300);  // 600 code units: two calls
  EXPECT_EQ(injector->inject(wide, InjectTarget{true}), InjectOutcome::Delivered);
  EXPECT_EQ(input->typed_text(), long_text + wide);
  EXPECT_EQ(input->clipboard_text(), "user text");

  for (const std::string text : {"ls -la\nrm -rf build", "one\rtwo"}) {
    EXPECT_EQ(injector->inject(text, InjectTarget{true}), InjectOutcome::OnClipboard) << text;
    EXPECT_EQ(input->clipboard_text(), text);
  }
  EXPECT_EQ(input->paste_chords(), 0);
  EXPECT_EQ(input->typed_text(), long_text + wide);

  input->set_typing_cut_after(100);
  EXPECT_EQ(injector->inject(long_text, InjectTarget{true}), InjectOutcome::CutOnClipboard);
  EXPECT_EQ(input->clipboard_text(), long_text);
}

// A paste the window never fetched (a terminal not known as one took the chord as ^V) has not landed:
// the text stays on the clipboard, with nothing put back over it, and the outcome says so.
TEST_F(InjectorFixture, APasteThatNobodyFetchedLeavesTheTextOnTheClipboard) {
  InjectorOptions options;
  options.paste_settle = 1ms;
  options.restore_delay = 60ms;
  options.paste_landed_deadline = 100ms;
  TextInjector local(input, input, guard, options);
  input->set_clipboard_text("user text");
  input->set_paste_lands(false);
  const std::string text = repeat("x", 300);
  EXPECT_EQ(local.inject(text), InjectOutcome::OnClipboard);
  EXPECT_EQ(input->paste_chords(), 1);
  EXPECT_FALSE(local.pending_restore().has_value());
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(input->clipboard_text(), text);

  input->set_paste_lands(true);
  EXPECT_EQ(local.inject("line one\nline two"), InjectOutcome::Delivered);
}

TEST(ClipboardRestoreRule, PureDecisions) {
  const PendingRestore pending{"ours", "saved"};
  EXPECT_EQ(text_to_restore_after_paste(std::nullopt, std::string("user")), "user");
  EXPECT_EQ(text_to_restore_after_paste(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(text_to_restore_after_paste(pending, std::string("ours")), "saved");
  EXPECT_EQ(text_to_restore_after_paste(pending, std::string("new copy")), "new copy");
  EXPECT_TRUE(restore_applies(pending, std::string("ours")));
  EXPECT_FALSE(restore_applies(pending, std::string("ours ")));
  EXPECT_FALSE(restore_applies(pending, std::nullopt));
}

}  // namespace
}  // namespace tovren::dictation_flow
