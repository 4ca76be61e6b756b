// The whole dictation road in-process: the fake platform's keys and microphone, the real command handler,
// request task, cloud client and history store, against the fake cloud.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <random>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "api_client/http_client.h"
#include "app_core/app_state.h"
#include "app_core/history.h"
#include "audio_engine/audio_engine.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/time.h"
#include "dictation_flow/dictation.h"
#include "platform/fake/fake_platform.h"
#include "program/shared_state.h"
#include "support/fake_cloud.h"
#include "support/runtime_end.h"
#include "support/temp_dir.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;
using dictation_flow::DictationAction;
using Clock = std::chrono::steady_clock;

// One change of the pill as the interface would see it. The time is when the watcher read the
// event, so it can trail the event by the watcher's 2 ms sleep.
struct PillSeen {
  Clock::time_point at;
  std::string kind;
  std::string label;
  bool visible;
  bool capturing;
};

// Three kinds of thread meet here: the test's own, the watcher that drains interface events, and
// the runtime's workers. The watcher writes event_names_, dictation_events_ and pills_, so they
// are touched under mutex_. A test sets up the fakes, calls start, then drives the handler
// directly or through the fake keys.
class DictationRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two workers: the test that looks for a worker blocked on the microphone posts exactly two
    // tasks that must run side by side.
    runtime_ = Runtime::create(2);
    fake_ = platform::make_fake_platform();
    fake_->audio->set_source("fake-mic", platform::FakeSource::tone(440.0, 0.5f));
  }

  // The order matters. The watcher reads receiver_, so it is joined before the receiver goes, and
  // the hotkey thread is joined while the state and the runtime it works with still exist. A test
  // that failed before start has no state, hence the null checks.
  void TearDown() override {
    stop_watching();
    if (state_ && state_->dictation && state_->dictation->hotkey_thread.joinable()) {
      state_->dictation->hotkey_thread.request_stop();
      state_->dictation->hotkey_thread.join();
    }
    test::end_runtime(runtime_);
    // Tasks still waiting hold no owning handle of the state: dropping it frees it (the stopped runtime stays).
    receiver_.reset();
    state_.reset();
    runtime_.reset();
  }

  // Faults and devices that the first capture should meet are set before or right after this call.
  // The tweak runs last within the same config access, so it can override the server address and
  // the sign-in made here.
  void start(bool signed_in, std::function<void(app_core::DesktopConfig&)> tweak = {}) {
    state_ = program::app_state_new(dir_.path(), runtime_, fake_->platform);
    state_->config.with([&](app_core::DesktopConfig& c) {
      c.server_url = cloud_.base_url();
      if (signed_in) c.session_token = std::string(test::FakeCloud::kDefaultToken);
      if (tweak) tweak(c);
    });
    if (!state_->http_clients) state_->http_clients = api_client::build_http_clients();
    // Subscribed before the watcher starts, since the watcher uses receiver_ without a check, and
    // before the test's first command, so that command's events are seen.
    receiver_ = state_->ui_events->subscribe();
    watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  }

  // Empties the queue, then sleeps 2 ms, until a stop is asked for. The lock is taken anew for
  // each event, so a test reading the lists never waits for a whole backlog.
  void watch(std::stop_token stop) {
    while (!stop.stop_requested()) {
      UiEvent ev;
      while (receiver_->try_recv(ev) == EventBus::Receiver::Status::Event) {
        std::lock_guard lock(mutex_);
        event_names_.push_back(ev.name);
        if (ev.name == "dictation") dictation_events_.push_back(parse_json_strict(ev.payload));
        if (ev.name != "state") continue;
        const Json snap = parse_json_strict(ev.payload);
        const Json& p = snap.at("pillState");
        PillSeen seen{Clock::now(), p.at("kind").get<std::string>(), p.at("label").get<std::string>(),
                      p.at("visible").get<bool>(), p.at("capturing").get<bool>()};
        // Repeated snapshots of the same pill collapse into one entry, which lets tests index the
        // changes. A change of capturing alone adds no entry; the value kept is the one seen when
        // the entry was made.
        if (pills_.empty() || pills_.back().kind != seen.kind || pills_.back().label != seen.label ||
            pills_.back().visible != seen.visible)
          pills_.push_back(seen);
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  void stop_watching() {
    if (watcher_.joinable()) {
      watcher_.request_stop();
      watcher_.join();
    }
  }

  // Checks once more after the deadline, so a condition that came true during the last sleep still
  // counts.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds deadline = 5000ms) {
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  // Returns a copy, so the caller can walk it while the watcher goes on adding.
  std::vector<PillSeen> pills() {
    std::lock_guard lock(mutex_);
    return pills_;
  }

  // Speaks to the command handler without the keys or the gesture state. The time must be above
  // 150 ms, as a shorter recording is thrown away and sends nothing.
  void dictate(std::chrono::milliseconds speak) {
    dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false);
    std::this_thread::sleep_for(speak);
    dictation_flow::handle_dictation_command(state_, DictationAction::CommitDictation, false);
  }

  // Only has an effect once start_hotkey_poller runs, because the poller is what turns the key's
  // state into commands.
  void hold_right_alt(std::chrono::milliseconds hold) {
    fake_->input->set_key(platform::Key::RightAlt, true);
    std::this_thread::sleep_for(hold);
    fake_->input->set_key(platform::Key::RightAlt, false);
  }

  test::TempDir dir_;
  test::FakeCloud cloud_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<platform::FakePlatform> fake_;
  app_core::AppStatePtr state_;
  std::unique_ptr<EventBus::Receiver> receiver_;
  // The mutex and the lists below are declared after this thread and so are destroyed before it.
  // It therefore has to be joined in TearDown, not left to its own destructor.
  std::jthread watcher_;
  std::mutex mutex_;
  std::vector<std::string> event_names_;
  std::vector<Json> dictation_events_;
  std::vector<PillSeen> pills_;
};

// Reads a little-endian number out of a WAV header. The casts to an unsigned byte stop values from
// 0x80 up from being sign-extended; the bytes 80 3E 00 00 give 0x3E80, which is 16000. The top
// byte is widened first so that its shift cannot reach an int's sign bit.
std::uint32_t le32(const std::string& s, std::size_t at) {
  return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
         static_cast<std::uint8_t>(s[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}

TEST_F(DictationRoad, HoldReleaseSendsTheRecordingAndTypesTheReply) {
  test::Fault reply;
  reply.status = 200;
  reply.body = R"({"ok":true,"text":"hello world","durationSeconds":1.2})";
  cloud_.inject("POST", "/api/dictation", reply);
  start(true);
  dictation_flow::start_hotkey_poller(state_);

  hold_right_alt(1000ms);
  // The request is sent after the release on a runtime task, so its arrival has to be waited for
  // before its fields are read.
  ASSERT_TRUE(wait_for([&] { return !cloud_.requests_to("POST", "/api/dictation").empty(); }));
  const auto req = cloud_.requests_to("POST", "/api/dictation").front();
  EXPECT_EQ(req.query(), "language=auto&style=clean&contextHint=general&saveToVault=false");
  EXPECT_EQ(req.header("Content-Type"), "audio/wav");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok_test");
  EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));
  // A plain WAV header takes 44 bytes; this must hold before the fixed offsets below are read: 22
  // for the channels, 24 for the sample rate and 40 for the length of the audio.
  ASSERT_GE(req.body.size(), 44u);
  EXPECT_EQ(req.body.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(req.body, 24), 16000u);             // sample rate
  EXPECT_EQ(static_cast<int>(req.body[22]), 1);      // mono
  // One second of 16-bit mono at 16000 Hz is 32,000 bytes. 95 percent of that is 30,400 bytes, or
  // 950 ms, which leaves room for the press being noticed late.
  EXPECT_GE(le32(req.body, 40), 32000u * 95 / 100);  // at least the hold (less one poll)

  ASSERT_TRUE(wait_for([&] { return fake_->input->typed_text() == "hello world"; }));
  // Waits for the pill to hide and not just to say "done", since the entry for the hiding is
  // needed to measure how long the result was shown.
  ASSERT_TRUE(wait_for([&] {
    const auto p = pills();
    return !p.empty() && !p.back().visible && p.back().kind == "done";
  }, 4000ms));

  const auto p = pills();
  std::vector<std::string> kinds;
  for (const auto& s : p) kinds.push_back(s.kind + (s.visible ? "" : " hidden"));
  // Listening, transcribing, done and hidden: the four changes indexed below.
  ASSERT_GE(p.size(), 4u);
  EXPECT_EQ(p[0].kind, "listening");
  EXPECT_EQ(p[0].label, "Listening \xC2\xB7 Release or tap Right Alt");
  EXPECT_TRUE(p[0].capturing);
  EXPECT_EQ(p[1].kind, "transcribing");
  EXPECT_EQ(p[2].kind, "done");
  // The seconds are the reply's durationSeconds of 1.2, not the second the key was held.
  EXPECT_EQ(p[2].label, "Pasted (1.2s)");
  EXPECT_TRUE(p[2].visible);
  EXPECT_FALSE(p[3].visible);
  // Time between the first sight of "done" and the first sight of the hidden pill, both taken by
  // the watcher. The range is wide above and narrow below, because load can only stretch it.
  const auto shown_ms = std::chrono::duration_cast<std::chrono::milliseconds>(p[3].at - p[2].at).count();
  EXPECT_GE(shown_ms, 1340);
  EXPECT_LE(shown_ms, 1700);

  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(dictation_events_.size(), 1u);
    // Compared as text, so this also fixes the members' names and order.
    EXPECT_EQ(dump_compact(dictation_events_[0]), R"({"pasted":true,"sandboxOnly":false,"text":"hello world"})");
  }
  const auto history = app_core::load_dictation_history(dir_.path());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, "hello world");
  EXPECT_DOUBLE_EQ(history[0].duration_seconds, 1.2);
  EXPECT_EQ(history[0].context_hint, "general");
  EXPECT_EQ(history[0].id.substr(0, 4), "dct_");
}

