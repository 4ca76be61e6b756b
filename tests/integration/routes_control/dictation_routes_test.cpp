// The dictation action route over the real local server.
#include "dictation_flow/dictation.h"
#include "fixture.h"

namespace tovren::test {
namespace {

using dictation_flow::GestureIdle;
using dictation_flow::GestureLatched;

class DictationRoutes : public ControlRoutes {
 protected:
  LocalReply act(const Json& body, bool token = true) { return post("/local-api/dictation/action", body, token); }
  bool gesture_idle() { return state->gesture->copy().is_idle(); }
};

TEST_F(DictationRoutes, ClipboardActions) {
  struct Case {
    Json body;
    std::optional<std::string> clipboard;  // expected afterwards
    bool dictation_event;
  };
  const Case cases[] = {
      {Json{{"action", "copy"}, {"text", "hello"}}, "hello", false},
      {Json{{"action", "copy"}}, "before", false},
      {Json{{"action", "copy"}, {"text", 5}}, "before", false},
      {Json{{"action", "reinsert"}, {"text", "abc"}}, "abc", true},
      {Json{{"action", "reinsert"}}, "before", false},
      {Json{{"action", "Copy"}, {"text", "x"}}, "before", false},
      {Json{{"action", " copy"}, {"text", "x"}}, "before", false},
      {Json{{"text", "x"}}, "before", false},
      {Json::array({"copy"}), "before", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_compact(c.body));
    fake->input->set_clipboard_text("before");
    drain_events();
    const LocalReply r = act(c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), Json({{"ok", true}}));
    EXPECT_EQ(fake->input->clipboard_text(), c.clipboard);
    const auto dictation = named(drain_events(), "dictation");
    if (c.dictation_event) {
      ASSERT_EQ(dictation.size(), 1u);
      EXPECT_EQ(Json::parse(dictation[0].payload), Json({{"text", "abc"}, {"sandboxOnly", true}, {"pasted", true}}));
    } else {
      EXPECT_TRUE(dictation.empty());
    }
  }
  // Re-inserting never types into another application.
  EXPECT_EQ(fake->input->typed_text(), "");
  EXPECT_EQ(fake->input->paste_chords(), 0);
}

TEST_F(DictationRoutes, ClipboardFailureStillAnswersOk) {
  fake->input->set_clipboard_works(false);
  EXPECT_EQ(act(Json{{"action", "reinsert"}, {"text", "abc"}}).status, 200);
  EXPECT_EQ(named(drain_events(), "dictation").size(), 1u);
}

TEST_F(DictationRoutes, WrongTokenDoesNothing) {
  fake->input->set_clipboard_text("before");
  state->gesture->with([](dictation_flow::GestureState& g) { g.phase = GestureLatched{std::nullopt, 1}; });
  for (const Json& body : {Json{{"action", "copy"}, {"text", "x"}}, Json{{"action", "cancel"}}}) {
    const LocalReply r = act(body, false);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(fake->input->clipboard_text(), "before");
  EXPECT_FALSE(gesture_idle());
}

// Commit and cancel leave the hotkey machine idle whatever it was doing, and hand the action on: a commit
// sends the recording (the pill says so at once) and types the reply, a cancel drops it and hides the pill.
TEST_F(DictationRoutes, CommitAndCancelResetTheGesture) {
  sign_in();
  cloud.set_dictation_text("typed by the commit");
  // The reply waits until the pill has been read, so "transcribing" is seen however fast the cloud is.
  Fault held;
  held.hold = true;
  cloud.inject("POST", "/api/dictation", held);
  struct Case {
    const char* action;
    bool sends;
  };
  // The cancel runs first: any request it had sent would arrive before the commit's reply is typed.
  for (const Case& c : {Case{"cancel", false}, Case{"commit", true}}) {
    SCOPED_TRACE(c.action);
    state->gesture->with([](dictation_flow::GestureState& g) { g.phase = dictation_flow::GestureHolding{42}; });
    dictation_flow::handle_dictation_command(state, dictation_flow::DictationAction::StartSpeculativeCapture, false);
    ASSERT_TRUE(state->audio_engine->dictation_capturing.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // more than the shortest recording
    EXPECT_EQ(act(Json{{"action", c.action}}).status, 200);
    EXPECT_TRUE(gesture_idle());
    EXPECT_FALSE(state->audio_engine->dictation_capturing.load());
    const auto pill = runtime_state().pill;
    EXPECT_EQ(pill.visible, c.sends);
    EXPECT_EQ(pill.label == dictation_flow::kTranscribingLabel, c.sends) << pill.label;
  }
  ASSERT_TRUE(eventually([&] { return cloud.requests_to("POST", "/api/dictation").size() == 1; }));
  cloud.release_held();
  ASSERT_TRUE(eventually([&] { return fake->input->typed_text() == "typed by the commit"; }))
      << "typed: " << fake->input->typed_text();
  EXPECT_EQ(cloud.requests_to("POST", "/api/dictation").size(), 1u);
  std::vector<UiEvent> dictation;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : named(drain_events(), "dictation")) dictation.push_back(e);
    return !dictation.empty();
  }));
  EXPECT_EQ(Json::parse(dictation[0].payload).at("text"), "typed by the commit");
  EXPECT_EQ(dictation.size(), 1u);
}

TEST_F(DictationRoutes, StartTestSignedOutShowsTheSignInPrompt) {
  ASSERT_FALSE(app_core::config_has_auth(config()));
  EXPECT_EQ(act(Json{{"action", "start_test"}}).status, 200);
  const auto rs = runtime_state();
  EXPECT_TRUE(rs.pill.visible);
  EXPECT_EQ(rs.pill.label, dictation_flow::kNeedsAuthLabel);
  EXPECT_TRUE(gesture_idle());
  EXPECT_FALSE(state->audio_engine->dictation_capturing.load());
}

// Signed in, a test start latches the gesture and captures; "commit" sends it and the result comes back
// through the "dictation" event only.
TEST_F(DictationRoutes, TestDictationRoundTrip) {
  sign_in();
  cloud.set_dictation_text("testing one two");
  EXPECT_EQ(act(Json{{"action", "start_test"}}).status, 200);
  EXPECT_TRUE(std::holds_alternative<GestureLatched>(state->gesture->copy().phase));
  EXPECT_TRUE(state->audio_engine->dictation_capturing.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // more than the shortest recording
  EXPECT_EQ(act(Json{{"action", "commit"}}).status, 200);
  EXPECT_TRUE(gesture_idle());
  std::vector<UiEvent> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : named(drain_events(), "dictation")) got.push_back(e);
    return !got.empty();
  }));
  const Json payload = Json::parse(got[0].payload);
  EXPECT_EQ(payload.at("text"), "testing one two");
  EXPECT_EQ(payload.at("sandboxOnly"), true);
  EXPECT_EQ(fake->input->typed_text(), "");
}

}  // namespace
}  // namespace tovren::test
