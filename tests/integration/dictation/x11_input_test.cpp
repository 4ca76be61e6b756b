// The real X11 input backend under a test X server: typing into a window of our own, the paste path with
// the clipboard put back, and key polling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

#include "dictation_flow/hotkey.h"
#include "dictation_flow/inject.h"
#include "platform/linux/input_linux.h"
#include "support/window_system.h"

// X11 last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace tovren {
namespace {

using namespace std::chrono_literals;

using test::pump_until;

// Gives a few unused keycodes the letters of the phrase, as a keyboard layout with them would, and puts
// the old (empty) mapping back afterwards.
class ExtraLetters {
 public:
  ExtraLetters(Display* d, const std::vector<std::pair<KeySym, KeySym>>& letters) : d_(d) {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    std::size_t next = 0;
    for (int kc = max; kc >= min && next < letters.size(); --kc) {
      const KeySym* row = map + (kc - min) * per;
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && row[i] == NoSymbol;
      if (!empty) continue;
      KeySym syms[2] = {letters[next].first, letters[next].second};
      XChangeKeyboardMapping(d, kc, 2, syms, 1);
      used_.push_back(kc);
      ++next;
    }
    XFree(map);
    XSync(d, False);
    ok_ = next == letters.size();
  }
  ~ExtraLetters() {
    for (int kc : used_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d_, kc, 2, none, 1);
    }
    XSync(d_, False);
  }
  bool ok() const { return ok_; }

 private:
  Display* d_;
  std::vector<int> used_;
  bool ok_ = false;
};

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display";
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "GTK cannot open the display";
    xdisplay_ = XOpenDisplay(nullptr);
    ASSERT_NE(xdisplay_, nullptr);
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(xdisplay_, &ev, &err, &major, &minor)) GTEST_SKIP() << "no XTest on this display";
    services_ = platform::make_linux_input_services();

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 200);
    view_ = gtk_text_view_new();
    gtk_container_add(GTK_CONTAINER(window_), view_);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window_); }));
    gdk_window_focus(gtk_widget_get_window(window_), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(view_);
    ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window_)) && gtk_widget_has_focus(view_); }))
        << "the test window did not get the keyboard focus";
  }

  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
    pump_until([] { return false; }, 50ms);
    if (xdisplay_) XCloseDisplay(xdisplay_);
  }

  // The key poller set up on its connection and told of input events, with nothing pending from the
  // set-up and the test window out of the way of the keys; false when the server cannot announce input.
  bool quiet_announcing_poller() {
    gtk_widget_hide(window_);
    pump_until([] { return false; }, 50ms);
    services_.keys->poll();
    if (!services_.keys->announces_input()) return false;
    services_.keys->poll();
    return true;
  }

  std::string view_text() {
    GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_));
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(buf, &a, &b);
    gchar* t = gtk_text_buffer_get_text(buf, &a, &b, FALSE);
    std::string s(t);
    g_free(t);
    return s;
  }

  // Runs `work` on another thread (as the program does: typing never runs on the GTK thread) while the
  // main loop keeps serving the window and the clipboard.
  void off_main_thread(std::function<void()> work) {
    std::atomic<bool> finished{false};
    std::thread t([&] {
      work();
      finished = true;
    });
    const bool ok = pump_until([&] { return finished.load(); }, 15000ms);
    t.join();
    ASSERT_TRUE(ok);
  }

  Display* xdisplay_ = nullptr;
  platform::InputServices services_;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
};

TEST_F(X11InputTest, TypesAPhraseWithNonAsciiLettersExactly) {
  ExtraLetters letters(xdisplay_, {{XK_udiaeresis, XK_Udiaeresis},
                                   {XK_ssharp, NoSymbol},
                                   {XK_eacute, XK_Eacute},
                                   {XK_agrave, XK_Agrave}});
  ASSERT_TRUE(letters.ok()) << "no free keycodes for the test letters";
  pump_until([] { return false; }, 100ms);  // let GTK see the new mapping

  const std::string phrase = "Gr\xC3\xBC\xC3\x9F" "e, Caf\xC3\xA9 d\xC3\xA9j\xC3\xA0 vu! \xC3\x89t\xC3\xA9?";
  bool typed = false;
  off_main_thread([&] { typed = services_.typing->type_text(phrase); });
  ASSERT_TRUE(typed);
  EXPECT_TRUE(pump_until([&] { return view_text() == phrase; })) << "read back: " << view_text();

  // A control character no key gives is refused, with nothing typed.
  bool refused = false;
  off_main_thread([&] { refused = !services_.typing->type_text("ok \x07"); });
  EXPECT_TRUE(refused);
  pump_until([] { return false; }, 100ms);
  EXPECT_EQ(view_text(), phrase);
}

// The keyboard state the dictated text meets: Caps Lock locked, or Shift held down by the user.
enum class UserState { CapsLockOn, ShiftHeld };

bool caps_locked(Display* d) {
  XkbStateRec st{};
  XkbGetState(d, XkbUseCoreKbd, &st);
  return (st.locked_mods & LockMask) != 0;
}

