/*
 * Drives the shell's event loop against a fake window system and checks what each window command,
 * close request and tray click does to the windows, the recording and the exit code. Requests are
 * queued in the fake shell and take effect when a test runs the queue, while commands given
 * directly to the loop act at once. The audio engine really records into a temporary folder from
 * fake devices. Events for the pages are read from a subscription that the fixture opens before
 * the loop exists.
 */
#include "ui/shell_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio_engine/audio_engine.h"
#include "audio_engine/spool.h"
#include "base/atomic_file.h"
#include "platform/fake/fake_platform.h"
#include "support/temp_dir.h"

namespace tovren::ui {
namespace {

using platform::WindowKind;

// A shared state with its event channel, the fake window system with the three windows and the tray.
struct Rig {
  // The event bus and audio engine go into the shared state before the loop is built on it, and
  // the windows and tray exist before the handlers are installed. Subscribing early means that no
  // event sent by the loop is missed.
  explicit Rig(bool minimize_to_tray = true) {
    state->ui_events = EventBus::create();
    state->audio_engine = std::make_shared<audio_engine::AudioEngine>(fake->audio);
    state->spool_dir = spool.path();
    events = state->ui_events->subscribe();
    shell.create_window(WindowKind::Main, main_window_settings());
    shell.create_window(WindowKind::Banner, banner_window_settings());
    shell.create_window(WindowKind::Pill, pill_window_settings());
    shell.create_tray(tray_settings());
    loop = std::make_unique<ShellLoop>(state, shell, minimize_to_tray);
    loop->install_handlers();
  }

  // A real recording, as the tray and the loop see it.
  void start_recording() {
    // Starts on the engine directly, past the loop, so no navigate event is sent that a tray test
    // would then count.
    state->audio_engine->start_meeting_capture(spool.path(), "Standup", "Tray", false, std::nullopt);
  }

  // Runs what is queued, and what that queued in turn.
  void settle() {
    // run_pending returns how many items it ran. A tray click posts further commands while it is
    // handled, so the queue is run until a pass finds it empty.
    while (shell.run_pending() > 0) {
    }
  }

  // The events but "state" (which every published change sends).
  std::vector<UiEvent> drain_events() {
    std::vector<UiEvent> out;
    UiEvent e;
    // try_recv does not wait, and any status but Event ends the reading. Events read here are
    // gone, so a second call returns just what came later.
    while (events->try_recv(e) == EventBus::Receiver::Status::Event) {
      if (e.name != "state") out.push_back(e);
    }
    return out;
  }

