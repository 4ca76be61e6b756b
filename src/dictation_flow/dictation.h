#pragma once
// Dictation from the hotkey to the focused application: the command handler behind the gesture actions,
// the request task that sends the recording and delivers the text, the pill's hide timers, the hotkey
// polling thread and the level pump.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_core/app_state.h"
#include "audio_engine/audio_engine.h"
#include "dictation_flow/delivery.h"
#include "dictation_flow/gesture.h"
#include "dictation_flow/inject.h"
#include "platform/input.h"

namespace tovren::dictation_flow {

// The pill labels. A label "Title \xC2\xB7 hint" shows as a title over its hint; the hints of a capture
// name the configured hotkey (listening_label, hands_free_label).
inline constexpr std::string_view kNeedsAuthLabel = "Sign in to Tovren to dictate";
inline constexpr std::string_view kListeningTestLabel = "Listening \xC2\xB7 Click Done";
inline constexpr std::string_view kTranscribingLabel = "Transcribing...";
inline constexpr std::string_view kCopiedLabel = "Copied \xC2\xB7 Ctrl+V to paste";

inline constexpr std::chrono::milliseconds kNeedsAuthHide{4200};
inline constexpr std::chrono::milliseconds kPastedHide{1350};
inline constexpr std::chrono::milliseconds kCopiedHide{3600};
inline constexpr std::chrono::milliseconds kFailedHide{3600};
inline constexpr std::chrono::milliseconds kHotkeyPollInterval{30};
// While nothing is down and the key poller announces input events, the state is still read this often, in
// case an event was missed.
inline constexpr std::chrono::milliseconds kHotkeyQuietRecheck{1000};

// What dictation keeps for the life of the process besides the gesture state: the text injector (with
// its clipboard restorer), the hotkey thread and the lock that runs one dictation step at a time.
struct DictationServices {
  std::shared_ptr<TextInjector> injector;
  std::shared_ptr<SyntheticKeyGuard> key_guard;
  // Held for a whole step: a gesture decision and the command it gives. A decision made against a
  // gesture state that a command still in progress is about to change would be stale by the time it ran.
  std::mutex step_mutex;
  std::jthread hotkey_thread;
  // Replies go out in the order the dictations were committed.
  DeliveryOrder order;

  // Guards what follows (never held with another lock).
  std::mutex mutex;
  // The window that had the focus when the running capture began: its text goes there or to the clipboard.
  std::optional<platform::FocusedWindow> capture_target;
  // Committed dictations whose reply has not been delivered: the pill's cancel drops them.
  struct Waiting {
    std::uint64_t turn = 0;
    std::optional<std::string> kept_id;
    bool cancelled = false;
  };
  std::vector<std::shared_ptr<Waiting>> waiting;
  // The window each kept dictation was made for, for a Retry in this run.
  std::map<std::string, std::optional<platform::FocusedWindow>, std::less<>> kept_targets;
  std::optional<LastDelivery> last_delivery;
};

std::shared_ptr<DictationServices> make_dictation_services(const platform::Platform* platform);

// Runs one action synchronously on the caller's thread, as one dictation step (see run_dictation_step).
// Every failure ends in pill or status-banner state. Takes no lock the caller may hold.
void handle_dictation_command(const app_core::AppStatePtr& state, DictationAction action, bool test);

// Decides on the gesture state (under its lock) and runs the action decided, as one step: the hotkey
// thread, the level pump and the dictation route each change the gesture and act on it this way, so no
// other source's decision or command comes between the two. Blocks while another step runs (a start
// waits for the microphone to open).
using GestureDecision = std::function<DictationAction(GestureState&)>;
void run_dictation_step(const app_core::AppStatePtr& state, const GestureDecision& decide, bool test);
// As run_dictation_step, unless another step is running: then nothing is decided and false is returned
// (for callers that must not wait, such as the runtime's level pump, which tries again later).
bool try_run_dictation_step(const app_core::AppStatePtr& state, const GestureDecision& decide, bool test);

struct DictationRequestInput {
  app_core::DesktopConfig config;
  std::vector<std::uint8_t> wav;
  std::string context_hint;
  std::optional<std::string> target_app;
  bool test = false;
  // The window with the focus when the dictation began (none: the text goes to the clipboard).
  std::optional<platform::FocusedWindow> target_window;
  // A Retry: the kept dictation whose audio this sends again (a first try keeps its audio itself).
  std::optional<std::string> kept_id;
};

// The pill's cancel while no capture runs: the dictations waiting for their reply are dropped (their
// kept audio with them); the pill hides. True when any was waiting.
bool cancel_waiting_dictations(const app_core::AppStatePtr& state);

// Sends a kept dictation's audio again (the newest one not being sent when `id` is none). False when
// there is no such dictation or its audio cannot be read. Blocks briefly (reads the file).
bool retry_kept_dictation(const app_core::AppStatePtr& state, std::optional<std::string> id);
// Drops a kept dictation and its audio. False when there is none by that id.
bool discard_kept_dictation(const app_core::AppStatePtr& state, std::string_view id);
// At start: the dictations a previous run kept are offered for a Retry.
void load_kept_dictations_into(app_core::AppState& state);

// Spawns the request task on the runtime; returns at once.
void spawn_dictation_request(const app_core::AppStatePtr& state, DictationRequestInput input);

// "Pasted (1.2s)": one decimal, a point whatever the locale.
std::string pasted_label(double seconds);
// "Listening \xC2\xB7 Release or tap Right Alt", "Hands-free \xC2\xB7 Tap Right Alt": the key the user holds.
std::string listening_label(app_core::HotkeyKind hotkey);
std::string hands_free_label(app_core::HotkeyKind hotkey);

// A dictation that failed says so on the pill ("Dictation failed" over the reason) for as long as a
// copied result stays, unless a newer capture owns the pill by now; the state is published either way.
// The caller has put the whole error into the status banner already.
void show_dictation_failure(const app_core::AppStatePtr& state, std::string_view reason);

// Bumps the pill generation and arms a hide for it; returns at once.
void schedule_pill_hide(const app_core::AppStatePtr& state, std::chrono::milliseconds delay);

// The hotkey polling thread: reads the keys every 30 ms, drives the gesture machine and runs the
// commands. Stored in the state's dictation services; stopped only when the process ends.
void start_hotkey_poller(const app_core::AppStatePtr& state);

// The level pump task on the runtime, for the life of the process.
void spawn_level_pump(const app_core::AppStatePtr& state);

// The "levels" payload: {"bars":[24],"elapsedSeconds":n|null,"mic":x,"sys":y}.
std::string levels_event_payload(const audio_engine::AudioLevels& levels, std::optional<std::uint64_t> elapsed);

}  // namespace tovren::dictation_flow