void tap(Display* d, KeySym sym) {
  const KeyCode kc = XKeysymToKeycode(d, sym);
  XTestFakeKeyEvent(d, kc, True, CurrentTime);
  XTestFakeKeyEvent(d, kc, False, CurrentTime);
  XSync(d, False);
}

TEST_F(X11InputTest, TypesEveryTextExactlyWithCapsLockOnOrShiftHeld) {
  struct Row {
    const char* what;
    std::string text;
  };
  const Row rows[] = {
      {"ASCII with capitals and symbols", "Hello World, take 42 notes! @#$%^&*()_+{}|:\"<>?~`-=[]\\;',./"},
      {"accented Latin", "Gr\xC3\xBC\xC3\x9F" "e, Caf\xC3\xA9 d\xC3\xA9j\xC3\xA0 vu! \xC3\x89t\xC3\xA9 \xC3\x98\xC3\x91"},
      {"Cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80"},
      {"CJK", "\xE6\xBC\xA2\xE5\xAD\x97\xE3\x81\x8B\xE3\x81\xAA"},
      {"emoji", "ok \xF0\x9F\x98\x80\xF0\x9F\x91\x8D"},
      {"a line feed", "first\nsecond"},
  };
  const KeyCode shift = XKeysymToKeycode(xdisplay_, XK_Shift_L);
  ASSERT_NE(shift, 0);
  auto injector = std::make_unique<dictation_flow::TextInjector>(
      services_.typing, services_.clipboard, std::make_shared<dictation_flow::SyntheticKeyGuard>());

  for (const UserState user : {UserState::CapsLockOn, UserState::ShiftHeld}) {
    const char* how = user == UserState::CapsLockOn ? "Caps Lock on" : "Shift held";
    if (user == UserState::CapsLockOn) {
      tap(xdisplay_, XK_Caps_Lock);
      ASSERT_TRUE(caps_locked(xdisplay_));
    }
    // Each text once typed key by key, and once delivered as dictation is (typed when short, pasted when
    // it has a line feed), with the user's own text on the clipboard.
    for (const auto& row : rows) {
      for (const bool as_dictation : {false, true}) {
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)), "", 0);
        if (user == UserState::ShiftHeld) {
          XTestFakeKeyEvent(xdisplay_, shift, True, CurrentTime);
          XSync(xdisplay_, False);
        }
        bool delivered = false, clipboard_set = false;
        off_main_thread([&] {
          clipboard_set = services_.clipboard->set_text("the user's own text", 2000ms);
          delivered = as_dictation ? injector->inject_text(row.text) : services_.typing->type_text(row.text);
        });
        ASSERT_TRUE(clipboard_set);
        EXPECT_TRUE(delivered) << row.what << ", " << how << (as_dictation ? ", as dictation" : ", typed");
        EXPECT_TRUE(pump_until([&] { return view_text() == row.text; }, 3000ms))
            << row.what << ", " << how << (as_dictation ? ", as dictation" : ", typed") << ": read back \""
            << view_text() << "\"";
        std::optional<std::string> after;
        off_main_thread([&] {
          std::this_thread::sleep_for(450ms);  // past the clipboard restore
          after = services_.clipboard->get_text(2000ms);
        });
        EXPECT_EQ(after, "the user's own text") << row.what << ", " << how;
      }
    }
    if (user == UserState::CapsLockOn) {
      EXPECT_TRUE(caps_locked(xdisplay_)) << "Caps Lock is locked again after the typing";
      tap(xdisplay_, XK_Caps_Lock);
      EXPECT_FALSE(caps_locked(xdisplay_));
    }
  }
  injector.reset();
}

TEST_F(X11InputTest, PastePathPutsThePreviousClipboardBack) {
  auto guard = std::make_shared<dictation_flow::SyntheticKeyGuard>();
  dictation_flow::InjectorOptions options;
  options.restore_delay = 350ms;
  auto injector = std::make_unique<dictation_flow::TextInjector>(services_.typing, services_.clipboard, guard, options);

  const std::string dictated = "first line\nsecond line";
  bool set_ok = false, injected = false;
  off_main_thread([&] {
    set_ok = services_.clipboard->set_text("previous clipboard", 2000ms);
    injected = injector->inject_text(dictated);
  });
  ASSERT_TRUE(set_ok);
  ASSERT_TRUE(injected);
  EXPECT_TRUE(pump_until([&] { return view_text() == dictated; })) << "read back: " << view_text();

  std::optional<std::string> after;
  off_main_thread([&] {
    std::this_thread::sleep_for(600ms);
    after = services_.clipboard->get_text(2000ms);
  });
  EXPECT_EQ(after, "previous clipboard");
  injector.reset();
}