// An idle poller waits for input instead of reading the keys 33 times a second; a press is seen at once
// and, while the key is held, the state is read at the steady interval.
TEST_F(DictationRoad, IdlePollerWaitsForInputAndPollsSteadilyWhileAKeyIsHeld) {
  start(true);
  dictation_flow::start_hotkey_poller(state_);
  std::this_thread::sleep_for(600ms);
  // Reading every 30 ms would give about 20 polls in these 600 ms.
  EXPECT_LE(fake_->input->polls(), 2) << "polled while nothing was down";

  const int before = fake_->input->polls();
  const auto pressed = Clock::now();
  fake_->input->set_key(platform::Key::RightAlt, true);
  ASSERT_TRUE(wait_for([&] { return !pills().empty() && pills().back().kind == "listening"; }));
  // The press has to reach the poller as input: the count moves on from the idle value and the
  // pill is already listening.
  EXPECT_GT(fake_->input->polls(), before);
  std::this_thread::sleep_for(450ms);
  const int held_polls = fake_->input->polls() - before;
  // 450 ms at 30 ms a poll is 15; the floor of 8 allows for a slow machine. The ceiling below uses
  // the time really elapsed: after 480 ms, for instance, it is 480 / 30 + 3 = 19.
  EXPECT_GE(held_polls, 8) << "fewer polls than the 30 ms interval gives while held";
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed);
  EXPECT_LE(held_polls, held.count() / 30 + 3) << "polled faster than the interval without input";

  const auto released = Clock::now();
  fake_->input->set_key(platform::Key::RightAlt, false);
  ASSERT_TRUE(wait_for([&] { return pills().back().kind != "listening"; }));
  // Seen when it happens, not at the next interval (generous for a loaded machine).
  EXPECT_LT(Clock::now() - released, 250ms);
}

TEST_F(DictationRoad, SignedOutShowsTheSignInPromptAndSendsNothing) {
  start(false);
  dictation_flow::start_hotkey_poller(state_);
  // Long enough that a signed-in user's hold would have been sent; the further 300 ms gives a
  // wrongly made request time to show up.
  hold_right_alt(600ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(cloud_.requests_to("POST", "/api/dictation").empty());
  // The refusal must also leave the microphone closed, not merely keep the audio from being sent.
  EXPECT_EQ(fake_->audio->open_stream_count(), 0u);
  const auto p = pills();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.front().kind, "needs_auth");
  EXPECT_EQ(p.front().label, "Sign in to Tovren to dictate");
  // If the gesture were left in a held phase, the next press would be read as part of this one.
  EXPECT_TRUE(state_->gesture->copy().is_idle());
}

// The second start finds the media already paused. It must not forget that the first one paused
// it, or the cancel would leave the user's music stopped.
TEST_F(DictationRoad, MediaPausedByTheFirstStartIsResumedAfterASecondStart) {
  start(true, [](app_core::DesktopConfig& c) { c.pause_media_during_dictation = true; });
  fake_->input->set_media_playing(true);
  dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false);
  EXPECT_FALSE(fake_->input->media_playing());
  dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false);
  dictation_flow::handle_dictation_command(state_, DictationAction::CancelCapture, false);
  // One resume for two starts: it belongs to the pause, not to the number of captures.
  EXPECT_EQ(fake_->input->media_resumes(), 1);
  EXPECT_TRUE(fake_->input->media_playing());
  EXPECT_FALSE(state_->runtime_state.copy().pill.visible);
}

// Two reasons to leave the media keys alone: first nothing is playing, then something plays but a
// detected call is waiting for the user's answer. Both counters must still be zero after the two
// rounds.
TEST_F(DictationRoad, NoMediaKeyWithoutPlaybackOrDuringAMeetingPromptAndLatchNeedsACapture) {
  start(true, [](app_core::DesktopConfig& c) { c.pause_media_during_dictation = true; });
  dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false);
  dictation_flow::handle_dictation_command(state_, DictationAction::CancelCapture, false);
  fake_->input->set_media_playing(true);
  state_->runtime_state.with([](app_core::RuntimeState& rs) { rs.detected_call = app_core::DetectedCall{}; });
  dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false);
  dictation_flow::handle_dictation_command(state_, DictationAction::CancelCapture, false);
  EXPECT_EQ(fake_->input->media_pauses(), 0);
  EXPECT_EQ(fake_->input->media_resumes(), 0);

  // A latch after the pill was hidden changes nothing.
  dictation_flow::handle_dictation_command(state_, DictationAction::LatchHandsFree, false);
  // The pill was hidden by the cancel above, so there is no capture to make hands-free.
  EXPECT_FALSE(state_->runtime_state.copy().pill.latched);
  dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false);
  dictation_flow::handle_dictation_command(state_, DictationAction::LatchHandsFree, false);
  const auto pill = state_->runtime_state.copy().pill;
  EXPECT_TRUE(pill.latched);
  EXPECT_EQ(pill.label, "Hands-free \xC2\xB7 Tap Right Alt");
  // A commit of a recording under 150 ms hides the pill and sends nothing.
  dictation_flow::handle_dictation_command(state_, DictationAction::CommitDictation, false);
  // The commit follows the start almost at once, so the recording is far below the 150 ms limit.
  EXPECT_FALSE(state_->runtime_state.copy().pill.visible);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(cloud_.requests_to("POST", "/api/dictation").empty());
}

