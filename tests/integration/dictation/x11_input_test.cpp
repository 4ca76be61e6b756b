// The real X11 input backend under a test X server: typing into a window of our own, the paste path with
// the clipboard put back, and key polling.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "base/atomic_file.h"
#include "base/text.h"
#include "dictation_flow/hotkey.h"
#include "dictation_flow/inject.h"
#include "platform/linux/input_linux.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/window_system.h"
#include "support/x_server.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

// X11 last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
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

// The X server's own keyboard (not the XTest one), driven through XTest's device events: keys held there
// are held as a real keyboard holds them, on a device of their own.
class UserKeyboard {
 public:
  explicit UserKeyboard(Display* d) : d_(d) {
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &count);
    for (int i = 0; info && i < count && !device_; ++i)
      if (info[i].use == XISlaveKeyboard && std::string_view(info[i].name).find("XTEST") == std::string_view::npos)
        device_ = XOpenDevice(d, static_cast<XID>(info[i].deviceid));
    if (info) XIFreeDeviceInfo(info);
  }
  ~UserKeyboard() {
    if (device_) XCloseDevice(d_, device_);
  }
  UserKeyboard(const UserKeyboard&) = delete;
  UserKeyboard& operator=(const UserKeyboard&) = delete;
  bool ok() const { return device_ != nullptr; }
  void press(KeyCode kc) { send(kc, true); }
  void release(KeyCode kc) { send(kc, false); }

 private:
  void send(KeyCode kc, bool down) {
    XTestFakeDeviceKeyEvent(d_, device_, kc, down ? True : False, nullptr, 0, CurrentTime);
    XSync(d_, False);
  }
  Display* d_;
  XDevice* device_ = nullptr;
};

// Asks the server for a round trip without waiting for good: a typist stopped in the middle of a stroke
// may hold the server grabbed, and then nobody else's request is answered until it goes on.
class ServerProbe {
 public:
  explicit ServerProbe(const char* display) : c_(xcb_connect(display, nullptr)) {}
  ~ServerProbe() { xcb_disconnect(c_); }
  ServerProbe(const ServerProbe&) = delete;
  ServerProbe& operator=(const ServerProbe&) = delete;

  // True when the server answered within `limit`; a late answer is dropped when it comes.
  bool answers(std::chrono::milliseconds limit) {
    const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(c_);
    xcb_flush(c_);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(c_, cookie.sequence, &reply, &error)) {
        std::free(reply);
        std::free(error);
        return true;
      }
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&p, 1, 5);
    }
    xcb_discard_reply(c_, cookie.sequence);
    return false;
  }

 private:
  xcb_connection_t* c_;
};

// Stops `child` and runs `check` on the state the child left. The child may have been stopped just after it
// asked for a server grab the server had not taken yet: the server takes it after the check's first answer,
// and the check's next request waits on a grab that ends only when the child runs on. So a check that has
// not answered within a second lets the child go on (and then answers) and counts as not seen.
template <class F>
bool seen_while_stopped(pid_t child, F check) {
  kill(child, SIGSTOP);
  waitpid(child, nullptr, WUNTRACED);
  auto seen = std::async(std::launch::async, check);
  const bool answered = seen.wait_for(1s) == std::future_status::ready;
  if (answered && seen.get()) return true;
  kill(child, SIGCONT);
  if (!answered) seen.wait();
  return false;
}

// The keys the XTest keyboard itself holds down (what the program's own key events left there).
std::vector<int> xtest_keys_down(Display* d) {
  std::vector<int> out;
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &count);
  for (int i = 0; info && i < count; ++i) {
    if (info[i].use != XISlaveKeyboard || std::string_view(info[i].name).find("XTEST") == std::string_view::npos) continue;
    XDevice* dev = XOpenDevice(d, static_cast<XID>(info[i].deviceid));
    if (!dev) continue;
    if (XDeviceState* st = XQueryDeviceState(d, dev)) {
      XInputClass* c = st->data;
      for (int k = 0; k < st->num_classes; ++k) {
        if (c->c_class == KeyClass) {
          const auto* keys = reinterpret_cast<XKeyState*>(c);
          for (int kc = 8; kc < 256; ++kc)
            if (keys->keys[kc / 8] & (1 << (kc % 8))) out.push_back(kc);
        }
        c = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(c) + c->length);
      }
      XFreeDeviceState(st);
    }
    XCloseDevice(d, dev);
  }
  if (info) XIFreeDeviceInfo(info);
  return out;
}

// The keys the core keyboard holds down, from every device.
std::vector<int> core_keys_down(Display* d) {
  char keys[32] = {};
  XQueryKeymap(d, keys);
  std::vector<int> out;
  for (int kc = 8; kc < 256; ++kc)
    if (keys[kc / 8] & (1 << (kc % 8))) out.push_back(kc);
  return out;
}

// The hotkey poller's loop on the real key poller, as the program runs it, on a thread of its own: every
// action it takes. The typing's own letter keys are told apart by the guard; here only the hotkey edges
// matter.
class HotkeyWatch {
 public:
  HotkeyWatch(platform::KeyPoller& keys, app_core::HotkeyKind kind, std::chrono::microseconds every)
      : thread_([this, &keys, kind, every](std::stop_token stop) {
          dictation_flow::GestureState gesture;
          dictation_flow::HotkeyPollMemory memory;
          std::uint64_t now = 10'000;
          while (!stop.stop_requested()) {
            keys.hold_back_chord(kind == app_core::HotkeyKind::ChordSpace);
            const auto word = dictation_flow::poll_hotkey(kind, keys.poll());
            now += static_cast<std::uint64_t>(std::max<long>(1, static_cast<long>(every.count() / 1000)));
            const auto action = dictation_flow::hotkey_tick(memory, gesture, word, now, true);
            {
              std::lock_guard lock(mutex_);
              if (action != dictation_flow::DictationAction{}) actions_.push_back(action);
              ++polls_;
            }
            std::this_thread::sleep_for(every);
          }
          keys.hold_back_chord(false);
        }) {}
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<dictation_flow::DictationAction> actions() {
    std::lock_guard lock(mutex_);
    return actions_;
  }
  int polls() {
    std::lock_guard lock(mutex_);
    return polls_;
  }