TEST_F(X11InputTest, KeyPollerSeesKeysAndRightAlt) {
  const KeyCode alt = XKeysymToKeycode(xdisplay_, XK_Alt_R);
  const KeyCode a = XKeysymToKeycode(xdisplay_, XK_a);
  if (alt == 0 || a == 0) GTEST_SKIP() << "layout without right Alt";
  // Keep the test window from receiving the keys as text.
  gtk_widget_hide(window_);
  pump_until([] { return false; }, 50ms);
  EXPECT_FALSE(services_.keys->poll().down(platform::Key::RightAlt));
  XTestFakeKeyEvent(xdisplay_, alt, True, CurrentTime);
  XTestFakeKeyEvent(xdisplay_, a, True, CurrentTime);
  XSync(xdisplay_, False);
  const auto held = services_.keys->poll();
  XTestFakeKeyEvent(xdisplay_, a, False, CurrentTime);
  XTestFakeKeyEvent(xdisplay_, alt, False, CurrentTime);
  XSync(xdisplay_, False);
  EXPECT_TRUE(held.down(platform::Key::RightAlt));
  EXPECT_TRUE(held.down(platform::Key::A));
  EXPECT_FALSE(held.down(platform::Key::Escape));
  EXPECT_FALSE(services_.keys->poll().down(platform::Key::RightAlt));
}

// The poller reads which keys are down now, not which were pressed since it last looked: a tap of the
// hotkey that begins and ends between two polls is not seen at all, even though its events woke the poller.
TEST_F(X11InputTest, HotkeyTapBetweenTwoPollsIsNotSeen) {
  const KeyCode alt = XKeysymToKeycode(xdisplay_, XK_Alt_R);
  if (alt == 0) GTEST_SKIP() << "layout without right Alt";
  ASSERT_TRUE(quiet_announcing_poller()) << "the test server has no XInput 2.1";
  auto& keys = *services_.keys;

  XTestFakeKeyEvent(xdisplay_, alt, True, CurrentTime);
  XTestFakeKeyEvent(xdisplay_, alt, False, CurrentTime);
  XSync(xdisplay_, False);
  EXPECT_TRUE(keys.wait_for_input(std::chrono::steady_clock::now() + 5s, {}));
  const platform::KeySnapshot snapshot = keys.poll();
  EXPECT_FALSE(snapshot.down(platform::Key::RightAlt));

  dictation_flow::GestureState gesture;
  dictation_flow::HotkeyPollMemory memory;
  const auto word = dictation_flow::poll_hotkey(app_core::HotkeyKind::FnOrRightAlt, snapshot);
  // DictationAction{} is the no-action value (X11's None macro hides the enumerator's name here).
  EXPECT_EQ(dictation_flow::hotkey_tick(memory, gesture, word, 10'000), dictation_flow::DictationAction{});
  EXPECT_TRUE(gesture.is_idle());
}

// A first layout whose letters are Cyrillic: its letter keys still count as letters for the hotkey.
TEST_F(X11InputTest, KeyPollerFindsLetterKeysOfANonLatinLayoutByPosition) {
  const KeyCode a = XKeysymToKeycode(xdisplay_, XK_a);
  if (a == 0) GTEST_SKIP() << "layout without a";
  gtk_widget_hide(window_);
  int per = 0;
  KeySym* old = XGetKeyboardMapping(xdisplay_, a, 1, &per);
  std::vector<KeySym> saved(old, old + per);
  XFree(old);
  KeySym cyrillic[2] = {XK_Cyrillic_ef, XK_Cyrillic_EF};
  XChangeKeyboardMapping(xdisplay_, a, 2, cyrillic, 1);
  XSync(xdisplay_, False);
  pump_until([] { return false; }, 100ms);
  services_.keys->poll();  // meets the mapping change

  XTestFakeKeyEvent(xdisplay_, a, True, CurrentTime);
  XSync(xdisplay_, False);
  const auto held = services_.keys->poll();
  XTestFakeKeyEvent(xdisplay_, a, False, CurrentTime);
  XChangeKeyboardMapping(xdisplay_, a, per, saved.data(), 1);
  XSync(xdisplay_, False);
  EXPECT_TRUE(held.down(platform::Key::A));
  EXPECT_TRUE(held.any_ordinary_down());
}

// The poller is told of presses and releases (whatever window has the focus), so its thread can sleep
// until one happens; a stop request ends the wait at once.
TEST_F(X11InputTest, KeyPollerWakesForInputAndForStop) {
  const KeyCode f5 = XKeysymToKeycode(xdisplay_, XK_F5);
  if (f5 == 0) GTEST_SKIP() << "layout without F5";
  ASSERT_TRUE(quiet_announcing_poller()) << "the test server has no XInput 2.1";
  auto& keys = *services_.keys;

  const auto quiet = std::chrono::steady_clock::now();
  EXPECT_FALSE(keys.wait_for_input(quiet + 150ms, {}));
  EXPECT_GE(std::chrono::steady_clock::now() - quiet, 140ms);

  std::jthread presser([&] {
    std::this_thread::sleep_for(100ms);
    Display* d = XOpenDisplay(nullptr);
    XTestFakeKeyEvent(d, f5, True, CurrentTime);
    XTestFakeKeyEvent(d, f5, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
  });
  const auto waiting = std::chrono::steady_clock::now();
  EXPECT_TRUE(keys.wait_for_input(waiting + 5s, {}));
  EXPECT_LT(std::chrono::steady_clock::now() - waiting, 2s);
  presser.join();
  keys.poll();

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_FALSE(keys.wait_for_input(stopping + 5s, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
}

}  // namespace
}  // namespace tovren