  // Members are destroyed in reverse order: the loop goes before the shell it was given by
  // reference, and the spool folder goes last, after the state and the fake devices.
  test::TempDir spool;
  std::shared_ptr<platform::FakePlatform> fake = platform::make_fake_platform();
  app_core::AppStatePtr state = std::make_shared<app_core::AppState>();
  std::unique_ptr<EventBus::Receiver> events;
  platform::FakeShell shell;
  std::unique_ptr<ShellLoop> loop;
};

TEST(ShellLoop, ClosingTheMainWindow) {
  struct Case {
    const char* name;
    bool minimize_to_tray;
    bool tray_host;
    bool visible_after;
    bool iconified_after;
    std::optional<int> exit_code;
  };
  // With a tray host the window is hidden. Without one a hidden window could not be reached again,
  // so it is minimised and stays visible. With the flag off the window is left as it is and the
  // exit code is set.
  const Case cases[] = {
      {"to the tray", true, true, false, false, std::nullopt},
      {"no tray host: to the task bar instead", true, false, true, true, std::nullopt},
      {"minimize-to-tray off ends the program", false, true, true, false, 0},
  };
  for (const auto& c : cases) {
    Rig rig(c.minimize_to_tray);
    rig.shell.set_tray_host_present(c.tray_host);
    rig.shell.request_close(WindowKind::Main);
    rig.settle();
    EXPECT_EQ(rig.shell.window(WindowKind::Main).visible, c.visible_after) << c.name;
    EXPECT_EQ(rig.shell.window(WindowKind::Main).iconified, c.iconified_after) << c.name;
    EXPECT_EQ(rig.shell.exit_code(), c.exit_code) << c.name;
  }
}

TEST(ShellLoop, HiddenToTrayComesBackWithShowMainWindow) {
  Rig rig(true);
  rig.shell.request_close(WindowKind::Main);
  rig.shell.run_pending();
  ASSERT_FALSE(rig.shell.window(WindowKind::Main).visible);
  rig.loop->handle_window_command(app_core::ShowMainWindow{});
  EXPECT_TRUE(rig.shell.window(WindowKind::Main).visible);
  EXPECT_FALSE(rig.shell.exit_code());
}

// Showing a minimised window changes neither its iconified state nor the focus, so the command
// takes no focus from another program.
TEST(ShellLoop, MinimisedWindowIsShownButNotRestoredOrFocused) {
  Rig rig(true);
  rig.shell.set_tray_host_present(false);
  rig.shell.request_close(WindowKind::Main);
  rig.shell.run_pending();
  rig.loop->handle_window_command(app_core::ShowMainWindow{});
  const auto w = rig.shell.window(WindowKind::Main);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.iconified);
  EXPECT_FALSE(w.focused);
}

TEST(ShellLoop, ClosingAnOverlayIsIgnored) {
  // Minimize-to-tray is off, so the same request on the main window would end the program. That
  // makes the missing exit code meaningful for the overlays.
  Rig rig(false);
  rig.loop->handle_window_command(app_core::PlaceBanner{true, 296, 54});
  rig.shell.request_close(WindowKind::Banner);
  rig.shell.request_close(WindowKind::Pill);
  rig.shell.run_pending();
  EXPECT_TRUE(rig.shell.window(WindowKind::Banner).visible);
  EXPECT_FALSE(rig.shell.exit_code());
}

TEST(ShellLoop, MinimizeToTrayFlagFollowsTheCommand) {
  Rig rig(true);
  // The flag is looked up when the close request is handled, so a change applies to a window that
  // was opened before it.
  rig.loop->handle_window_command(app_core::SetMinimizeToTray{false});
  EXPECT_FALSE(rig.loop->minimize_to_tray());
  rig.shell.request_close(WindowKind::Main);
  rig.shell.run_pending();
  EXPECT_EQ(rig.shell.exit_code(), 0);
}

TEST(ShellLoop, QuitAndCloseFinishARunningRecordingBeforeExitingWithZero) {
  for (const bool by_close : {false, true}) {
    test::TempDir spool;
    // Closing ends the program just when minimize-to-tray is off, so that case needs the flag
    // cleared. Quit runs with it set and has to exit all the same.
    Rig rig(!by_close);
    const auto meta = rig.state->audio_engine->start_meeting_capture(spool.path(), "Standup", "Tray", false, std::nullopt);
    ASSERT_TRUE(rig.state->audio_engine->meeting_recording);
    if (by_close) {
      rig.shell.request_close(WindowKind::Main);
      rig.settle();
    } else {
      rig.loop->handle_window_command(app_core::QuitApp{});
    }
    EXPECT_EQ(rig.shell.exit_code(), 0);
    EXPECT_FALSE(rig.state->audio_engine->meeting_recording);
    // The header was finished: the RIFF size covers the whole file.
    const std::string wav = read_file(audio_engine::spool_wav_path(spool.path(), meta.session_id));
    // A WAV header of the usual layout has 44 bytes. Stopping on less also keeps the reads of
    // bytes 4 to 7 within the string.
    ASSERT_GE(wav.size(), 44u);
    // The RIFF size is stored lowest byte first and counts what follows the first 8 bytes, hence
    // size - 8 below. Without the unsigned casts a byte of 0x80 or more would be sign-extended and
    // spoil the higher bits.
    const auto riff = static_cast<std::uint32_t>(static_cast<unsigned char>(wav[4]) | static_cast<unsigned char>(wav[5]) << 8 |
                                                 static_cast<unsigned char>(wav[6]) << 16 |
                                                 static_cast<unsigned char>(wav[7]) << 24);
    EXPECT_EQ(riff, wav.size() - 8) << (by_close ? "close" : "quit");
  }
}

TEST(ShellLoop, PlacementCommandsUseTheMainWindowsMonitor) {
  Rig rig(true);
  rig.shell.set_monitor({{0, 0, 1920, 1080}, 1.5});
  // The command carries unscaled sizes; the loop takes the scale from the monitor at the time of
  // the call, so 296 by 54 becomes 444 by 81.
  rig.loop->handle_window_command(app_core::PlaceBanner{true, 296, 54});
  EXPECT_EQ(rig.shell.window(WindowKind::Banner).rect, (platform::ScreenRect{1446, 36, 444, 81}));
  EXPECT_TRUE(rig.shell.window(WindowKind::Banner).visible);

  rig.shell.set_monitor({{0, 0, 1920, 1080}, 1.0});
  rig.loop->handle_window_command(app_core::PlacePill{true, 356, 60});
  // y = 1040 - 60 - 24 = 956, so the work area reported by the fake shell is used here; the full
  // height of 1080 would give 996.
  EXPECT_EQ(rig.shell.window(WindowKind::Pill).rect, (platform::ScreenRect{782, 956, 356, 60}));

  // Hiding leaves position and size as they were.
  rig.loop->handle_window_command(app_core::PlaceBanner{false, 320, 92});
  EXPECT_FALSE(rig.shell.window(WindowKind::Banner).visible);
  // The hide command asks for 320 by 92, but the rectangle from the last show at scale 1.5 is
  // still there.
  EXPECT_EQ(rig.shell.window(WindowKind::Banner).rect, (platform::ScreenRect{1446, 36, 444, 81}));
}

TEST(ShellLoop, RecordingClockChangesNothing) {
  Rig rig(true);
  int changes = 0;
  // Set after the fixture is built, so window changes made during the setup are not counted.
  rig.shell.on_window_changed = [&](WindowKind, const platform::FakeWindow&) { ++changes; };
  rig.loop->handle_window_command(app_core::RecordingClock{std::string(" ● 01:02")});
  rig.loop->handle_window_command(app_core::RecordingClock{});
  EXPECT_EQ(changes, 0);
}

TEST(ShellLoop, TrayMenu) {
  struct Case {
    const char* name;
    std::string_view item;
    bool recording;
    bool shows_main;
    bool navigates;
    std::optional<int> exit_code;
  };
  // The one tray item both starts and stops, depending on whether a recording runs. Starting shows
  // the main window and goes to the meeting page, stopping does neither. Open goes to that page
  // just while a recording runs, and an unknown item has no effect.
  const Case cases[] = {
      {"open while idle", kTrayItemOpen, false, true, false, std::nullopt},
      {"open while recording", kTrayItemOpen, true, true, true, std::nullopt},
      {"start while idle", kTrayItemStartStop, false, true, true, std::nullopt},
      {"stop while recording", kTrayItemStartStop, true, false, false, std::nullopt},
      {"quit", kTrayItemQuit, false, false, false, 0},
      {"unknown item", "nothing", false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Rig rig(true);
    // The main window starts out visible, so it is hidden first; otherwise the check could not
    // tell whether the click showed it.
    rig.shell.hide_main_window();
    if (c.recording) rig.start_recording();
    rig.shell.click_tray_item(std::string(c.item));
    // The click, then what it posted through its own proxy.
    rig.settle();
    EXPECT_EQ(rig.shell.window(WindowKind::Main).visible, c.shows_main) << c.name;
    const auto evs = rig.drain_events();
    if (c.navigates) {
      // The size check ends the test before evs[0] is read from an empty list.
      ASSERT_EQ(evs.size(), 1u) << c.name;
      EXPECT_EQ(evs[0].name, "navigate");
      EXPECT_EQ(evs[0].payload, R"({"page":"live_meeting"})");
    } else {
      EXPECT_TRUE(evs.empty()) << c.name;
    }
    EXPECT_EQ(rig.shell.exit_code(), c.exit_code) << c.name;
  }
}

TEST(ShellLoop, TrayStartStopRecordsAMeetingAndFinishesIt) {
  Rig rig(true);
  rig.shell.click_tray_item(std::string(kTrayItemStartStop));
  rig.settle();
  ASSERT_TRUE(rig.state->audio_engine->meeting_recording);
  std::optional<audio_engine::SpoolSessionMeta> meta;
  // The meta data is copied inside the callback, so the session id can still be compared after the
  // second click has ended the meeting.
  rig.state->runtime_state.with([&](app_core::RuntimeState& rs) {
    if (rs.active_meeting) meta = rs.active_meeting->meta;
  });
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->provider_name, "Tray");
  // "Meeting " has 8 characters, so 13 leaves five more, whose content is not checked.
  EXPECT_TRUE(meta->title.rfind("Meeting ", 0) == 0 && meta->title.size() == 13) << meta->title;
  // A recording without a single captured frame is never offered for upload; let the fake devices
  // deliver some audio first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  rig.shell.click_tray_item(std::string(kTrayItemStartStop));
  rig.settle();
  EXPECT_FALSE(rig.state->audio_engine->meeting_recording);
  // Reads the sessions back from the spool folder and not from memory, which shows that the stop
  // wrote a complete entry to disk with its status.
  const auto pending = audio_engine::recover_spool_sessions(rig.spool.path());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].session_id, meta->session_id);
  EXPECT_EQ(pending[0].status, audio_engine::SpoolStatus::PendingUpload);
}