 private:
  std::mutex mutex_;
  std::vector<dictation_flow::DictationAction> actions_;
  int polls_ = 0;
  std::jthread thread_;  // last: stopped before the rest goes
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
  off_main_thread([&] { typed = services_.typing->type_text(phrase) == platform::TypeResult::Typed; });
  ASSERT_TRUE(typed);
  EXPECT_TRUE(pump_until([&] { return view_text() == phrase; })) << "read back: " << view_text();

  // A control character no key gives is refused, with nothing typed.
  bool refused = false;
  off_main_thread([&] { refused = services_.typing->type_text("ok \x07") == platform::TypeResult::NotTyped; });
  EXPECT_TRUE(refused);
  pump_until([] { return false; }, 100ms);
  EXPECT_EQ(view_text(), phrase);
}

// The keyboard state the dictated text meets: Caps Lock locked, or Shift or the hotkey (right Alt) held
// down by the user, who goes on holding it.
enum class UserState { CapsLockOn, ShiftHeld, HotkeyHeld };

bool key_down(Display* d, KeyCode kc) {
  char keys[32] = {};
  XQueryKeymap(d, keys);
  return (keys[kc / 8] & (1 << (kc % 8))) != 0;
}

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
  const KeyCode alt = XKeysymToKeycode(xdisplay_, XK_Alt_R);
  ASSERT_NE(shift, 0);
  ASSERT_NE(alt, 0);
  UserKeyboard keyboard(xdisplay_);
  ASSERT_TRUE(keyboard.ok()) << "the test server has no keyboard of its own";
  auto injector = std::make_unique<dictation_flow::TextInjector>(
      services_.typing, services_.clipboard, std::make_shared<dictation_flow::SyntheticKeyGuard>());

  for (const UserState user : {UserState::CapsLockOn, UserState::ShiftHeld, UserState::HotkeyHeld}) {
    const char* how = user == UserState::CapsLockOn ? "Caps Lock on" : user == UserState::ShiftHeld ? "Shift held" : "hotkey held";
    const KeyCode held = user == UserState::ShiftHeld ? shift : user == UserState::HotkeyHeld ? alt : 0;
    if (held != 0) keyboard.press(held);
    if (user == UserState::CapsLockOn) {
      tap(xdisplay_, XK_Caps_Lock);
      ASSERT_TRUE(caps_locked(xdisplay_));
    }
    // Each text once typed key by key, and once delivered as dictation is (typed when short, pasted when
    // it has a line feed), with the user's own text on the clipboard.
    for (const auto& row : rows) {
      for (const bool as_dictation : {false, true}) {
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)), "", 0);
        bool delivered = false, clipboard_set = false;
        off_main_thread([&] {
          clipboard_set = services_.clipboard->set_text("the user's own text", 2000ms);
          delivered = as_dictation ? injector->inject_text(row.text)
                                   : services_.typing->type_text(row.text) == platform::TypeResult::Typed;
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
        if (held != 0) {
          EXPECT_TRUE(key_down(xdisplay_, held)) << "the key the user holds is down after " << row.what;
        }
      }
    }
    if (held != 0) {
      keyboard.release(held);
      EXPECT_FALSE(key_down(xdisplay_, held)) << how;
      EXPECT_EQ(xtest_keys_down(xdisplay_), std::vector<int>{}) << "keys the program left down, " << how;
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

// The window with the keyboard focus is the top-level window carrying the class hint, whichever inner
// window its toolkit focuses, and it follows the focus; a paste into a window that never fetches the text
// (as a terminal takes Ctrl+V) is not taken for delivered, and the text stays on the clipboard.
TEST_F(X11InputTest, TheFocusedWindowIsKnownByItsClassAndAnUnfetchedPasteStaysOnTheClipboard) {
  std::optional<platform::FocusedWindow> focus;
  off_main_thread([&] { focus = services_.foreground->focused_window(); });
  ASSERT_TRUE(focus.has_value());
  EXPECT_EQ(focus->id, GDK_WINDOW_XID(gtk_widget_get_window(window_)));

  Display* d = xdisplay_;
  const Window top = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 300, 100, 0, 0, 0);
  char name[] = "xterm", cls[] = "XTerm";
  XClassHint hint{name, cls};
  XSetClassHint(d, top, &hint);
  const Window inner = XCreateSimpleWindow(d, top, 0, 0, 300, 100, 0, 0, 0);
  XSelectInput(d, inner, KeyPressMask);
  XMapWindow(d, inner);
  XMapWindow(d, top);
  XSync(d, False);
  ASSERT_TRUE(pump_until([&] {
    XWindowAttributes a{};
    return XGetWindowAttributes(d, inner, &a) && a.map_state == IsViewable;
  }));
  XSetInputFocus(d, inner, RevertToParent, CurrentTime);
  XSync(d, False);
  off_main_thread([&] { focus = services_.foreground->focused_window(); });
  ASSERT_TRUE(focus.has_value());
  EXPECT_EQ(focus->id, top);
  EXPECT_EQ(focus->window_class, "XTerm");
  EXPECT_EQ(focus->instance, "xterm");
  EXPECT_TRUE(dictation_flow::is_terminal_window(focus->window_class, focus->instance));

  auto guard = std::make_shared<dictation_flow::SyntheticKeyGuard>();
  dictation_flow::InjectorOptions options;
  options.paste_landed_deadline = 300ms;
  dictation_flow::TextInjector injector(services_.typing, services_.clipboard, guard, options);
  const std::string dictated = std::string(300, 'x');
  dictation_flow::InjectOutcome outcome{};
  std::optional<std::string> after;
  off_main_thread([&] {
    services_.clipboard->set_text("previous clipboard", 2000ms);
    outcome = injector.inject(dictated);
    std::this_thread::sleep_for(600ms);
    after = services_.clipboard->get_text(2000ms);
  });
  EXPECT_EQ(outcome, dictation_flow::InjectOutcome::OnClipboard);
  EXPECT_EQ(after, dictated);

  XSetInputFocus(d, None, RevertToNone, CurrentTime);
  XSync(d, False);
  off_main_thread([&] { focus = services_.foreground->focused_window(); });
  EXPECT_FALSE(focus.has_value());
  XDestroyWindow(d, top);
  XSync(d, False);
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

// The hotkey pressed while a long text is being delivered, and held past it: the poller reads it down the
// whole time (the program's own letting go of it for the paste chord is not the user's) and up only when
// the user lets go, so the push to talk records until then. The text still arrives.
TEST_F(X11InputTest, HotkeyPressedDuringALongTextRecordsUntilReallyReleased) {
  const KeyCode alt = XKeysymToKeycode(xdisplay_, XK_Alt_R);
  ASSERT_NE(alt, 0);
  dictation_flow::InjectorOptions options;
  options.paste_settle = 400ms;  // the user's press lands between the clipboard write and the chord
  auto injector = std::make_unique<dictation_flow::TextInjector>(
      services_.typing, services_.clipboard, std::make_shared<dictation_flow::SyntheticKeyGuard>(), options);
  std::string text;
  while (text.size() < 300) text += "a long dictated text that goes to the clipboard, ";
  text += "end";

  HotkeyWatch watch(*services_.keys, app_core::HotkeyKind::FnOrRightAlt, 5ms);
  const auto count = [&] { return watch.actions().size(); };

  UserKeyboard keyboard(xdisplay_);
  ASSERT_TRUE(keyboard.ok()) << "the test server has no keyboard of its own";
  std::atomic<bool> injected{false};
  std::jthread typing([&] { injected = injector->inject_text(text); });
  std::this_thread::sleep_for(100ms);
  keyboard.press(alt);
  EXPECT_TRUE(pump_until([&] { return injected.load(); }, 5000ms));
  typing.join();
  ASSERT_TRUE(injected);
  EXPECT_TRUE(pump_until([&] { return view_text() == text; })) << "read back: " << view_text();
  pump_until([] { return false; }, 300ms);
  EXPECT_TRUE(key_down(xdisplay_, alt)) << "the hotkey the user holds is down after the paste";
  EXPECT_EQ(count(), 1u) << "only the press is seen while the text is delivered";

  keyboard.release(alt);
  EXPECT_TRUE(pump_until([&] { return count() >= 2; }, 2000ms));
  watch.stop();
  using A = dictation_flow::DictationAction;
  EXPECT_EQ(watch.actions(), (std::vector<A>{A::StartSpeculativeCapture, A::CommitDictation}));
  EXPECT_EQ(xtest_keys_down(xdisplay_), std::vector<int>{}) << "keys the program left down";
  injector.reset();
}

// The user holds Shift and Control on their keyboard while a text is typed and lets go afterwards: what the
// program pressed again for them follows their hand, so the next text's capitals and the next paste's
// chord arrive whole.
TEST_F(X11InputTest, KeysHeldThroughATextAndLetGoLeaveTheNextTextAndPasteWhole) {
  UserKeyboard keyboard(xdisplay_);
  ASSERT_TRUE(keyboard.ok()) << "the test server has no keyboard of its own";
  const KeyCode shift = XKeysymToKeycode(xdisplay_, XK_Shift_L);
  const KeyCode ctrl = XKeysymToKeycode(xdisplay_, XK_Control_L);
  ASSERT_NE(shift, 0);
  ASSERT_NE(ctrl, 0);
  auto injector = std::make_unique<dictation_flow::TextInjector>(
      services_.typing, services_.clipboard, std::make_shared<dictation_flow::SyntheticKeyGuard>());
  const auto deliver = [&](const std::string& text, bool paste) {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)), "", 0);
    bool delivered = false;
    off_main_thread([&] {
      delivered = paste ? injector->inject_text(text) : services_.typing->type_text(text) == platform::TypeResult::Typed;
    });
    EXPECT_TRUE(delivered) << text;
    EXPECT_TRUE(pump_until([&] { return view_text() == text; }, 3000ms)) << "read back \"" << view_text() << "\"";
  };

  keyboard.press(shift);
  keyboard.press(ctrl);
  deliver("Typed While Held", false);
  EXPECT_TRUE(key_down(xdisplay_, shift) && key_down(xdisplay_, ctrl)) << "the keys the user holds are down";
  keyboard.release(ctrl);
  keyboard.release(shift);
  EXPECT_EQ(xtest_keys_down(xdisplay_), std::vector<int>{}) << "keys the program left down";

  deliver("Hello World", false);
  deliver("the next paste\nTwo Lines", true);
  injector.reset();
}