TEST_F(DictationRoad, AnOlderResultLeavesTheRunningCapturesPillAlone) {
  test::Fault slow;
  slow.delay = 400ms;
  // Only delays the fake's normal reply, so the first dictation succeeds, but 400 ms late and in
  // the middle of the second capture.
  slow.delay_only = true;
  cloud_.inject("POST", "/api/dictation", slow);
  start(true);
  dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false);
  std::this_thread::sleep_for(400ms);
  dictation_flow::handle_dictation_command(state_, DictationAction::CommitDictation, false);
  // The next dictation starts before the first one's reply arrives.
  dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false);
  // Typed text shows that the first result was delivered; only then does it make sense to check
  // that it left the pill alone.
  ASSERT_TRUE(wait_for([&] { return !fake_->input->typed_text().empty(); }));
  std::this_thread::sleep_for(1600ms);  // longer than the "Pasted" display
  const auto pill = state_->runtime_state.copy().pill;
  EXPECT_TRUE(pill.visible);
  EXPECT_TRUE(pill.capturing);
  EXPECT_EQ(pill.kind, "listening");
  // The older dictation still counts as done: it is in the history, although the pill never spoke
  // of it.
  EXPECT_EQ(state_->runtime_state.copy().dictation_history.size(), 1u);
  dictation_flow::handle_dictation_command(state_, DictationAction::CancelCapture, false);
}

// The counterpart of the test above for a refusal. The banner may report the older failure, while
// the pill belongs to the capture now running.
TEST_F(DictationRoad, AnOlderFailureLeavesTheRunningCapturesPillAlone) {
  test::Fault slow_refusal;
  slow_refusal.status = 503;
  slow_refusal.body = R"({"error":"Busy"})";
  slow_refusal.delay = 300ms;
  cloud_.inject("POST", "/api/dictation", slow_refusal);
  start(true);
  dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false);
  std::this_thread::sleep_for(400ms);
  dictation_flow::handle_dictation_command(state_, DictationAction::CommitDictation, false);
  // The next dictation starts before the first one's refusal arrives.
  dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false);
  ASSERT_TRUE(wait_for([&] { return state_->runtime_state.copy().status_banner.has_value(); }));
  EXPECT_EQ(state_->runtime_state.copy().status_banner->message, "Dictation error: Busy");
  std::this_thread::sleep_for(100ms);
  const auto pill = state_->runtime_state.copy().pill;
  EXPECT_TRUE(pill.visible);
  EXPECT_TRUE(pill.capturing);
  EXPECT_EQ(pill.kind, "listening");
  // Goes through every change the watcher recorded, so an error shown for a moment and then
  // replaced would be caught as well.
  for (const auto& seen : pills()) EXPECT_NE(seen.kind, "error");
  dictation_flow::handle_dictation_command(state_, DictationAction::CancelCapture, false);
}

TEST_F(DictationRoad, CopiedIsShownOnlyWhenTheClipboardHoldsTheText) {
  // With typing turned off, the clipboard is the only way the text can be delivered.
  start(true, [](app_core::DesktopConfig& c) { c.auto_inject_text = false; });
  auto dictate = [&] {
    dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false);
    std::this_thread::sleep_for(400ms);
    dictation_flow::handle_dictation_command(state_, DictationAction::CommitDictation, false);
  };
  dictate();
  ASSERT_TRUE(wait_for([&] { return state_->runtime_state.copy().pill.kind == "done"; }));
  EXPECT_EQ(state_->runtime_state.copy().pill.label, "Copied \xC2\xB7 Ctrl+V to paste");
  EXPECT_EQ(fake_->input->clipboard_text(), "hello from the cloud");

  // Now neither way is left. The text must still reach the history, and the pill must not claim
  // that it was copied.
  fake_->input->set_clipboard_works(false);
  dictate();
  ASSERT_TRUE(wait_for([&] { return state_->runtime_state.copy().dictation_history.size() == 2; }));
  // The history and the pill change together; the banner that says why follows them.
  ASSERT_TRUE(wait_for([&] {
    const auto banner = state_->runtime_state.copy().status_banner;
    return banner && banner->message.find("could not be delivered") != std::string::npos;
  }));
  const auto rs = state_->runtime_state.copy();
  EXPECT_TRUE(rs.pill.visible);
  EXPECT_EQ(rs.pill.kind, "error");
  EXPECT_EQ(rs.pill.label, "Dictation failed \xC2\xB7 Not pasted or copied; the text is in your history");
  ASSERT_TRUE(rs.status_banner.has_value());
  EXPECT_TRUE(rs.status_banner->is_error);
  EXPECT_NE(rs.status_banner->message.find("could not be delivered"), std::string::npos);
}

// The typing stops after a beginning of the reply: the pill points at the clipboard, which holds the whole
// text, and the banner says why; the text is not reported as pasted.
TEST_F(DictationRoad, ATypingCutShortLeavesTheWholeTextOnTheClipboardAndSaysSo) {
  start(true);
  // Five characters of "hello from the cloud" get through, which is the "hello" expected below.
  fake_->input->set_typing_cut_after(5);
  dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false);
  std::this_thread::sleep_for(400ms);
  dictation_flow::handle_dictation_command(state_, DictationAction::CommitDictation, false);
  ASSERT_TRUE(wait_for([&] { return state_->runtime_state.copy().status_banner.has_value(); }));
  const auto rs = state_->runtime_state.copy();
  EXPECT_EQ(rs.pill.label, "Copied \xC2\xB7 Ctrl+V to paste");
  EXPECT_TRUE(rs.status_banner->is_error);
  EXPECT_NE(rs.status_banner->message.find("Typing stopped"), std::string::npos) << rs.status_banner->message;
  EXPECT_EQ(fake_->input->clipboard_text(), "hello from the cloud");
  EXPECT_EQ(fake_->input->typed_text(), "hello");
  // No Ctrl+V is sent to finish the job: the window already has the beginning, and a paste would
  // add the whole text after it.
  EXPECT_EQ(fake_->input->paste_chords(), 0);
}

TEST_F(DictationRoad, AFocusedWindowOutOfReachOfKeysGetsTheTextOnTheClipboard) {
  start(true);
  // Keys cannot reach the focused window, so nothing is typed and no paste is tried; the text goes
  // straight to the clipboard.
  fake_->input->set_focus_reachable(false);
  dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false);
  std::this_thread::sleep_for(400ms);
  dictation_flow::handle_dictation_command(state_, DictationAction::CommitDictation, false);
  ASSERT_TRUE(wait_for([&] { return state_->runtime_state.copy().pill.kind == "done"; }));
  EXPECT_EQ(state_->runtime_state.copy().pill.label, "Copied \xC2\xB7 Ctrl+V to paste");
  EXPECT_EQ(fake_->input->clipboard_text(), "hello from the cloud");
  EXPECT_EQ(fake_->input->typed_text(), "");
  EXPECT_EQ(fake_->input->paste_chords(), 0);
}

