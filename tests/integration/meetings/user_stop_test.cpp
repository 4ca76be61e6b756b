// The user's stop ends the recording, not the call: the meeting monitor on the fake platform's detection
// signals, signed in against the fake cloud. The stop route, the page's Finish and the tray's stop all
// end the recording through finish_meeting, as these tests do.
#include "app_core/app_state.h"
#include "audio_engine/audio_engine.h"
#include "fixture.h"
#include "meeting_flow/call_detector.h"
#include "meeting_flow/meeting_lifecycle.h"
#include "meeting_flow/meeting_monitor.h"

namespace tovren::meeting_flow {
namespace {

using namespace std::chrono_literals;
using app_core::CallDetectionMode;
using app_core::RuntimeState;

class UserStop : public test::MeetingsFixture {
 protected:
  void SetUp() override {
    MeetingsFixture::SetUp();
    auto c = state->config.lock();
    c->call_detection_enabled = true;
    c->detection_confirm_ms = 500;
  }
  void TearDown() override {
    state->config.lock()->call_detection_enabled = false;
    if (recording()) finish_meeting(state);
    MeetingsFixture::TearDown();
  }

  void mode(CallDetectionMode m) { state->config.lock()->call_detection_mode = m; }
  // A Zoom client capturing the microphone, or nothing at all.
  void zoom_call(bool on) {
    platform::FakeDetectionScript s;
    if (on) {
      s.streams = {{5150, true}};
      s.images = {{5150, "/opt/zoom/zoom"}};
    }
    fake->detection->set_script(s);
  }
  bool recording() { return state->audio_engine->meeting_recording.load(); }
  std::string recorded_key() {
    return state->runtime_state.with(
        [](RuntimeState& rs) { return rs.active_meeting ? rs.active_meeting->signature_key : std::string("-"); });
  }
  bool asked() {
    return state->runtime_state.with([](RuntimeState& rs) { return rs.detected_call.has_value(); });
  }
  std::size_t live_starts() { return cloud.requests_to("POST", "/api/meetings/live/start").size(); }
  // Neither a recording nor the question for `d`, checked all along.
  void stays_idle(std::chrono::milliseconds d, const char* name) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_FALSE(recording()) << name;
      ASSERT_FALSE(asked()) << name;
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST_F(UserStop, TheCallThatGoesOnIsNotRecordedAgainUntilItEndsAndTheNextCallIs) {
  mode(CallDetectionMode::AutoRecord);
  spawn_meeting_monitor(state, 100ms);
  zoom_call(true);
  ASSERT_TRUE(eventually([&] { return recorded_key() == "zoom"; }));
  ASSERT_TRUE(eventually([&] { return live_starts() == 1; }));

  ASSERT_EQ(finish_meeting(state), std::nullopt);
  stays_idle(10s, "while the call goes on");
  EXPECT_EQ(live_starts(), 1u);

  // The call ends; the next Zoom call is recorded as any call is.
  zoom_call(false);
  ASSERT_TRUE(eventually([&] { return !state->call_detector->with([](CallDetector& d) { return d.active_key; }); }));
  zoom_call(true);
  ASSERT_TRUE(eventually([&] { return recorded_key() == "zoom"; }));
  EXPECT_TRUE(eventually([&] { return live_starts() == 2; }));
}

TEST_F(UserStop, NeitherAnAnsweredQuestionNorARecordingByHandBringsTheCallBack) {
  struct Case {
    const char* name;
    CallDetectionMode mode;
    std::function<void()> record;  // starts the recording while the call runs
  };
  const Case cases[] = {
      {"asked, and the user chose to record", CallDetectionMode::AskPopup,
       [&] {
         zoom_call(true);
         ASSERT_TRUE(eventually([&] { return asked(); }));
         const app_core::DetectedCall call =
             *state->runtime_state.with([](RuntimeState& rs) { return rs.detected_call; });
         start_meeting(state, call.suggested_title, call.provider_name, call.app_name, call.signature_key,
                       call.is_voice_note_candidate);
       }},
      {"recorded by hand, the call began meanwhile", CallDetectionMode::AutoRecord,
       [&] {
         start_meeting(state, "By hand", "Desktop Meeting", "", std::nullopt, false);
         zoom_call(true);
         std::this_thread::sleep_for(300ms);  // ticks that see the call while the meeting records
       }},
  };
  spawn_meeting_monitor(state, 100ms);
  for (const Case& c : cases) {
    mode(c.mode);
    c.record();
    ASSERT_TRUE(recording()) << c.name;
    ASSERT_EQ(finish_meeting(state), std::nullopt) << c.name;
    stays_idle(3s, c.name);
    zoom_call(false);
    ASSERT_TRUE(eventually([&] { return !state->call_detector->with([](CallDetector& d) { return d.active_key; }); }))
        << c.name;
  }
}

}  // namespace
}  // namespace tovren::meeting_flow