// With the Ctrl+Shift+Space hotkey, the user still holds Ctrl and Shift while the program types a text
// full of spaces: the program's own spaces never complete the chord, so no dictation starts.
TEST_F(X11InputTest, TheProgramsOwnSpacesNeverCompleteTheChordHotkey) {
  UserKeyboard keyboard(xdisplay_);
  ASSERT_TRUE(keyboard.ok()) << "the test server has no keyboard of its own";
  const KeyCode shift = XKeysymToKeycode(xdisplay_, XK_Shift_L);
  const KeyCode ctrl = XKeysymToKeycode(xdisplay_, XK_Control_L);
  std::string text;
  while (text.size() < 230) text += "a b c d e f ";

  HotkeyWatch watch(*services_.keys, app_core::HotkeyKind::ChordSpace, 200us);
  keyboard.press(ctrl);
  keyboard.press(shift);
  for (int round = 0; round < 3; ++round) {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)), "", 0);
    bool typed = false;
    off_main_thread([&] { typed = services_.typing->type_text(text) == platform::TypeResult::Typed; });
    EXPECT_TRUE(typed);
    EXPECT_TRUE(pump_until([&] { return view_text() == text; }, 3000ms)) << "read back \"" << view_text() << "\"";
  }
  keyboard.release(shift);
  keyboard.release(ctrl);
  pump_until([] { return false; }, 50ms);
  watch.stop();
  EXPECT_GT(watch.polls(), 50);
  EXPECT_EQ(watch.actions(), std::vector<dictation_flow::DictationAction>{}) << "a dictation nobody asked for";
}

