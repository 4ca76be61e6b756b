/*
 * Tests for a line protocol in which JSON commands go in and JSON events come out. Commands pass
 * through run_command_line, which acts on a fake platform, and the tests then read the result back
 * from that fake's shell, input or audio part. In the other direction, event builders turn effects
 * and window states into JSON, and EventWriter decides when those lines reach its sink. Tests that
 * need a platform build their own fake, so no state carries over from one to the next.
 */
#include "protocol.h"

#include <gtest/gtest.h>

namespace tovren::testhost {
namespace {

using platform::WindowKind;

TEST(TestHostCommands, RoutesTrayAndCloseToTheFakeDesktop) {
  auto fake = platform::make_fake_platform();
  std::vector<std::string> clicked;
  std::vector<WindowKind> closed;
  platform::ShellHandlers h;
  // The id arrives as a string_view, so emplace_back copies it into a std::string that stays valid
  // after the callback returns.
  h.tray_item = [&](std::string_view id) { clicked.emplace_back(id); };
  h.close_requested = [&](WindowKind k) { closed.push_back(k); };
  fake->shell->set_handlers(h);
  fake->shell->create_tray(platform::TraySettings{});

  run_command_line(R"({"cmd":"tray","item":"quit"})", *fake);
  run_command_line(R"({"cmd":"tray","item":"start_stop"})", *fake);
  run_command_line(R"({"cmd":"close","window":"pill"})", *fake);
  // Here "window" comes before "cmd", which shows that member order in a command does not matter.
  run_command_line(R"({"window":"main","cmd":"close"})", *fake);
  // The expectations come after run_pending because the shell queues work, and this call drains
  // the queue.
  fake->shell->run_pending();
  EXPECT_EQ(clicked, (std::vector<std::string>{"quit", "start_stop"}));
  EXPECT_EQ(closed, (std::vector<WindowKind>{WindowKind::Pill, WindowKind::Main}));
}

TEST(TestHostCommands, ScriptsTheInputAndSoundFakes) {
  auto fake = platform::make_fake_platform();
  using platform::Key;
  run_command_line(R"({"cmd":"key","key":"right_alt","down":true})", *fake);
  run_command_line(R"({"cmd":"key","key":"f12","down":true})", *fake);
  run_command_line(R"({"cmd":"key","key":"q","down":true})", *fake);
  run_command_line(R"({"cmd":"key","key":"7","down":true})", *fake);
  run_command_line(R"({"cmd":"key","key":"mouse5","down":true})", *fake);
  // The release of q comes before the single poll below, so the snapshot must show q up while the
  // four other keys stay down.
  run_command_line(R"({"cmd":"key","key":"q","down":false})", *fake);
  const auto keys = fake->input->poll();
  for (Key k : {Key::RightAlt, Key::F12, Key::Digit7, Key::MouseForward}) EXPECT_TRUE(keys.down(k));
  EXPECT_FALSE(keys.down(Key::Q));
  // F11 was never sent; it guards against the f12 command setting a neighbouring key.
  EXPECT_FALSE(keys.down(Key::F11));

  run_command_line(R"({"cmd":"clipboard","text":"from the user"})", *fake);
  EXPECT_EQ(fake->input->clipboard_text(), "from the user");
  run_command_line(R"({"cmd":"foreground","app":"slack"})", *fake);
  // ASSERT ends the test here if there is no app, so the next line never dereferences an empty
  // result.
  ASSERT_TRUE(fake->input->foreground_app());
  EXPECT_EQ(fake->input->foreground_app()->name, "slack");

  // No microphone, then a tone on a microphone that is back.
  run_command_line(R"({"cmd":"mic","source":"none"})", *fake);
  EXPECT_FALSE(fake->audio->default_input_device());
  run_command_line(R"({"cmd":"mic","source":"tone","freq":440,"amp":0.5})", *fake);
  ASSERT_TRUE(fake->audio->default_input_device());
  EXPECT_EQ(fake->audio->default_input_device()->name, "Fake Microphone");
  run_command_line(R"({"cmd":"loopback","source":"silence"})", *fake);
  EXPECT_EQ(fake->audio->default_output_device()->name, "Fake Speakers");
  // An unreadable wav file is reported with the same CommandError type as a malformed line.
  EXPECT_THROW(run_command_line(R"({"cmd":"mic","source":"wav","path":"/nonexistent.wav"})", *fake), CommandError);
}

TEST(TestHostEvents, InputEffectsBecomeTheirEvents) {
  using K = platform::FakeInputEffect::Kind;
  // The text is compared exactly, so member order counts: "ev" must come first, even before
  // "action", which alphabetical sorting would put ahead of it. MediaResume is reported as "play".
  const std::pair<platform::FakeInputEffect, std::string> cases[] = {
      {{K::Typed, "hello"}, R"({"ev":"typed","text":"hello"})"},
      {{K::PasteChord, ""}, R"({"ev":"paste"})"},
      {{K::ClipboardSet, "x"}, R"({"ev":"clipboard","text":"x"})"},
      {{K::MediaPause, ""}, R"({"ev":"media","action":"pause"})"},
      {{K::MediaResume, ""}, R"({"ev":"media","action":"play"})"},
  };
  for (const auto& [effect, line] : cases) {
    const auto ev = input_event(effect);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->dump(), line);
  }
}

TEST(TestHostCommands, RefusesBadLinesWithAReason) {
  auto fake = platform::make_fake_platform();
  struct Case {
    const char* line;
    // Matched as a substring of what(), so the full message may hold more text around it.
    const char* reason;
  };
  // Some rows are less obvious: a repeated "cmd" is refused as invalid JSON rather than letting
  // one value win, window names are case-sensitive, and an "amp" of 2 has the right type but is
  // out of range.
  const Case cases[] = {
      {"not json", "not a JSON value"},
      {"[1,2]", "must be a JSON object"},
      {R"({"item":"quit"})", "missing \"cmd\""},
      {R"({"cmd":7})", "\"cmd\" must be a string"},
      {R"({"cmd":"dance"})", "unknown \"cmd\" \"dance\""},
      {R"({"cmd":"tray","item":"exit"})", "unknown tray \"item\" \"exit\""},
      {R"({"cmd":"close","window":"Main"})", "unknown \"window\" \"Main\""},
      {R"({"cmd":"close","cmd":"tray","window":"main"})", "not a JSON value"},
      {R"({"cmd":"key","key":"f13","down":true})", "unknown \"key\" \"f13\""},
      {R"({"cmd":"key","key":"a","down":"yes"})", "\"down\" must be true or false"},
      {R"({"cmd":"mic","source":"tone","freq":440})", "missing \"amp\""},
      {R"({"cmd":"mic","source":"tone","freq":440,"amp":2})", "\"amp\" must be between 0 and 1"},
      {R"({"cmd":"loopback","source":"radio"})", "unknown \"source\" \"radio\""},
      {R"({"cmd":"mic","source":"wav","path":""})", "\"path\" must not be empty"},
      {R"({"cmd":"foreground"})", "missing \"app\""},
      {R"({"cmd":"clipboard","text":5})", "\"text\" must be a string"},
  };
  for (const auto& c : cases) {
    try {
      run_command_line(c.line, *fake);
      // Reached only when no exception was thrown. ADD_FAILURE is not fatal, so the remaining
      // cases still run.
      ADD_FAILURE() << "accepted: " << c.line;
    } catch (const CommandError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.line << " -> " << e.what();
    }
  }
  // Zero shows that the refused tray and close lines left nothing queued in the shell.
  EXPECT_EQ(fake->shell->run_pending(), 0u);
}

TEST(TestHostCommands, KeyNames) {
  // The function keys are not one continuous range: f12 and f24 are accepted, while f13 below is
  // not.
  for (const char* ok : {"right_alt", "f24", "ctrl", "shift", "space", "esc", "mouse4", "mouse5", "enter", "tab",
                         "backspace", "a", "z", "0", "9", "f1", "f9", "f10", "f12"}) {
    EXPECT_TRUE(is_key_name(ok)) << ok;
  }
  // Near misses: upper case, a leading zero as in f01, trailing characters as in f1x, and a hyphen
  // in place of the underscore.
  for (const char* bad : {"", "A", "F1", "f0", "f13", "f01", "alt", "mouse3", "aa", "f1x", "right-alt"}) {
    EXPECT_FALSE(is_key_name(bad)) << bad;
  }
}

TEST(TestHostEvents, ReadyLineComesFirstAndCarriesThePageAddresses) {
  const auto info = ready_info("http://127.0.0.1:41234/app?token=abc", "http://127.0.0.1:41234/banner?token=abc",
                               "http://127.0.0.1:41234/pill?token=abc");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->port, 41234);
  EXPECT_EQ(info->token, "abc");
  // Port 0 is refused, as is 99999 on the next line, which is above the 16-bit limit of 65535. The
  // about:blank address has no port at all.
  EXPECT_FALSE(ready_info("http://127.0.0.1:0/app?token=abc", "", ""));
  EXPECT_FALSE(ready_info("http://127.0.0.1:99999/app?token=abc", "", ""));
  EXPECT_FALSE(ready_info("about:blank", "", ""));

  std::vector<std::string> lines;
  EventWriter writer([&](const std::string& l) { lines.push_back(l); });
  platform::FakeWindow w;
  w.visible = true;
  w.rect = {782, 956, 356, 60};
  // Emitted before start, so the writer must hold this line back; the sink is still empty on the
  // next check.
  writer.emit(window_event(WindowKind::Pill, w));
  EXPECT_TRUE(lines.empty());
  // start writes the ready line first and then the held window line. The exit event emitted
  // afterwards follows them, giving three lines in that order.
  writer.start(ready_event(*info));
  writer.emit(exit_event(0));
  // The size check is fatal, so the indexing below cannot run past the end of the vector.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            R"({"ev":"ready","port":41234,"token":"abc","urls":{"app":"http://127.0.0.1:41234/app?token=abc",)"
            R"("banner":"http://127.0.0.1:41234/banner?token=abc","pill":"http://127.0.0.1:41234/pill?token=abc"}})");
  EXPECT_EQ(lines[1], R"({"ev":"window","name":"pill","visible":true,"x":782,"y":956,"w":356,"h":60})");
  EXPECT_EQ(lines[2], R"({"ev":"exit","code":0})");
}

}  // namespace
}  // namespace tovren::testhost
