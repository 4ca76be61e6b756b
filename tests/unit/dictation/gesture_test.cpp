/*
 * Drives the gesture state machine by hand with made-up millisecond times, so no real clock or
 * keyboard is involved. A table of press and release sequences runs through gesture_key_down and
 * gesture_key_up, checking the action after each edge and the phase left at the end. Two further
 * tests place the state directly in a phase and check what a press, Escape, another key or the
 * passing of time does from there. The state carries over from one call to the next, so the order
 * of calls within a sequence matters.
 */
#include "dictation_flow/gesture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovren::dictation_flow {
namespace {

using app_core::DictationTapMode;
using A = DictationAction;

// The modes differ in what a tap of up to 310 ms does: this one latches at the release,
// kDoubleMode waits for a second press, and kHoldOnly cancels the capture.
constexpr auto kLatchMode = DictationTapMode::HoldOrSingleTapLatch;
constexpr auto kDoubleMode = DictationTapMode::HoldAndDoubleTap;
constexpr auto kHoldOnly = DictationTapMode::HoldOnly;

// One step of a gesture: a press ('d') or release ('u') at a time, and the action expected.
struct Step {
  // Anything other than 'd' is played as a release.
  char edge;
  // An absolute time in milliseconds, not an offset from the step before.
  std::uint64_t at;
  A action;
};

struct Case {
  std::string name;
  DictationTapMode mode;
  std::vector<Step> steps;
  // Holds the expected time as well as the kind of phase: a press at t + 381 that starts over must
  // end in GestureHolding{t + 381}, not keep the first press.
  GesturePhase final_phase;
};

TEST(Gesture, SequencesAroundEveryThreshold) {
  // Far enough above zero that t - 5000 in the backwards clock case does not wrap. There the
  // release comes before the press, so a plain unsigned subtraction would give an enormous hold
  // and commit, while the case expects a tap.
  const std::uint64_t t = 1'000'000;
  const std::vector<Case> cases = {
      // Release after a hold: commit from 320 ms, discard 311..319 ms, tap below 311 ms.
      {"hold 320 commits", kLatchMode, {{'d', t, A::StartSpeculativeCapture}, {'u', t + 320, A::CommitDictation}},
       GestureIdle{}},
      {"hold 319 cancels", kLatchMode, {{'d', t, A::StartSpeculativeCapture}, {'u', t + 319, A::CancelCapture}},
       GestureIdle{}},
      {"hold 311 cancels", kLatchMode, {{'d', t, A::StartSpeculativeCapture}, {'u', t + 311, A::CancelCapture}},
       GestureIdle{}},
      {"tap 310 latches", kLatchMode, {{'d', t, A::StartSpeculativeCapture}, {'u', t + 310, A::LatchHandsFree}},
       GestureLatched{std::nullopt, t + 310}},
      {"tap 310 waits in double mode", kDoubleMode,
       {{'d', t, A::StartSpeculativeCapture}, {'u', t + 310, A::None}}, GestureTapWait{t + 310}},
      {"tap 310 discarded in hold only", kHoldOnly,
       {{'d', t, A::StartSpeculativeCapture}, {'u', t + 310, A::CancelCapture}}, GestureIdle{}},
      {"hold only still commits", kHoldOnly,
       {{'d', t, A::StartSpeculativeCapture}, {'u', t + 2000, A::CommitDictation}}, GestureIdle{}},
      // Double tap: the second press must come within 281 ms of the first release.
      {"second press at 280 latches", kDoubleMode,
       {{'d', t, A::StartSpeculativeCapture},
        {'u', t + 100, A::None},
        {'d', t + 380, A::LatchHandsFree},
        {'u', t + 450, A::None}},
       GestureLatched{std::nullopt, t + 380}},
      {"second press at 281 starts over", kDoubleMode,
       {{'d', t, A::StartSpeculativeCapture}, {'u', t + 100, A::None}, {'d', t + 381, A::StartSpeculativeCapture}},
       GestureHolding{t + 381}},
      {"double-tap latch then press and release commits", kDoubleMode,
       {{'d', t, A::StartSpeculativeCapture},
        {'u', t + 100, A::None},
        {'d', t + 200, A::LatchHandsFree},
        {'u', t + 250, A::None},
        {'d', t + 260, A::None},  // in double mode the first press after latching always arms
        {'u', t + 270, A::CommitDictation}},
       GestureIdle{}},
      // Single-tap latch: a tap within 381 ms of the latch is ignored, from 381 ms it commits.
      {"press 380 after latch ignored", kLatchMode,
       {{'d', t, A::StartSpeculativeCapture},
        {'u', t + 100, A::LatchHandsFree},
        {'d', t + 480, A::None},
        {'u', t + 520, A::None}},
       GestureLatched{std::nullopt, t + 100}},
      {"press 381 after latch commits", kLatchMode,
       {{'d', t, A::StartSpeculativeCapture},
        {'u', t + 100, A::LatchHandsFree},
        {'d', t + 481, A::None},
        {'u', t + 520, A::CommitDictation}},
       GestureIdle{}},
      // Repeated edges and a clock that runs backwards.
      {"second press while holding", kLatchMode,
       {{'d', t, A::StartSpeculativeCapture}, {'d', t + 50, A::None}}, GestureHolding{t}},
      {"release while idle", kLatchMode, {{'u', t, A::None}}, GestureIdle{}},
      {"backwards clock counts as a tap", kLatchMode,
       {{'d', t, A::StartSpeculativeCapture}, {'u', t - 5000, A::LatchHandsFree}},
       GestureLatched{std::nullopt, t - 5000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, so nothing latched or held by one case reaches the next.
    GestureState g;
    g.tap_mode = c.mode;
    for (const auto& s : c.steps) {
      const A got = s.edge == 'd' ? gesture_key_down(g, s.at) : gesture_key_up(g, s.at);
      EXPECT_EQ(got, s.action) << "edge " << s.edge << " at +" << (s.at - t);
    }
    EXPECT_EQ(g.phase, c.final_phase);
  }
}

// A press 1 ms after latching would be ignored in kLatchMode, where 381 ms must pass first. In
// these two modes it arms the commit at once.
TEST(Gesture, OutsideTheDefaultModeTheFirstPressAfterLatchingArms) {
  for (auto mode : {kDoubleMode, kHoldOnly}) {
    GestureState g;
    g.tap_mode = mode;
    g.phase = GestureLatched{std::nullopt, 1000};  // e.g. a test dictation latched by the page
    EXPECT_EQ(gesture_key_down(g, 1001), A::None);
    // The press time 1001 goes into the first member while the latch time 1000 stays as it was.
    // The release then commits after only 1 ms, so the 320 ms hold rule does not apply to an armed
    // latch.
    EXPECT_EQ(g.phase, (GesturePhase{GestureLatched{1001, 1000}}));
    EXPECT_EQ(gesture_key_up(g, 1002), A::CommitDictation);
  }
}

// Each row is one starting phase with the action expected from Escape, from another key, and from
// the expiry check on both sides of its limit.
TEST(Gesture, TransitionsOutsideTheKeyEdges) {
  struct Row {
    GesturePhase before;
    A escape, other, expiry_at_280, expiry_at_281;
  };
  // Serves as press, release or latch time, depending on the phase. The GestureHolding row is
  // therefore just as old as the GestureTapWait row at 281 ms, yet only the waiting tap expires.
  const std::uint64_t released = 50'000;
  const std::vector<Row> rows = {
      {GestureIdle{}, A::None, A::None, A::None, A::None},
      {GestureHolding{released}, A::CancelCapture, A::CancelCapture, A::None, A::None},
      {GestureTapWait{released}, A::CancelCapture, A::CancelCapture, A::None, A::CancelCapture},
      {GestureLatched{std::nullopt, released}, A::CancelCapture, A::None, A::None, A::None},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = rows[i];
    GestureState g;
    g.phase = r.before;
    EXPECT_EQ(gesture_escape(g), r.escape);
    // Idle is expected after a cancel or when the row began idle, which covers all four rows:
    // Escape never leaves a gesture running.
    EXPECT_EQ(g.is_idle(), r.escape == A::CancelCapture || std::holds_alternative<GestureIdle>(r.before));

    // The Escape call may have changed the phase, so it is put back before the next input is
    // tried.
    g.phase = r.before;
    EXPECT_EQ(gesture_other_key(g), r.other);
    // Holds for the idle and latched rows: typing during a hands-free capture must leave the latch
    // and its time untouched.
    if (r.other == A::None) {
      EXPECT_EQ(g.phase, r.before);
    }

    g.phase = r.before;
    EXPECT_EQ(gesture_tap_wait_expiry(g, released + 280), r.expiry_at_280);
    // The early check must change nothing, because the call at 281 ms continues from this same
    // state.
    EXPECT_EQ(g.phase, r.before);
    EXPECT_EQ(gesture_tap_wait_expiry(g, released + 281), r.expiry_at_281);
  }
}

}  // namespace
}  // namespace tovren::dictation_flow