// The Ctrl+Shift+Space hotkey held on the server's own keyboard long enough to repeat, and let go in each
// order (Ctrl first is common), the text typed after the last key or while the rest are still held: the
// window gets none of the chord's keys, only the text, each dictation starts and ends once, and no key is
// left down.
TEST_F(X11InputTest, TheChordHotkeysKeysReachNoWindowWhateverOrderTheyAreLetGoIn) {
  UserKeyboard keyboard(xdisplay_);
  ASSERT_TRUE(keyboard.ok()) << "the test server has no keyboard of its own";
  const KeyCode shift = XKeysymToKeycode(xdisplay_, XK_Shift_L);
  const KeyCode ctrl = XKeysymToKeycode(xdisplay_, XK_Control_L);
  const KeyCode space = XKeysymToKeycode(xdisplay_, XK_space);
  ASSERT_TRUE(shift != 0 && ctrl != 0 && space != 0);
  struct Case {
    std::vector<KeyCode> order;  // the keys let go, in this order
    std::size_t typed_after;     // how many of them are up when the text is typed
  };
  // Ctrl first twice in a row: the second chord meets whatever the first one left.
  const Case cases[] = {{{ctrl, shift, space}, 3}, {{ctrl, shift, space}, 3}, {{ctrl, space, shift}, 3},
                        {{space, shift, ctrl}, 3}, {{ctrl, shift, space}, 1}, {{shift, space, ctrl}, 1}};
  HotkeyWatch watch(*services_.keys, app_core::HotkeyKind::ChordSpace, 5ms);
  std::size_t rounds = 0;
  for (const auto& c : cases) {
    const std::string text = "Exactly the dictated words.";
    const auto type = [&] {
      pump_until([] { return false; }, 100ms);
      bool typed = false;
      off_main_thread([&] { typed = services_.typing->type_text(text) == platform::TypeResult::Typed; });
      EXPECT_TRUE(typed);
    };
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)), "", 0);
    keyboard.press(ctrl);
    keyboard.press(shift);
    keyboard.press(space);
    pump_until([] { return false; }, 1200ms);  // past the server's repeat delay
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      if (i == c.typed_after) type();
      keyboard.release(c.order[i]);
    }
    ++rounds;
    EXPECT_TRUE(pump_until([&] { return watch.actions().size() >= 2 * rounds; }, 2000ms));
    if (c.typed_after == c.order.size()) type();
    const std::string order = std::to_string(c.order[0]) + "," + std::to_string(c.order[1]) + "," +
                              std::to_string(c.order[2]) + " typed after " + std::to_string(c.typed_after);
    EXPECT_TRUE(pump_until([&] { return view_text() == text; }, 3000ms))
        << "let go " << order << ": read back \"" << view_text() << "\"";
    pump_until([] { return false; }, 100ms);
    EXPECT_EQ(core_keys_down(xdisplay_), std::vector<int>{}) << "keys left down, let go " << order;
    EXPECT_EQ(xtest_keys_down(xdisplay_), std::vector<int>{}) << "keys the program left down, let go " << order;
  }
  watch.stop();
  using A = dictation_flow::DictationAction;
  std::vector<A> expected;
  for (std::size_t i = 0; i < rounds; ++i) {
    expected.push_back(A::StartSpeculativeCapture);
    expected.push_back(A::CommitDictation);
  }
  EXPECT_EQ(watch.actions(), expected);
}

// Characters no key of the layout gives are typed through spare key codes; an application that reads its
// key events a second late still gets exactly those characters, and so does the next text that needs
// other spare codes.
TEST_F(X11InputTest, ALateReaderGetsExactlyTheTextTypedThroughSpareCodes) {
  const std::string texts[] = {
      "Gr\xC3\xBC\xC3\x9F" "e, Caf\xC3\xA9 \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE6\xBC\xA2\xE5\xAD\x97",
      "\xC3\x98\xC3\x91 \xD0\xBC\xD0\xB8\xD1\x80 \xE3\x81\x8B\xE3\x81\xAA \xF0\x9F\x98\x80",
  };
  std::string expected;
  for (const std::string& text : texts) {
    // On this thread, so the window reads nothing until the typing is long done.
    ASSERT_EQ(services_.typing->type_text(text), platform::TypeResult::Typed);
    expected += text;
    std::this_thread::sleep_for(1000ms);
  }
  EXPECT_TRUE(pump_until([&] { return view_text() == expected; }, 3000ms)) << "read back: " << view_text();
}

// A keyboard with a second, non-Latin layout (us,ru) switched to the Russian group, from this test's own
// connection as the user's layout key would.
class TwoLayouts {
 public:
  explicit TwoLayouts(Display* d) : d_(d) {
    ok_ = std::system("setxkbmap -layout us,ru >/dev/null 2>&1") == 0;
    XSync(d, False);
  }
  ~TwoLayouts() {
    XkbLockGroup(d_, XkbUseCoreKbd, 0);
    XSync(d_, False);
    [[maybe_unused]] const int r = std::system("setxkbmap -layout us >/dev/null 2>&1");
  }
  bool ok() const { return ok_; }
  static int group(Display* d) {
    XkbStateRec st{};
    XkbGetState(d, XkbUseCoreKbd, &st);
    return st.group;
  }

 private:
  Display* d_;
  bool ok_ = false;
};