// The text goes to the window that had the focus when the dictation began, and only while it still has
// it; otherwise it waits on the clipboard, the pill says so and the history says "clipboard".
TEST_F(DictationRoad, TheTextGoesOnlyToTheWindowItWasSpokenFor) {
  struct Row {
    const char* name;
    // What has the focus when the reply comes; an empty value means that no window has it.
    std::optional<platform::FocusedWindow> focus_meanwhile;
    bool typed;
  };
  const platform::FocusedWindow editor{1, "Fake-editor", "fake-editor", "fake-editor"};
  const platform::FocusedWindow terminal{2, "XTerm", "xterm", "xterm"};
  const std::vector<Row> rows = {
      {"focus stayed", editor, true},
      {"focus moved to a terminal", terminal, false},
      {"no window has the focus", std::nullopt, false},
  };
  start(true);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    cloud_.clear_faults();
    // Each row waits for the first request it sees, so requests of the row before must be gone.
    cloud_.clear_requests();
    test::Fault held;
    held.status = 200;
    held.body = R"({"ok":true,"text":"hello from the cloud"})";
    // The fake keeps the reply until release_held. That puts the change of focus surely after the
    // recording and before the text, without relying on sleeps.
    held.hold = true;
    cloud_.inject("POST", "/api/dictation", held);
    fake_->input->set_focused_window(editor);
    // Set anew for each row. Otherwise the text copied by one row would satisfy the next row's
    // clipboard check.
    fake_->input->set_clipboard_text("user text");
    // The fake gathers typed text over the whole test and the history grows with each row, so both
    // are compared with their values from before this dictation.
    const std::string typed_before = fake_->input->typed_text();
    const std::size_t history_before = state_->runtime_state.copy().dictation_history.size();
    dictate(400ms);
    ASSERT_TRUE(wait_for([&] { return !cloud_.requests_to("POST", "/api/dictation").empty(); }));
    // Done while the reply is held; after the release it would race with the delivery.
    fake_->input->set_focused_window(r.focus_meanwhile);
    cloud_.release_held();
    ASSERT_TRUE(wait_for([&] { return state_->runtime_state.copy().dictation_history.size() == history_before + 1; }));
    const auto rs = state_->runtime_state.copy();
    if (r.typed) {
      EXPECT_EQ(fake_->input->typed_text(), typed_before + "hello from the cloud");
      EXPECT_EQ(rs.pill.label.substr(0, 7), "Pasted ");
      EXPECT_EQ(rs.dictation_history.front().target_app, "fake-editor");
    } else {
      EXPECT_EQ(fake_->input->typed_text(), typed_before) << "typed into a window it was not spoken for";
      EXPECT_EQ(fake_->input->clipboard_text(), "hello from the cloud");
      EXPECT_EQ(rs.pill.label, "Copied \xC2\xB7 Ctrl+V to paste");
      EXPECT_EQ(rs.dictation_history.front().target_app, "clipboard");
    }
    EXPECT_EQ(fake_->input->paste_chords(), 0);
    // The next row should start with a hidden pill. A copied result stays 3.6 s, so the usual 5 s
    // would leave little room on a slow machine.
    ASSERT_TRUE(wait_for([&] { return !state_->runtime_state.copy().pill.visible; }, 6000ms));
  }
}

// A terminal (known by its window's class) that takes Ctrl+V as ^V gets a reply too long to type in one
// go typed whole; a paste that no window fetched leaves the text on the clipboard and says so.
TEST_F(DictationRoad, ATerminalGetsALongReplyAndAnUnfetchedPasteSaysCopied) {
  // The phrase has 20 characters, so fifteen of them make 300. The last one ends in a space, which
  // delivery trims away, leaving 299.
  std::string long_text;
  while (long_text.size() < 300) long_text += "the quick brown fox ";
  test::Fault reply;
  reply.status = 200;
  reply.body = R"({"ok":true,"text":")" + long_text + R"("})";
  // One fault serves both dictations of this test.
  reply.times = 2;
  cloud_.inject("POST", "/api/dictation", reply);
  start(true);
  fake_->input->set_clipboard_text("user text");
  // Set before the terminal's turn too: had the text been pasted there, it would have counted as a
  // chord and not appeared as typed text.
  fake_->input->set_paste_lands(false);
  fake_->input->set_focused_window(platform::FocusedWindow{2, "XTerm", "xterm", "xterm"});
  dictate(400ms);
  const std::string trimmed(text::trim(long_text));
  ASSERT_TRUE(wait_for([&] { return fake_->input->typed_text() == trimmed; }));
  ASSERT_TRUE(wait_for([&] { return state_->runtime_state.copy().pill.kind == "done"; }));
  // The reply carries no durationSeconds, which the pill shows as 0.0.
  EXPECT_EQ(state_->runtime_state.copy().pill.label, "Pasted (0.0s)");
  EXPECT_EQ(fake_->input->paste_chords(), 0);

  // A window not known as a terminal that does not fetch the pasted text either.
  ASSERT_TRUE(wait_for([&] { return !state_->runtime_state.copy().pill.visible; }, 4000ms));
  // The same reply in a window whose class is not known as a terminal, so this time a paste is
  // tried.
  fake_->input->set_focused_window(platform::FocusedWindow{3, "Oddterm", "oddterm", "oddterm"});
  dictate(400ms);
  ASSERT_TRUE(wait_for([&] { return state_->runtime_state.copy().dictation_history.size() == 2; }));
  const auto rs = state_->runtime_state.copy();
  EXPECT_EQ(rs.pill.label, "Copied \xC2\xB7 Ctrl+V to paste");
  // This is the chord from the second dictation; the first left the count at zero.
  EXPECT_EQ(fake_->input->paste_chords(), 1);
  // After a paste that lands, the user's former clipboard would be put back. Here that would wipe
  // out the only copy the user can still paste.
  std::this_thread::sleep_for(500ms);  // past the restore delay: nothing was put back over it
  EXPECT_EQ(fake_->input->clipboard_text(), trimmed);
}

// A later dictation whose reply comes first waits for the earlier one; the pill says the dictations are
// still on their way meanwhile, and the history lists them in the order spoken. Two sentences into the
// same window are not glued together.
TEST_F(DictationRoad, RepliesArriveInTheOrderSpoken) {
  test::Fault first;
  first.status = 200;
  first.body = R"({"ok":true,"text":"First the agenda.","durationSeconds":8})";
  // The first reply takes 1500 ms. The second dictation lasts 400 ms and the pause after it 300
  // ms, so about 800 ms remain in which the second reply is there and the first is not.
  first.delay = 1500ms;
  test::Fault second;
  second.status = 200;
  second.body = R"({"ok":true,"text":"Then the budget.","durationSeconds":0.3})";
  cloud_.inject("POST", "/api/dictation", first);
  cloud_.inject("POST", "/api/dictation", second);
  start(true);
  dictate(400ms);
  // Faults are handed out in the order requests arrive, so the first request must be in before the
  // second dictation starts, or the replies could be swapped.
  ASSERT_TRUE(wait_for([&] { return cloud_.requests_to("POST", "/api/dictation").size() == 1; }));
  dictate(400ms);
  ASSERT_TRUE(wait_for([&] { return cloud_.requests_to("POST", "/api/dictation").size() == 2; }));
  std::this_thread::sleep_for(300ms);  // the second reply has come by now
  {
    const auto rs = state_->runtime_state.copy();
    // The second text is ready but held back: nothing is typed, nothing is in the history, and the
    // pill has not moved on.
    EXPECT_EQ(fake_->input->typed_text(), "");
    EXPECT_TRUE(rs.dictation_history.empty());
    EXPECT_TRUE(rs.pill.visible);
    EXPECT_EQ(rs.pill.kind, "transcribing");
  }
  ASSERT_TRUE(wait_for([&] { return state_->runtime_state.copy().dictation_history.size() == 2; }));
  // The space between the sentences is in neither reply; it is added on delivery because both go
  // to the same window.
  EXPECT_EQ(fake_->input->typed_text(), "First the agenda. Then the budget.");
  const auto rs = state_->runtime_state.copy();
  // The newest entry stands first, so the order spoken reads from the back.
  EXPECT_EQ(rs.dictation_history[0].text, "Then the budget.");
  EXPECT_EQ(rs.dictation_history[1].text, "First the agenda.");
  EXPECT_EQ(rs.pill.label, "Pasted (0.3s)");
}

