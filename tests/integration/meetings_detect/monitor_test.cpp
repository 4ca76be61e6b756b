// The meeting monitor on the fake platform: scripted detection signals, the real shared state, audio
// engine and meeting lifecycle, not signed in.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "app_core/app_state.h"
#include "app_core/snapshot.h"
#include "app_core/window_command.h"
#include "audio_engine/audio_engine.h"
#include "base/async.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "meeting_flow/meeting_monitor.h"
#include "platform/fake/fake_platform.h"
#include "program/shared_state.h"
#include "support/runtime_end.h"
#include "support/temp_dir.h"

namespace tovren::meeting_flow {
namespace {

using namespace std::chrono_literals;

platform::FakeDetectionScript telegram_voice_note() {
  platform::FakeDetectionScript s;
  s.streams = {{4242, true}};
  s.images = {{4242, "/opt/telegram/Telegram"}};
  return s;
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_core::set_window_command_proxy([this](app_core::WindowCommand c) {
      std::lock_guard lock(mutex_);
      if (auto* b = std::get_if<app_core::PlaceBanner>(&c)) banners_.push_back(*b);
    });
    runtime = Runtime::create(2, 2);
    fake = platform::make_fake_platform();
    state = program::app_state_new(dir.path(), runtime, fake->platform);
    events = state->ui_events->subscribe();
  }
  void TearDown() override {
    if (state->audio_engine->meeting_recording.load()) finish_meeting(state);
    events.reset();
    state->ui_events->close();
    test::end_runtime(runtime);
    app_core::set_window_command_proxy({});
  }

  void configure(app_core::CallDetectionMode mode, std::uint64_t confirm_ms) {
    auto c = state->config.lock();
    c->call_detection_enabled = true;
    c->call_detection_mode = mode;
    c->detection_confirm_ms = confirm_ms;
  }

  static bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return f();
  }

  int state_events() {
    int n = 0;
    UiEvent ev;
    while (events->try_recv(ev) == EventBus::Receiver::Status::Event) n += ev.name == "state";
    return n;
  }

  std::optional<app_core::DetectedCall> detected() {
    return state->runtime_state.with([](app_core::RuntimeState& rs) { return rs.detected_call; });
  }

  bool banner_asked() {
    std::lock_guard lock(mutex_);
    for (const auto& b : banners_)
      if (b.visible && b.width == 344 && b.height == 112) return true;
    return false;
  }

  void tick(MonitorTaskState& ts) { block_on(*runtime, meeting_monitor_tick(state, ts)); }

  test::TempDir dir;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<platform::FakePlatform> fake;
  app_core::AppStatePtr state;
  std::unique_ptr<EventBus::Receiver> events;
  std::mutex mutex_;
  std::vector<app_core::PlaceBanner> banners_;
};