TEST(ShellLoop, PostedCommandsQueueInOrderUntilTheLoopRuns) {
  Rig rig(true);
  // The proxy is set for the whole process and not for this fixture, which is why the test clears
  // it before the loop goes away.
  app_core::set_window_command_proxy(rig.loop->proxy());
  std::vector<bool> seen;
  rig.shell.on_window_changed = [&](WindowKind kind, const platform::FakeWindow& w) {
    if (kind == WindowKind::Pill) seen.push_back(w.visible);
  };
  app_core::post_window_command(app_core::PlacePill{true, 356, 60});
  app_core::post_window_command(app_core::PlacePill{false, 356, 60});
  app_core::post_window_command(app_core::PlacePill{true, 356, 60});
  EXPECT_TRUE(seen.empty());  // nothing runs on the posting thread
  rig.shell.run_pending();
  // The three states appear one by one and in order. Merging the queued commands would leave a
  // single change to visible.
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
  app_core::set_window_command_proxy({});
  app_core::post_window_command(app_core::QuitApp{});  // no loop: dropped
  // A count of 0 shows that the quit command was not queued anywhere, so it cannot end a loop that
  // starts later.
  EXPECT_EQ(rig.shell.run_pending(), 0u);
  EXPECT_FALSE(rig.shell.exit_code());
}