// A dictation the cloud refuses keeps its audio: the pill offers a Retry, which sends the same audio
// again and delivers the text; then nothing is kept any more.
TEST_F(DictationRoad, AFailedDictationIsSentAgainWithTheSameAudio) {
  test::Fault refused;
  refused.status = 500;
  refused.body = R"({"error":"Try again later"})";
  // Used up by the first request, so the retry gets the fake's normal reply.
  cloud_.inject("POST", "/api/dictation", refused);
  start(true);
  dictate(600ms);
  ASSERT_TRUE(wait_for([&] { return state_->runtime_state.copy().pill.kind == "error"; }));
  auto rs = state_->runtime_state.copy();
  EXPECT_TRUE(rs.pill.can_retry);
  ASSERT_EQ(rs.kept_dictations.size(), 1u);
  EXPECT_EQ(rs.kept_dictations[0].reason, "Try again later");
  // Not being sent at the moment; this is the state in which a retry can be offered.
  EXPECT_FALSE(rs.kept_dictations[0].sending);
  const std::string id = rs.kept_dictations[0].id;
  // The audio is kept as a file named after the entry's id, and both have to go once the text is
  // delivered.
  const auto kept_wav = dir_.path() / "dictation_retry" / (id + ".wav");
  EXPECT_TRUE(std::filesystem::exists(kept_wav));

  // No id is given, so the function chooses; with one entry kept there is only one it can take.
  ASSERT_TRUE(dictation_flow::retry_kept_dictation(state_, std::nullopt));
  ASSERT_TRUE(wait_for([&] { return fake_->input->typed_text() == "hello from the cloud"; }));
  const auto requests = cloud_.requests_to("POST", "/api/dictation");
  ASSERT_EQ(requests.size(), 2u);
  // Byte for byte the same body: the retry sends the stored recording, not a new or newly encoded
  // one.
  EXPECT_EQ(requests[1].body, requests[0].body);
  ASSERT_TRUE(wait_for([&] { return state_->runtime_state.copy().kept_dictations.empty(); }));
  EXPECT_FALSE(std::filesystem::exists(kept_wav));
  // The failed first try left no entry, so the retry's is the only one.
  EXPECT_EQ(state_->runtime_state.copy().dictation_history.size(), 1u);
  EXPECT_FALSE(dictation_flow::retry_kept_dictation(state_, std::nullopt)) << "nothing left to retry";
}

// The program ends while the cloud works on a dictation: the next start offers it again, and its Retry
// delivers the text (to the clipboard: the window it was made for belonged to the ended run).
TEST_F(DictationRoad, ADictationWithTheCloudAtTheEndIsOfferedAfterTheNextStart) {
  test::Fault held;
  // The first run never gets its answer, which stands for a program that ends while it waits.
  held.hold = true;
  cloud_.inject("POST", "/api/dictation", held);
  start(true);
  dictate(600ms);
  ASSERT_TRUE(wait_for([&] { return !cloud_.requests_to("POST", "/api/dictation").empty(); }));
  const std::string sent = cloud_.requests_to("POST", "/api/dictation").front().body;
  // Kept on disk beside the request (not after the reply).
  ASSERT_TRUE(wait_for([&] { return state_->runtime_state.copy().kept_dictations.size() == 1; }));

  // The next start, on the same data folder.
  app_core::AppStatePtr next = program::app_state_new(dir_.path(), runtime_, fake_->platform);
  auto kept = next->runtime_state.copy().kept_dictations;
  ASSERT_EQ(kept.size(), 1u);
  // No reason, since the request never failed, and not marked as sending, since the run that was
  // sending it is treated as over.
  EXPECT_FALSE(kept[0].reason.has_value());
  EXPECT_FALSE(kept[0].sending);
  // This state did not go through start, so it needs its own server address, token and HTTP
  // clients before it can send.
  next->config.with([&](app_core::DesktopConfig& c) {
    c.server_url = cloud_.base_url();
    c.session_token = std::string(test::FakeCloud::kDefaultToken);
  });
  next->http_clients = api_client::build_http_clients();
  // The hold was spent on the first request, so this one is answered at once while the other is
  // still waiting.
  ASSERT_TRUE(dictation_flow::retry_kept_dictation(next, kept[0].id));
  ASSERT_TRUE(wait_for([&] { return next->runtime_state.copy().dictation_history.size() == 1; }));
  EXPECT_EQ(cloud_.requests_to("POST", "/api/dictation").back().body, sent);
  EXPECT_EQ(fake_->input->clipboard_text(), "hello from the cloud");
  // The window remembered by the first run means nothing to this one, so the text is not typed
  // even though the fake platform is the same.
  EXPECT_EQ(next->runtime_state.copy().dictation_history[0].target_app, "clipboard");
  EXPECT_TRUE(wait_for([&] { return next->runtime_state.copy().kept_dictations.empty(); }));
  // Lets the first run's request finish before the runtime is ended. The runtime ends before next
  // is dropped, so no task of it works on a state going away; TearDown calls end_runtime again,
  // which must be harmless.
  cloud_.release_held();
  test::end_runtime(runtime_);
  next.reset();
}

// The pill's cancel while the text is on its way drops it: nothing typed, copied or kept.
TEST_F(DictationRoad, ThePillsCancelDropsADictationWaitingForItsText) {
  test::Fault held;
  held.status = 200;
  held.body = R"({"ok":true,"text":"never mind"})";
  held.hold = true;
  cloud_.inject("POST", "/api/dictation", held);
  start(true);
  fake_->input->set_clipboard_text("user text");
  dictate(400ms);
  ASSERT_TRUE(wait_for([&] { return !cloud_.requests_to("POST", "/api/dictation").empty(); }));
  // The entry is written beside the request, so both must have happened before the cancel;
  // otherwise its disappearance would prove nothing.
  ASSERT_TRUE(wait_for([&] { return state_->runtime_state.copy().kept_dictations.size() == 1; }));
  dictation_flow::handle_dictation_command(state_, DictationAction::CancelCapture, false);
  EXPECT_FALSE(state_->runtime_state.copy().pill.visible);
  EXPECT_TRUE(state_->runtime_state.copy().kept_dictations.empty());
  // Released only after the cancel, so that a late reply really arrives; the half second then
  // gives it time to be wrongly delivered.
  cloud_.release_held();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fake_->input->typed_text(), "");
  EXPECT_EQ(fake_->input->clipboard_text(), "user text");
  EXPECT_TRUE(state_->runtime_state.copy().dictation_history.empty());
  EXPECT_FALSE(state_->runtime_state.copy().pill.visible);
}