TEST_F(X11InputTest, PasteReachesTheTargetWithTheRussianGroupActive) {
  TwoLayouts layouts(xdisplay_);
  if (!layouts.ok()) GTEST_SKIP() << "setxkbmap could not load us,ru";
  XkbLockGroup(xdisplay_, XkbUseCoreKbd, 1);
  XSync(xdisplay_, False);
  ASSERT_EQ(TwoLayouts::group(xdisplay_), 1);
  pump_until([] { return false; }, 200ms);  // let GTK see the new keymap

  dictation_flow::InjectorOptions options;
  options.paste_settle = 300ms;
  options.restore_delay = 5000ms;  // the previous clipboard text comes back long after the window pasted
  options.paste_landed_deadline = 4000ms;  // a window this slow still has to be seen fetching the text
  auto injector = std::make_unique<dictation_flow::TextInjector>(
      services_.typing, services_.clipboard, std::make_shared<dictation_flow::SyntheticKeyGuard>(), options);
  const std::string text = "first line\n\xD0\xB2\xD1\x82\xD0\xBE\xD1\x80\xD0\xB0\xD1\x8F line";
  std::atomic<bool> injected{false};
  std::jthread paster([&] { injected = injector->inject_text(text); });
  // The window reads the chord a second after it was sent.
  ASSERT_TRUE(pump_until([&] { return services_.clipboard->get_text(500ms) == text; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(pump_until([&] { return view_text() == text; })) << "read back: " << view_text();
  paster.join();
  EXPECT_TRUE(injected);
  EXPECT_EQ(TwoLayouts::group(xdisplay_), 1);
  injector.reset();
}

// The user switches groups while a Latin text is being typed (once; away and back; away, back and away
// again): the text still comes out in Latin letters, and the group locked afterwards is the user's last
// choice, whichever group that is.
TEST_F(X11InputTest, GroupSwitchesDuringTypingChangeNoCharacterAndTheLastOneStays) {
  TwoLayouts layouts(xdisplay_);
  if (!layouts.ok()) GTEST_SKIP() << "setxkbmap could not load us,ru";
  pump_until([] { return false; }, 200ms);
  int opcode = 0, ev = 0, err = 0;
  ASSERT_TRUE(XQueryExtension(xdisplay_, "XInputExtension", &opcode, &ev, &err));
  // Long after the last switch, so that it comes well before the typing ends even on a loaded machine.
  std::string text;
  while (text.size() < 400) text += "plain latin words ";
  const auto locked_group = [&] {
    XkbStateRec st{};
    XkbGetState(xdisplay_, XkbUseCoreKbd, &st);
    return static_cast<int>(st.locked_group);
  };
  struct Switch {
    int after_presses;
    int group;
  };
  const std::vector<std::vector<Switch>> rows = {
      {{20, 1}},
      {{20, 1}, {60, 0}},
      {{20, 1}, {60, 0}, {100, 1}},
  };
  for (const auto& switches : rows) {
    SCOPED_TRACE(::testing::Message() << switches.size() << " switch(es)");
    XkbLockGroup(xdisplay_, XkbUseCoreKbd, 0);
    XSync(xdisplay_, False);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)), "", 0);
    pump_until([] { return false; }, 100ms);
    // The user's switches come right after the given key presses of the typing.
    std::atomic<bool> listening{false};
    std::atomic<std::size_t> made{0};
    std::jthread user([&] {
      Display* d = XOpenDisplay(nullptr);
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawKeyPress);
      XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
      XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
      XSync(d, False);
      listening = true;
      int presses = 0;
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (made < switches.size() && std::chrono::steady_clock::now() < end) {
        while (XPending(d) > 0) {
          XEvent e;
          XNextEvent(d, &e);
          if (e.xcookie.type == GenericEvent && e.xcookie.extension == opcode && e.xcookie.evtype == XI_RawKeyPress)
            ++presses;
        }
        if (presses >= switches[made].after_presses) {
          XkbLockGroup(d, XkbUseCoreKbd, static_cast<unsigned>(switches[made].group));
          XSync(d, False);
          ++made;
        }
        std::this_thread::sleep_for(100us);
      }
      XCloseDisplay(d);
    });
    while (!listening) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(services_.typing->type_text(text), platform::TypeResult::Typed);
    const std::size_t made_during = made.load();
    user.join();
    EXPECT_EQ(made_during, switches.size()) << "a switch came after the typing ended";
    EXPECT_TRUE(pump_until([&] { return view_text() == text; })) << "read back: " << view_text();
    EXPECT_EQ(locked_group(), switches.back().group) << "the group the user chose last";
  }
}

// The keymap components setxkbmap would load for `layout`, read from what it prints; none without it.
std::optional<std::array<std::string, 4>> keymap_components(const std::string& layout) {
  FILE* p = popen(("setxkbmap -print -layout " + layout + " 2>/dev/null").c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  if (pclose(p) != 0) return std::nullopt;
  std::array<std::string, 4> names;
  const char* parts[] = {"xkb_keycodes", "xkb_types", "xkb_compat", "xkb_symbols"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto at = out.find(parts[i]);
    const auto open = out.find('"', at);
    const auto close = out.find('"', open + 1);
    if (at == std::string::npos || open == std::string::npos || close == std::string::npos) return std::nullopt;
    names[i] = out.substr(open + 1, close - open - 1);
  }
  return names;
}

// Loads a whole new keymap on the keyboard, from `d`, as setxkbmap does.
void load_keymap(Display* d, std::array<std::string, 4> c) {
  XkbComponentNamesRec names{};
  names.keycodes = c[0].data();
  names.types = c[1].data();
  names.compat = c[2].data();
  names.symbols = c[3].data();
  XkbDescPtr xkb = XkbGetKeyboardByName(d, XkbUseCoreKbd, &names, XkbGBN_AllComponentsMask,
                                        XkbGBN_AllComponentsMask & ~XkbGBN_GeometryMask, True);
  if (xkb) XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
  XSync(d, False);
}

// Keys the user strikes on the server's own keyboard while a text is typed make the core keyboard's source
// switch back and forth, which the server announces as a new keyboard each time; the map stays the same, so
// the text is typed whole on its first plan, without a word of a keyboard change.
TEST_F(X11InputTest, KeysOfTheRealKeyboardBetweenTheStrokesAreNoKeymapChange) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(xdisplay_, &min, &max);
  KeySym* syms = XGetKeyboardMapping(xdisplay_, static_cast<KeyCode>(min), max - min + 1, &per);
  KeyCode idle = 0;  // a key that types nothing
  for (int kc = max; kc >= min && idle == 0; --kc) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && syms[(kc - min) * per + i] == NoSymbol;
    if (empty) idle = static_cast<KeyCode>(kc);
  }
  XFree(syms);
  ASSERT_NE(idle, 0);
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  spdlog::default_logger()->sinks().push_back(sink);
  std::string text;
  while (text.size() < 200) text += "plain words typed on one map ";
  std::atomic<bool> done{false};
  std::jthread user([&] {
    Display* own = XOpenDisplay(nullptr);
    {
      UserKeyboard keyboard(own);
      while (keyboard.ok() && !done) {
        keyboard.press(idle);
        keyboard.release(idle);
        std::this_thread::sleep_for(1ms);
      }
    }
    XCloseDisplay(own);
  });
  platform::TypeResult result{};
  off_main_thread([&] { result = services_.typing->type_text(text); });
  done = true;
  user.join();
  auto& sinks = spdlog::default_logger()->sinks();
  sinks.erase(std::find(sinks.begin(), sinks.end(), sink));
  EXPECT_EQ(result, platform::TypeResult::Typed);
  EXPECT_TRUE(pump_until([&] { return view_text() == text; }, 3000ms)) << "read back \"" << view_text() << "\"";
  for (const auto& line : sink->last_formatted())
    EXPECT_EQ(line.find("keyboard map"), std::string::npos) << line;
}