// These sizes are unscaled. The banner's 296 by 54 and the pill's 356 by 60 are also the sizes
// that the placement commands in these tests ask for.
TEST(ShellWindows, SettingsAndPageAddresses) {
  const auto main = main_window_settings();
  EXPECT_EQ(main.title, "Tovren Desktop");
  EXPECT_EQ((std::array{main.width, main.height, main.min_width, main.min_height}), (std::array{1080, 720, 820, 560}));
  EXPECT_TRUE(main.visible);
  EXPECT_FALSE(main.overlay);
  const auto banner = banner_window_settings();
  EXPECT_EQ(banner.title, "Tovren Recording Indicator");
  EXPECT_EQ((std::array{banner.width, banner.height}), (std::array{296, 54}));
  EXPECT_TRUE(banner.overlay);
  EXPECT_FALSE(banner.visible);
  const auto pill = pill_window_settings();
  EXPECT_EQ(pill.title, "Tovren Dictation Pill");
  EXPECT_EQ((std::array{pill.width, pill.height}), (std::array{356, 60}));
  EXPECT_TRUE(pill.overlay);
  // The address is the loopback one with the given port. The page name becomes the path and the
  // token goes into the query.
  EXPECT_EQ(page_url(41234, "banner", "ab12"), "http://127.0.0.1:41234/banner?token=ab12");

  const auto tray = tray_settings();
  EXPECT_EQ(tray.tooltip, "Tovren Desktop");
  // Ends the test on another count, before the items are read by index. The separator takes up an
  // index too, so Quit is item 3.
  ASSERT_EQ(tray.items.size(), 4u);
  EXPECT_EQ(tray.items[0].text, "Open Tovren Desktop");
  EXPECT_EQ(tray.items[1].text, "Start / Stop Meeting");
  EXPECT_TRUE(tray.items[2].separator);
  EXPECT_EQ(tray.items[3].text, "Quit Tovren Desktop");
  EXPECT_EQ(tray.icon.width, 32);
}

}  // namespace
}  // namespace tovren::ui