// The whole error goes to the status banner; the pill says the dictation failed, with the reason, and goes
// after the time a copied result stays.
TEST_F(DictationRoad, CloudFailuresGoToTheStatusBannerAndThePill) {
  struct Row {
    test::Fault fault;
    std::string reason;
  };
  test::Fault refused;
  refused.status = 402;
  refused.body = R"({"error":"Dictation quota reached"})";
  test::Fault invalid;
  // The status says success, so only the shape of the body can give this one away.
  invalid.status = 200;
  invalid.body = R"({"text":"no ok member"})";
  test::Fault broken;
  broken.status = 500;
  broken.body = "<html><body>Internal Server Error</body></html>";
  broken.content_type = "text/html";
  test::Fault dropped;
  dropped.drop = true;
  // Two uses, so that a repeat of the dropped request is dropped too instead of meeting the fake's
  // normal reply.
  dropped.times = 2;
  // A reply that breaks off is told in words, never in the HTTP library's ("transfer closed with ...").
  test::Fault cut;
  cut.status = 200;
  cut.body = R"({"ok":true,"text":"a sentence that never arrives whole"})";
  cut.cut_body = true;
  const std::vector<Row> rows = {
      {refused, "Dictation quota reached"},
      {invalid, "Invalid dictation JSON response"},
      {broken, "Cloud server error (HTTP 500)"},
      {dropped, "The connection was cut. Try again."},
      {cut, "The connection was cut. Try again."}};
  start(true);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reason);
    // A fault with uses left over from one row must not answer the next.
    cloud_.clear_faults();
    cloud_.inject("POST", "/api/dictation", r.fault);
    // The wait below ends as soon as there is a banner, so the one from the row before has to go
    // first.
    state_->runtime_state.with([](app_core::RuntimeState& rs) { rs.status_banner.reset(); });
    dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false);
    std::this_thread::sleep_for(400ms);
    dictation_flow::handle_dictation_command(state_, DictationAction::CommitDictation, false);
    ASSERT_TRUE(wait_for([&] { return state_->runtime_state.copy().status_banner.has_value(); }));
    // One copy for all the checks, so banner, pill and history are seen at the same moment.
    const auto rs = state_->runtime_state.copy();
    EXPECT_EQ(rs.status_banner->message, "Dictation error: " + r.reason);
    EXPECT_TRUE(rs.pill.visible);
    EXPECT_EQ(rs.pill.kind, "error");
    EXPECT_EQ(rs.pill.label, "Dictation failed \xC2\xB7 " + r.reason);
    EXPECT_TRUE(rs.dictation_history.empty());
  }
  // The last failure's pill goes as a copied result's does (3.6 s; seen here a little later, and later
  // still on a loaded machine); the banner stays.
  const auto seen_failed = Clock::now();
  ASSERT_TRUE(wait_for([&] { return !state_->runtime_state.copy().pill.visible; }, 8000ms));
  const auto shown_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - seen_failed).count();
  // The clock starts after the pill appeared, so slightly less than the full 3.6 s may be
  // measured.
  EXPECT_GE(shown_ms, 3400);
  EXPECT_LE(shown_ms, 6000);
  // Hiding changes only the visibility; the kind stays as it was.
  EXPECT_EQ(state_->runtime_state.copy().pill.kind, "error");
  EXPECT_TRUE(state_->runtime_state.copy().status_banner.has_value());
}

// A failure's message holds until a later dictation works; a message about anything else stays.
TEST_F(DictationRoad, ALaterDictationThatWorksTakesTheFailureAway) {
  test::Fault refused;
  refused.status = 503;
  refused.body = R"({"error":"Busy"})";
  // One refusal: the second and third dictations get the normal reply.
  cloud_.inject("POST", "/api/dictation", refused);
  start(true);
  auto dictate = [&] {
    dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false);
    std::this_thread::sleep_for(400ms);
    dictation_flow::handle_dictation_command(state_, DictationAction::CommitDictation, false);
  };
  dictate();
  ASSERT_TRUE(wait_for([&] { return state_->runtime_state.copy().status_banner.has_value(); }));
  EXPECT_EQ(state_->runtime_state.copy().status_banner->message, "Dictation error: Busy");
  dictate();
  ASSERT_TRUE(wait_for([&] { return !fake_->input->typed_text().empty(); }));
  // Waited for separately, because the text can be typed before the banner is cleared.
  ASSERT_TRUE(wait_for([&] { return !state_->runtime_state.copy().status_banner.has_value(); }));

  // A message that did not come from a dictation. The successful dictation after it must not clear
  // it, so clearing has to depend on whose message it is and not just on success.
  app_core::set_shared_status_text(*state_, "Saved 'Standup'", false);
  dictate();
  ASSERT_TRUE(wait_for([&] { return state_->runtime_state.copy().dictation_history.size() == 2; }));
  ASSERT_TRUE(state_->runtime_state.copy().status_banner.has_value());
  EXPECT_EQ(state_->runtime_state.copy().status_banner->message, "Saved 'Standup'");
}

// A dictation whose microphone cannot open says so on the pill too, not only in the main window.
TEST_F(DictationRoad, AMicrophoneThatCannotOpenIsToldOnThePill) {
  // An empty device list makes the start fail within the handler itself, so the results can be
  // read straight after the call without waiting.
  fake_->audio->set_inputs({});
  start(true);
  dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false);
  const auto rs = state_->runtime_state.copy();
  ASSERT_TRUE(rs.status_banner.has_value());
  EXPECT_EQ(rs.status_banner->message, "Microphone error: No microphone input device detected");
  EXPECT_TRUE(rs.pill.visible);
  EXPECT_EQ(rs.pill.kind, "error");
  EXPECT_EQ(rs.pill.label, "Dictation failed \xC2\xB7 No microphone input device detected");
  // The failed start must not leave a gesture behind that would wait for a release.
  EXPECT_TRUE(state_->gesture->copy().is_idle());
  // The error pill goes by itself, though no capture or request is there to end it.
  ASSERT_TRUE(wait_for([&] { return !state_->runtime_state.copy().pill.visible; }, 6000ms));
}

// The capture's hints name the key of the configured hotkey.
TEST_F(DictationRoad, TheCapturesHintsNameTheConfiguredKey) {
  const std::vector<std::tuple<app_core::HotkeyKind, std::string, std::string>> rows = {
      {app_core::HotkeyKind::FnOrRightAlt, "Listening \xC2\xB7 Release or tap Right Alt", "Hands-free \xC2\xB7 Tap Right Alt"},
      {app_core::HotkeyKind::ChordSpace, "Listening \xC2\xB7 Release or tap Ctrl+Shift+Space",
       "Hands-free \xC2\xB7 Tap Ctrl+Shift+Space"},
      {app_core::HotkeyKind::MouseSideButton, "Listening \xC2\xB7 Release or tap side button",
       "Hands-free \xC2\xB7 Tap side button"}};
  start(true);
  for (const auto& [kind, listening, hands_free] : rows) {
    // Changed between captures, on a running state: the label has to be built from the
    // configuration at each start, not from one read at launch.
    state_->config.with([kind = kind](app_core::DesktopConfig& c) { c.hotkey = kind; });
    dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false);
    EXPECT_EQ(state_->runtime_state.copy().pill.label, listening);
    dictation_flow::handle_dictation_command(state_, DictationAction::LatchHandsFree, false);
    EXPECT_EQ(state_->runtime_state.copy().pill.label, hands_free);
    dictation_flow::handle_dictation_command(state_, DictationAction::CancelCapture, false);
  }
}