// Another client loads a new keymap right after the window got the 10th key of a 200-character text:
// letters moved to other keys, another layout, or the same map again (which takes back the spare codes a
// text of characters the layout lacks is typed on). The window holds the text exactly, or a beginning of it
// with the whole text on the clipboard and the typing saying it stopped; never a wrong character.
TEST_F(X11InputTest, AKeymapLoadedDuringATextChangesNoCharacter) {
  const auto us = keymap_components("us");
  const auto de = keymap_components("de");
  if (!us || !de) GTEST_SKIP() << "setxkbmap cannot print the us and de keymaps";
  load_keymap(xdisplay_, *us);
  pump_until([] { return false; }, 200ms);

  const auto repeat = [](const std::string& piece) {
    std::string out;
    for (int i = 0; i < 200; i += static_cast<int>(text::char_count(piece))) out += piece;
    // Ends with a full stop: the dictated text is trimmed before it is typed.
    return std::string(text::cut_chars(out, 199)) + ".";
  };
  const std::string latin = repeat("The quick brown fox, jumps over the lazy dog. ");
  const std::string spare = repeat("\xC3\xBC\xC3\x9F\xC3\xA9 \xD0\xBC\xD0\xB8\xD1\x80, ");
  ASSERT_EQ(text::char_count(latin), 200u);
  ASSERT_EQ(text::char_count(spare), 200u);
  // Each letter key gives the next letter: a the b, ..., z the a.
  const auto shift_letters = [](Display* d) {
    std::vector<std::pair<KeyCode, char>> keys;
    for (char c = 'a'; c <= 'z'; ++c) keys.push_back({XKeysymToKeycode(d, XK_a + (c - 'a')), c});
    for (const auto& [kc, c] : keys) {
      const char next = c == 'z' ? 'a' : static_cast<char>(c + 1);
      KeySym syms[2] = {static_cast<KeySym>(XK_a + (next - 'a')), static_cast<KeySym>(XK_A + (next - 'a'))};
      XChangeKeyboardMapping(d, kc, 2, syms, 1);
    }
    XSync(d, False);
  };
  struct Row {
    const char* what;
    const std::string& text;
    std::function<void(Display*)> change;
  };
  const Row rows[] = {
      {"letters moved to other keys", latin, shift_letters},
      {"another layout loaded", latin, [&](Display* d) { load_keymap(d, *de); }},
      {"the same map loaded again", spare, [&](Display* d) { load_keymap(d, *us); }},
  };
  auto injector = std::make_unique<dictation_flow::TextInjector>(
      services_.typing, services_.clipboard, std::make_shared<dictation_flow::SyntheticKeyGuard>());
  int xi = 0, ev = 0, err = 0;
  ASSERT_TRUE(XQueryExtension(xdisplay_, "XInputExtension", &xi, &ev, &err));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // On a loaded machine the other client may come too late for the text: the row is typed again then
    // (the text is checked every time).
    int after_change = 0;
    for (int attempt = 0; attempt < 5 && after_change <= 0; ++attempt) {
      // The text's characters typed once before, and read by the window: the spare codes they need are
      // bound when the text begins, and the window knows them. (A window that reads a key only after a
      // later change of the map cannot tell what it was typed as.)
      {
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)), "", 0);
        const std::string warm_up(text::cut_chars(row.text, 9));
        bool typed = false;
        off_main_thread([&] { typed = services_.typing->type_text(warm_up) == platform::TypeResult::Typed; });
        EXPECT_TRUE(typed);
        EXPECT_TRUE(pump_until([&] { return view_text() == warm_up; }, 3000ms)) << view_text();
      }
      gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)), "", 0);
      pump_until([] { return false; }, 100ms);
      // Another client loads the keymap once the server has taken 10 key presses of the text, and counts
      // the presses the server takes after that.
      std::atomic<bool> listening{false}, finished{false};
      std::atomic<int> presses_after{-1};
      std::jthread other([&] {
        // Ahead of the busy processes of a loaded machine, where it may (as root).
        sched_param priority{};
        priority.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
        Display* d = XOpenDisplay(nullptr);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
        XSync(d, False);
        listening = true;
        int presses = 0;
        const auto count = [&] {
          while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            presses += e.xcookie.type == GenericEvent && e.xcookie.extension == xi &&
                       e.xcookie.evtype == XI_RawKeyPress;
          }
        };
        int changed_at = -1;
        while (!finished) {
          count();
          if (changed_at < 0 && presses >= 10) {
            row.change(d);
            XSync(d, False);  // every press the server took before the change is in the queue now
            count();
            changed_at = presses;
          }
          pollfd p{ConnectionNumber(d), POLLIN, 0};
          if (XPending(d) == 0) ::poll(&p, 1, 1);
        }
        XSync(d, False);
        count();
        if (changed_at >= 0) presses_after = presses - changed_at;
        XCloseDisplay(d);
      });
      while (!listening) std::this_thread::sleep_for(1ms);
      dictation_flow::InjectOutcome outcome = dictation_flow::InjectOutcome::Nothing;
      std::thread typist([&] {
        outcome = injector->inject(row.text);
        finished = true;
      });
      // The window reads its keys as they come: no pause between the loop's turns.
      const auto end = std::chrono::steady_clock::now() + 15s;
      while (!finished && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
      typist.join();
      other.join();
      after_change = presses_after;
      EXPECT_TRUE(pump_until([&] { return view_text() == row.text; }, 3000ms) ||
                  outcome == dictation_flow::InjectOutcome::CutOnClipboard);
      const std::string got = view_text();
      if (outcome == dictation_flow::InjectOutcome::Delivered) {
        EXPECT_EQ(got, row.text);
      } else {
        EXPECT_EQ(outcome, dictation_flow::InjectOutcome::CutOnClipboard);
        EXPECT_EQ(row.text.substr(0, got.size()), got) << "a wrong character before the typing stopped";
        std::optional<std::string> clip;
        off_main_thread([&] { clip = services_.clipboard->get_text(2000ms); });
        EXPECT_EQ(clip, row.text) << "the whole text is on the clipboard";
      }
      load_keymap(xdisplay_, *us);
      pump_until([] { return false; }, 200ms);
    }
    EXPECT_GT(after_change, 0) << "the keymap was never loaded while the text was typed";
  }
  EXPECT_EQ(xtest_keys_down(xdisplay_), std::vector<int>{}) << "keys the program left down";
  injector.reset();
}