TEST_F(MonitorTest, AskModeShowsAConfirmedCallOnceAndClearsItWhenDetectionIsSwitchedOff) {
  configure(app_core::CallDetectionMode::AskPopup, 500);
  fake->detection->set_script(telegram_voice_note());
  const auto started = std::chrono::steady_clock::now();
  spawn_meeting_monitor(state, 40ms);

  ASSERT_TRUE(eventually([&] { return detected().has_value(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);  // held past the confirmation delay first
  EXPECT_EQ(detected()->signature_key, "telegram");
  EXPECT_TRUE(detected()->is_voice_note_candidate);
  const Json snap = app_core::build_state_snapshot(*state);
  EXPECT_EQ(snap["detectedCall"]["signatureKey"], "telegram");
  EXPECT_EQ(snap["detectedCall"]["suggestedTitle"], "Telegram Voice Note");
  // The call is stored before the state is published with the banner placement.
  EXPECT_TRUE(eventually([&] { return banner_asked(); }));

  // The placement goes out just before the state event of the same publish: that event is waited for.
  EXPECT_TRUE(eventually([&] {
    bool shown = false;
    UiEvent ev;
    while (events->try_recv(ev) == EventBus::Receiver::Status::Event)
      if (ev.name == "state" && Json::parse(ev.payload)["detectedCall"].is_object()) shown = true;
    return shown;
  }));

  // The same call on later ticks publishes nothing more.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(state_events(), 0);
  EXPECT_FALSE(state->audio_engine->meeting_recording.load());

  state->config.lock()->call_detection_enabled = false;
  ASSERT_TRUE(eventually([&] { return !detected().has_value(); }));
  EXPECT_TRUE(eventually([&] { return state_events() > 0; }));
}

TEST_F(MonitorTest, AutoRecordStartsTheMeetingAndQuietTicksFinishIt) {
  configure(app_core::CallDetectionMode::AutoRecord, 0);
  fake->detection->set_script(telegram_voice_note());
  const auto active = [&] {
    return state->runtime_state.with([](app_core::RuntimeState& rs) { return rs.active_meeting; });
  };
  // Ticks driven one by one, so the quiet count is exact rather than a guess from the clock.
  MonitorTaskState ts;
  for (int i = 0; i < 5 && !active(); ++i) tick(ts);
  const auto meeting = active();
  ASSERT_TRUE(meeting);
  EXPECT_EQ(meeting->signature_key, "telegram");
  EXPECT_EQ(meeting->meta.title, "Telegram Voice Note");
  EXPECT_TRUE(meeting->voice_note);

  // While the call lasts the recording goes on, far past either quiet limit.
  for (int i = 0; i < 60; ++i) tick(ts);
  EXPECT_TRUE(state->audio_engine->meeting_recording.load());

  // A voice note that never had sound ends on its tenth quiet tick: not on the ninth, not later.
  fake->detection->set_script({});
  for (int i = 1; i <= 9; ++i) {
    tick(ts);
    ASSERT_TRUE(state->audio_engine->meeting_recording.load()) << "finished after " << i << " quiet ticks";
  }
  tick(ts);
  EXPECT_FALSE(state->audio_engine->meeting_recording.load());
  EXPECT_FALSE(active());
}

TEST_F(MonitorTest, QuietCountsDependOnActivityPauseAndHowTheMeetingStarted) {
  MonitorTaskState ts;
  // Started by hand: silence never stops it.
  start_meeting(state, "By hand", "", "", std::nullopt, false);
  for (int i = 0; i < 60; ++i) tick(ts);
  EXPECT_TRUE(state->audio_engine->meeting_recording.load());
  finish_meeting(state);

  const auto quiet = [&] {
    return state->runtime_state.with([](app_core::RuntimeState& rs) { return rs.active_meeting->quiet_ticks; });
  };
  // A voice note that once had sound out needs the long count.
  start_meeting(state, "Note", "Telegram", "Telegram", std::string("telegram"), true);
  platform::FakeDetectionScript player;
  player.streams = {{77, false}};
  player.images = {{77, "/usr/bin/mpv"}};
  fake->detection->set_script(player);
  tick(ts);
  EXPECT_TRUE(state->runtime_state.with([](app_core::RuntimeState& rs) { return rs.active_meeting->activity_seen; }));
  EXPECT_EQ(quiet(), 1u);  // mpv plays but is not the call
  fake->detection->set_script({});
  for (int i = 0; i < 20; ++i) tick(ts);
  EXPECT_TRUE(state->audio_engine->meeting_recording.load());

  // Paused: the count restarts and nothing stops it.
  state->audio_engine->meeting_paused = true;
  for (int i = 0; i < 40; ++i) tick(ts);
  EXPECT_EQ(quiet(), 0u);
  state->audio_engine->meeting_paused = false;
  for (int i = 0; i < 47; ++i) tick(ts);
  EXPECT_TRUE(state->audio_engine->meeting_recording.load());
  tick(ts);
  EXPECT_FALSE(state->audio_engine->meeting_recording.load());
}

TEST_F(MonitorTest, TickKeepsForegroundAppEndsMeterTestAndSeeksScreenSharingRarely) {
  configure(app_core::CallDetectionMode::AskPopup, 0);
  MonitorTaskState ts;
  fake->detection->set_foreground(platform::ForegroundWindowInfo{"main.cpp - Visual Studio Code", 9});
  tick(ts);
  auto fg = state->runtime_state.with([](app_core::RuntimeState& rs) {
    return std::make_pair(rs.last_foreground_app, rs.last_foreground_category);
  });
  EXPECT_EQ(fg.first, "Visual Studio Code");
  EXPECT_EQ(fg.second, app_core::FocusedAppCategory::Code);
  fake->detection->set_foreground(platform::ForegroundWindowInfo{"Settings - Tovren", 1});
  tick(ts);
  EXPECT_EQ(state->runtime_state.with([](app_core::RuntimeState& rs) { return rs.last_foreground_app; }),
            "Visual Studio Code");

  state->runtime_state.with(
      [](app_core::RuntimeState& rs) { rs.meter_test_until = std::chrono::steady_clock::now() - 1s; });
  tick(ts);
  EXPECT_FALSE(state->runtime_state.with([](app_core::RuntimeState& rs) { return rs.meter_test_until.has_value(); }));

  // The process list is read on every fifth tick only, and not while something captures.
  platform::FakeDetectionScript s;
  s.processes = {{1, "init"}, {50, "CptHost"}};
  fake->detection->set_script(s);
  const int before = fake->detection->calls().process_lists;
  while (ts.tick % 5 != 4) tick(ts);
  EXPECT_EQ(fake->detection->calls().process_lists, before);
  tick(ts);  // a multiple of five
  EXPECT_EQ(fake->detection->calls().process_lists, before + 1);
  ASSERT_TRUE(detected());
  EXPECT_EQ(detected()->source_signal, "confirmed_call_process");

  s.streams = {{4242, true}};
  fake->detection->set_script(s);
  for (int i = 0; i < 5; ++i) tick(ts);
  EXPECT_EQ(fake->detection->calls().process_lists, before + 1);
}

}  // namespace
}  // namespace tovren::meeting_flow