TEST_F(DictationRoad, LevelPumpSendsLevelsOnlyWhileCapturingAndEndsAStaleTapWait) {
  start(true);
  dictation_flow::spawn_level_pump(state_);
  // Counts all "levels" events so far, so the checks below compare differences between two
  // moments.
  auto count_levels = [&] {
    std::lock_guard lock(mutex_);
    return std::count(event_names_.begin(), event_names_.end(), "levels");
  };
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(count_levels(), 0);

  dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false);
  const auto before = count_levels();
  std::this_thread::sleep_for(800ms);
  const auto during = count_levels() - before;
  // 800 ms at 80 ms an event is about 10; the range allows for a slow start and one event at the
  // edge.
  EXPECT_GE(during, 6);   // about every 80 ms
  EXPECT_LE(during, 11);
  dictation_flow::handle_dictation_command(state_, DictationAction::CancelCapture, false);
  // Gives events already on their way time to reach the watcher before the count is taken that
  // must then stand still.
  std::this_thread::sleep_for(500ms);
  const auto after_stop = count_levels();
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(count_levels(), after_stop);

  // A single tap in double-tap mode: the pump cancels the waiting capture once 281 ms have passed.
  dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false);
  // Puts the gesture into the tap wait by hand, as of now, instead of timing a real tap. With no
  // second tap and no poller running, only the pump can end it.
  state_->gesture->with([](dictation_flow::GestureState& g) {
    g.tap_mode = app_core::DictationTapMode::HoldAndDoubleTap;
    g.phase = dictation_flow::GestureTapWait{now_unix_ms()};
  });
  ASSERT_TRUE(wait_for([&] { return state_->gesture->copy().is_idle(); }, 2000ms));
  EXPECT_TRUE(wait_for([&] { return !state_->runtime_state.copy().pill.visible; }, 1000ms));
  EXPECT_FALSE(state_->audio_engine->dictation_capturing.load());
}

// The fake sound facility with a microphone whose opening waits until the test lets it go.
class LatchedMicrophone final : public platform::AudioService {
 public:
  // Everything except opening an input is passed straight on to the shared fake, so tests can go
  // on using the fake's own controls.
  explicit LatchedMicrophone(std::shared_ptr<platform::FakeAudio> audio) : audio_(std::move(audio)) {}

  // Also forgets the previous opening, so that wait_until_opening waits for the next one. Call it
  // before the start that should block.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
    entered_ = false;
  }
  // The flag changes under the lock, so an opening about to wait cannot miss it; notifying after
  // the unlock spares the woken thread a second wait.
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // False if no opening began in time. Once true, the start is known to be inside the microphone
  // call and not merely on its way there.
  bool wait_until_opening(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, deadline, [this] { return entered_; });
  }

  std::vector<platform::AudioDevice> input_devices() override { return audio_->input_devices(); }
  std::vector<platform::AudioDevice> output_devices() override { return audio_->output_devices(); }
  std::optional<platform::AudioDevice> default_input_device() override { return audio_->default_input_device(); }
  std::optional<platform::AudioDevice> default_output_device() override { return audio_->default_output_device(); }
  platform::StreamFormat default_input_format(const platform::AudioDevice& d) override {
    return audio_->default_input_format(d);
  }
  platform::StreamFormat default_output_format(const platform::AudioDevice& d) override {
    return audio_->default_output_format(d);
  }
  // Reports that it was entered, then waits while held. The lock is released before the real
  // stream is built, so hold and let_go are never blocked by the fake's own work.
  std::unique_ptr<platform::CaptureStream> build_input_stream(const platform::AudioDevice& device,
                                                              const platform::StreamFormat& format,
                                                              platform::CaptureDataCallback on_data,
                                                              platform::CaptureErrorCallback on_error) override {
    {
      std::unique_lock lock(mutex_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !held_; });
    }
    return audio_->build_input_stream(device, format, std::move(on_data), std::move(on_error));
  }
  std::unique_ptr<platform::CaptureStream> build_loopback_stream(const platform::AudioDevice& output,
                                                                 const platform::StreamFormat& format,
                                                                 platform::CaptureDataCallback on_data,
                                                                 platform::CaptureErrorCallback on_error) override {
    return audio_->build_loopback_stream(output, format, std::move(on_data), std::move(on_error));
  }
  std::uint64_t subscribe_device_changes(std::function<void()> on_change) override {
    return audio_->subscribe_device_changes(std::move(on_change));
  }
  void unsubscribe_device_changes(std::uint64_t id) override { audio_->unsubscribe_device_changes(id); }

 private:
  std::shared_ptr<platform::FakeAudio> audio_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  bool entered_ = false;
};

// The dictation route's commit and cancel: the gesture goes idle and the command runs, as one step.
void route_step(const app_core::AppStatePtr& state, DictationAction command) {
  // The callback changes the gesture and returns the command to run for it. Going through one call
  // is what keeps another thread from acting on the new gesture before its command has run.
  dictation_flow::run_dictation_step(
      state,
      [command](dictation_flow::GestureState& g) {
        g.phase = dictation_flow::GestureIdle{};
        return command;
      },
      false);
}

TEST_F(DictationRoad, ACancelArrivingWhileTheMicrophoneOpensEndsThatCapture) {
  auto mic = std::make_shared<LatchedMicrophone>(fake_->audio);
  // Replaced before start, because the state is built from the platform and takes its sound from
  // there.
  fake_->platform->audio = mic;
  start(true);
  dictation_flow::spawn_level_pump(state_);

  mic->hold();
  std::thread starter([&] { dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false); });
  ASSERT_TRUE(mic->wait_until_opening(5s));
  // Needs its own thread: the start is still inside the microphone call, and the cancel may have
  // to wait until that is over.
  std::thread canceller([&] { route_step(state_, DictationAction::CancelCapture); });
  // Time for the cancel to arrive while the microphone is still opening, the case under test.
  std::this_thread::sleep_for(150ms);
  mic->let_go();
  starter.join();
  canceller.join();
  std::this_thread::sleep_for(100ms);
  auto pill = state_->runtime_state.copy().pill;
  // The cancel came during the start, so it must win: neither the pill, the engine nor
  // capture_active may still report a capture.
  EXPECT_FALSE(pill.visible);
  EXPECT_FALSE(pill.capturing);
  EXPECT_FALSE(state_->audio_engine->dictation_capturing.load());
  EXPECT_FALSE(state_->capture_active.load());

  // A tap wait that expires while a start waits for the microphone: the pump does not wait on a runtime
  // worker (other runtime work goes on) and ends the capture on a later round.
  mic->hold();
  std::thread second([&] { dictation_flow::handle_dictation_command(state_, DictationAction::StartSpeculativeCapture, false); });
  ASSERT_TRUE(mic->wait_until_opening(5s));
  // Dated a second back, well past the 281 ms of a tap wait, so the pump finds it expired on its
  // next round.
  state_->gesture->with([](dictation_flow::GestureState& g) { g.phase = dictation_flow::GestureTapWait{now_unix_ms() - 1000}; });
  std::this_thread::sleep_for(800ms);  // a few pump rounds
  // Two tasks that can only finish together: both runtime workers must be free.
  std::atomic<int> arrived{0}, met{0}, done{0};
  // With a worker blocked, the tasks run one after the other: the first gives up after 500 ms with
  // arrived at 1, the second then sees 2, and met ends at 1. Only two free workers give 2.
  auto together = [&] {
    ++arrived;
    const auto end = Clock::now() + 500ms;
    while (arrived.load() < 2 && Clock::now() < end) std::this_thread::sleep_for(1ms);
    if (arrived.load() == 2) ++met;
    ++done;
  };
  for (int i = 0; i < 2; ++i) boost::asio::post(runtime_->executor(), together);
  ASSERT_TRUE(wait_for([&] { return done.load() == 2; }, 3000ms));
  EXPECT_EQ(met.load(), 2) << "a runtime worker waits on the microphone";
  mic->let_go();
  second.join();
  // With the microphone open the pump can get through and end the expired tap wait, though it had
  // to give up on earlier rounds.
  ASSERT_TRUE(wait_for([&] { return state_->gesture->copy().is_idle(); }, 2000ms));
  EXPECT_TRUE(wait_for([&] { return !state_->runtime_state.copy().pill.visible; }, 1000ms));
  EXPECT_FALSE(state_->audio_engine->dictation_capturing.load());
}