// Typing ends without putting the keyboard back: killed in the middle of a text (the next start repairs
// it from the record), or told to stop by the program's quit (it repairs at once). Either way Caps Lock is
// locked again and the spare codes are empty, while a code someone else bound since is left alone.
TEST_F(X11InputTest, TypingCutOffByAKillOrAQuitLeavesTheKeyboardAsItWas) {
  const test::TempDir dir;
  const std::filesystem::path record = dir / "keyboard-changes.txt";
  std::string text;
  while (text.size() < 400) text += "\xC3\xBC\xC3\x9F\xC3\xA9 \xD0\xBC\xD0\xB8\xD1\x80 ";
  int min = 0, max = 0;
  XDisplayKeycodes(xdisplay_, &min, &max);
  const auto empty_codes = [&] {
    int count = 0;
    XkbDescPtr xkb = XkbGetMap(xdisplay_, XkbKeySymsMask, XkbUseCoreKbd);
    for (int kc = min; kc <= max; ++kc) count += XkbKeyNumGroups(xkb, kc) == 0;
    XkbFreeKeyboard(xkb, 0, True);
    return count;
  };
  gtk_widget_hide(window_);
  pump_until([] { return false; }, 50ms);
  const int spare_before = empty_codes();
  tap(xdisplay_, XK_Caps_Lock);
  ASSERT_TRUE(caps_locked(xdisplay_));

  // Killed: a child types the text over and over until it is killed while Caps Lock is let go and the
  // record names the keys its strokes press.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto typing = platform::make_linux_input_services().typing;
    typing->keep_keyboard_record(record);
    for (;;) typing->type_text(text);
  }
  // Stopped first, so the state seen is the state it dies in; stopped inside a stroke it holds the server,
  // and goes on.
  ServerProbe probe(nullptr);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
    if (seen_while_stopped(child, [&] {
          return probe.answers(50ms) && !caps_locked(xdisplay_) && empty_codes() < spare_before &&
                 std::filesystem::exists(record) && read_file(record).find("pressed ") != std::string::npos;
        }))
      break;
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // A run killed in the middle of a stroke's write leaves that key down on the XTest keyboard (the server
  // keeps it after its sender is gone), as a client that presses Space (a key of the text) and goes does.
  {
    Display* gone = XOpenDisplay(nullptr);
    XTestFakeKeyEvent(gone, XKeysymToKeycode(gone, XK_space), True, CurrentTime);
    XCloseDisplay(gone);
  }
  ASSERT_FALSE(caps_locked(xdisplay_)) << "the child was not killed while typing";
  ASSERT_LT(empty_codes(), spare_before);
  ASSERT_TRUE(std::filesystem::exists(record));

  // Someone else takes one of the codes the record names: it is not ours to clear any more.
  int taken = 0;
  {
    std::ifstream in(record);
    std::string word;
    while (in >> word && word != "bound") {
    }
    in >> taken;
  }
  ASSERT_GE(taken, min);
  KeySym other[2] = {XK_Greek_alpha, XK_Greek_ALPHA};
  XChangeKeyboardMapping(xdisplay_, taken, 2, other, 1);
  XSync(xdisplay_, False);

  auto next_start = platform::make_linux_input_services().typing;
  next_start->keep_keyboard_record(record);
  EXPECT_EQ(xtest_keys_down(xdisplay_), std::vector<int>{}) << "keys the killed run left down";
  EXPECT_EQ(core_keys_down(xdisplay_), std::vector<int>{});
  EXPECT_TRUE(caps_locked(xdisplay_));
  EXPECT_EQ(empty_codes(), spare_before - 1) << "every spare code but the one taken since is empty again";
  EXPECT_FALSE(std::filesystem::exists(record)) << read_file(record);
  KeySym none[2] = {NoSymbol, NoSymbol};
  XChangeKeyboardMapping(xdisplay_, taken, 2, none, 1);
  XSync(xdisplay_, False);
  ASSERT_EQ(empty_codes(), spare_before);

  // Quit: the typing under way stops and everything is put back at once.
  std::atomic<bool> started{false};
  std::jthread typist([&] {
    started = true;
    while (next_start->type_text(text) == platform::TypeResult::Typed) {
    }
  });
  while (!started || empty_codes() == spare_before) std::this_thread::sleep_for(1ms);
  next_start->restore_keyboard();
  typist.join();
  // Still connected: a text cut off between a press and its release leaves no key down.
  EXPECT_EQ(xtest_keys_down(xdisplay_), std::vector<int>{}) << "keys the program left down";
  EXPECT_TRUE(caps_locked(xdisplay_));
  EXPECT_EQ(empty_codes(), spare_before);
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_EQ(next_start->type_text("after the quit"), platform::TypeResult::NotTyped);
  tap(xdisplay_, XK_Caps_Lock);
  EXPECT_FALSE(caps_locked(xdisplay_));
}

// A run killed in the middle of a text with Caps Lock let go, then a new X server (another login) on the
// same display name with the same data folder: the record was written for the other server's keyboard, so
// it is dropped and Caps Lock stays off.
TEST(KeyboardRecord, ARecordOfAnEarlierXServerIsDroppedNotRepaired) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
  const test::TempDir dir;
  const std::filesystem::path record = dir / "keyboard-changes.txt";
  std::string name;
  // The first server takes any free display, the second the one the first had.
  const auto start_server = [&] {
    auto server = std::make_unique<test::XServer>(dir / "xvfb.txt", std::vector<std::string>{}, name);
    if (name.empty()) name = server->name();
    Display* d = server->ready() ? XOpenDisplay(name.c_str()) : nullptr;
    return std::make_pair(std::move(server), d);
  };

  auto [first, d1] = start_server();
  ASSERT_NE(d1, nullptr) << "the first server did not start";
  tap(d1, XK_Caps_Lock);
  ASSERT_TRUE(caps_locked(d1));
  std::string text;
  while (text.size() < 400) text += "\xC3\xBC\xC3\x9F\xC3\xA9 \xD0\xBC\xD0\xB8\xD1\x80 ";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("DISPLAY", name.c_str(), 1);
    auto typing = platform::make_linux_input_services().typing;
    typing->keep_keyboard_record(record);
    for (;;) typing->type_text(text);
  }
  ServerProbe probe(name.c_str());
  const auto end = std::chrono::steady_clock::now() + 10s;
  bool caught = false;
  while (!caught && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
    caught = seen_while_stopped(child, [&] {
      return probe.answers(50ms) && !caps_locked(d1) && std::filesystem::exists(record);
    });
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  XCloseDisplay(d1);
  ASSERT_TRUE(caught) << "the child was not killed while typing";
  ASSERT_NE(read_file(record).find("caps-unlocked"), std::string::npos);
  ASSERT_TRUE(first->process().terminate());

  auto [second, d2] = start_server();
  ASSERT_NE(d2, nullptr) << "the second server did not start";
  ASSERT_FALSE(caps_locked(d2));
  const std::string display_before = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  setenv("DISPLAY", name.c_str(), 1);
  {
    auto next_start = platform::make_linux_input_services().typing;
    next_start->keep_keyboard_record(record);
    EXPECT_FALSE(caps_locked(d2)) << "Caps Lock locked on a keyboard that never had it";
    EXPECT_FALSE(std::filesystem::exists(record)) << "the other server's record is dropped";
  }
  setenv("DISPLAY", display_before.c_str(), 1);
  XCloseDisplay(d2);
}