// Starts, commits and cancels from the hotkey thread (double taps, holds), the level pump (tap waits that
// expire) and the dictation route, racing: every round ends with the pill and the capture agreeing, and a
// dictation after it sends its recording exactly once.
TEST_F(DictationRoad, RacingSourcesLeaveThePillAndTheCaptureAgreeing) {
  // Answers only the first request; later ones get the fake's normal reply. The test counts
  // requests, not texts.
  test::Fault reply;
  reply.status = 200;
  reply.body = R"({"ok":true,"text":"ok","durationSeconds":0.5})";
  cloud_.inject("POST", "/api/dictation", reply);
  start(true, [](app_core::DesktopConfig& c) { c.dictation_tap_mode = app_core::DictationTapMode::HoldAndDoubleTap; });
  dictation_flow::start_hotkey_poller(state_);
  dictation_flow::spawn_level_pump(state_);
  auto requests = [&] { return cloud_.requests_to("POST", "/api/dictation").size(); };
  // The invariant of this test: the pill says capturing exactly when the engine is capturing. It
  // is only meaningful once the racing threads are joined, as the two values are read one after
  // the other.
  auto agree = [&] {
    return state_->runtime_state.copy().pill.capturing == state_->audio_engine->dictation_capturing.load();
  };
  auto settle = [&] {
    // No request in flight and none started for a while.
    std::size_t seen = requests();
    // Needs four intervals of 100 ms in a row without a new request; a request in between starts
    // the count again.
    for (int quiet = 0; quiet < 4;) {
      std::this_thread::sleep_for(100ms);
      const std::size_t now = requests();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
    }
  };

  // A fixed seed gives the same delays on each run, though the threads may still interleave
  // differently.
  std::mt19937 rng(20261216);
  auto pick = [&](int lo, int hi) { return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng)); };
  for (int round = 0; round < 10; ++round) {
    std::vector<std::chrono::milliseconds> key_times, route_times;
    // Used in pairs, key down then key up, so six times make three presses. Holds of 10 to 140 ms
    // are short enough to be taken as taps, and the gaps short enough to make double taps.
    for (int i = 0; i < 6; ++i) key_times.push_back(pick(10, 140));
    for (int i = 0; i < 3; ++i) route_times.push_back(pick(0, 300));
    // Even rounds end captures by a commit and odd rounds by a cancel, so both meet the keys and
    // the pump.
    const bool route_commits = round % 2 == 0;
    std::jthread keys([&] {
      for (std::size_t i = 0; i + 1 < key_times.size(); i += 2) {
        fake_->input->set_key(platform::Key::RightAlt, true);
        std::this_thread::sleep_for(key_times[i]);
        fake_->input->set_key(platform::Key::RightAlt, false);
        std::this_thread::sleep_for(key_times[i + 1]);
      }
    });
    std::jthread route([&] {
      for (std::size_t i = 0; i < route_times.size(); ++i) {
        std::this_thread::sleep_for(route_times[i]);
        // The middle of the route's three steps starts a hands-free capture; the ones around it
        // end whatever is running, even if nothing is.
        if (i == 1) {
          dictation_flow::run_dictation_step(
              state_,
              [](dictation_flow::GestureState& g) {
                g.phase = dictation_flow::GestureLatched{std::nullopt, now_unix_ms()};
                return DictationAction::StartSpeculativeCapture;
              },
              true);
        } else {
          route_step(state_, route_commits ? DictationAction::CommitDictation : DictationAction::CancelCapture);
        }
      }
    });
    keys.join();
    route.join();
    // Longer than the 281 ms tap wait, so the pump has ended any tap that was left waiting.
    std::this_thread::sleep_for(400ms);  // past any tap wait
    EXPECT_TRUE(agree()) << "round " << round;
    // A racing round may rightly end with a hands-free capture still running. This cancel brings
    // every round to the same idle state before the counted dictation.
    route_step(state_, DictationAction::CancelCapture);
    settle();
    EXPECT_TRUE(agree()) << "round " << round;
    EXPECT_FALSE(state_->runtime_state.copy().pill.capturing) << "round " << round;
    EXPECT_FALSE(state_->capture_active.load()) << "round " << round;

    // Taken after settle, so no late request from the race is counted as this dictation's.
    const std::size_t before = requests();
    // Above the 150 ms minimum, and longer than the tap wait, so it counts as a hold and is sent
    // on release.
    hold_right_alt(450ms);
    EXPECT_TRUE(wait_for([&] { return requests() == before + 1; }, 5000ms)) << "round " << round;
    // The wait above ends at the first request; settling again shows whether a second one follows
    // for the same recording.
    settle();
    EXPECT_EQ(requests(), before + 1) << "round " << round;
    EXPECT_TRUE(agree()) << "round " << round;
  }
}

TEST(LevelsPayload, MembersAndNullElapsed) {
  audio_engine::AudioLevels levels;
  // 0.5, 0.25 and 1.0 have exact binary forms, so going from float through JSON text to double
  // loses nothing and the values can be compared for equality.
  levels.mic = 0.5f;
  levels.sys = 0.25f;
  levels.bars[3] = 1.0f;
  const Json j = parse_json_strict(dictation_flow::levels_event_payload(levels, std::nullopt));
  EXPECT_EQ(j.at("mic").get<double>(), 0.5);
  EXPECT_EQ(j.at("sys").get<double>(), 0.25);
  // The bars are always written in full, so the one set at index 3 must come back at index 3.
  ASSERT_EQ(j.at("bars").size(), 24u);
  EXPECT_EQ(j.at("bars")[3].get<double>(), 1.0);
  // Without an elapsed time the member is still there, as null; with one it is a plain number of
  // seconds.
  EXPECT_TRUE(j.at("elapsedSeconds").is_null());
  EXPECT_EQ(parse_json_strict(dictation_flow::levels_event_payload(levels, 75)).at("elapsedSeconds"), 75);
}

}  // namespace
}  // namespace tovren