// Another client holds Shift down on the XTest keyboard (as `xdotool keydown Shift_L` or an on-screen
// keyboard's latched Shift does), from before the text or from after the run ends. A run is killed in the
// middle of a text, with one key of its strokes left down (a stroke cut off in its write); the next start
// lets go of that key and of nothing else: the other client's Shift is down afterwards, also when the run
// had let go of it for its strokes.
TEST(KeyboardRecord, TheNextStartLetsGoOfTheKilledRunsKeysAloneAndLeavesAnotherClientsShiftDown) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
  const test::TempDir dir;
  test::XServer server(dir / "xvfb.txt");
  ASSERT_TRUE(server.ready()) << "the server did not start";
  const std::string name = server.name();
  Display* d = XOpenDisplay(name.c_str());
  ASSERT_NE(d, nullptr);
  const std::string display_before = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  setenv("DISPLAY", name.c_str(), 1);
  const int shift = XKeysymToKeycode(d, XK_Shift_L);
  ASSERT_NE(shift, 0);
  std::string text;
  while (text.size() < 400) text += "plain latin words ";
  const auto hold_shift = [&](bool down) {
    Display* other = XOpenDisplay(name.c_str());
    XTestFakeKeyEvent(other, static_cast<unsigned>(shift), down ? True : False, CurrentTime);
    XSync(other, False);
    XCloseDisplay(other);
  };

  for (const bool held_through_the_text : {true, false}) {
    SCOPED_TRACE(held_through_the_text ? "Shift held through the text" : "Shift pressed after the run ended");
    const std::filesystem::path record = dir / "keyboard-changes.txt";
    if (held_through_the_text) hold_shift(true);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto typing = platform::make_linux_input_services().typing;
      typing->keep_keyboard_record(record);
      for (;;) typing->type_text(text);
    }
    ServerProbe probe(name.c_str());
    const auto end = std::chrono::steady_clock::now() + 10s;
    bool caught = false;
    while (!caught && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
      caught = seen_while_stopped(child, [&] {
        if (!probe.answers(50ms) || !std::filesystem::exists(record)) return false;
        const std::string written = read_file(record);
        return written.find("pressed ") != std::string::npos &&
               (!held_through_the_text || written.find("let-go ") != std::string::npos);
      });
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(caught) << "the child was not killed while typing";
    // A key of the run's strokes left down, as the server keeps it from a write cut off after the press.
    int left = 0;
    {
      std::ifstream in(record);
      std::string word;
      while (in >> word && word != "pressed") {
      }
      in >> left;
    }
    ASSERT_GE(left, 8);
    ASSERT_NE(left, shift);
    {
      Display* gone = XOpenDisplay(name.c_str());
      XTestFakeKeyEvent(gone, static_cast<unsigned>(left), True, CurrentTime);
      XCloseDisplay(gone);
    }
    if (!held_through_the_text) hold_shift(true);

    {
      auto next_start = platform::make_linux_input_services().typing;
      next_start->keep_keyboard_record(record);
    }
    EXPECT_EQ(xtest_keys_down(d), std::vector<int>{shift}) << "only the other client's Shift is down";
    EXPECT_FALSE(std::filesystem::exists(record));
    hold_shift(false);
    ASSERT_EQ(xtest_keys_down(d), std::vector<int>{});
  }
  setenv("DISPLAY", display_before.c_str(), 1);
  XCloseDisplay(d);
}

// Texts typed while other threads of the program connect to the display (the key poller or the window
// list coming back, the toolkit starting) and read input events on their own connections: the end of a
// text must never leave the server grabbed, or the whole desktop freezes with the program.
TEST(TypingBesideConnections, EveryTextEndsWhileOtherThreadsConnect) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no X display";
  int progress[2];
  ASSERT_EQ(pipe(progress), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(progress[0]);
    XInitThreads();
    Display* reader = XOpenDisplay(nullptr);
    std::atomic<bool> on{true};
    std::thread connecting([&] {
      while (on)
        if (Display* d = XOpenDisplay(nullptr)) XCloseDisplay(d);
    });
    std::thread reading([&] {
      while (on) {
        int major = 2, minor = 1;
        XIQueryVersion(reader, &major, &minor);
      }
    });
    auto typing = platform::make_linux_input_services().typing;
    for (int i = 0; i < 100; ++i) {
      if (typing->type_text(" ") != platform::TypeResult::Typed) _exit(2);
      if (write(progress[1], "t", 1) != 1) _exit(3);
    }
    _exit(0);
  }
  close(progress[1]);
  int texts = 0;
  bool stalled = false;
  for (;;) {
    pollfd p{progress[0], POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) {
      stalled = true;
      break;
    }
    char c = 0;
    if (read(progress[0], &c, 1) != 1) break;
    ++texts;
  }
  close(progress[0]);
  if (stalled) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(stalled) << "typing stalled after " << texts << " texts, the X server still grabbed";
  EXPECT_EQ(texts, 100);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // The server answers again (a stall left it grabbed until the child was gone).
  ServerProbe probe(nullptr);
  EXPECT_TRUE(probe.answers(5s));
}

}  // namespace
}  // namespace tovren
