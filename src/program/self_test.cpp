#include "program/self_test.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app_core/app_state.h"
#include "app_core/config.h"
#include "app_core/snapshot.h"
#include "audio_engine/capture_buffers.h"
#include "audio_engine/spool.h"
#include "audio_engine/wav.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/runtime.h"
#include "dictation_flow/gesture.h"
#include "meeting_flow/call_detector.h"
#include "program/local_router.h"
#include "program/shared_state.h"
#include "ui/pages.h"

namespace tovren::program {

namespace {

// 17 characters in the form of an API key; it only ever reaches the temporary configuration.
constexpr const char* kDummyApiKey = "tvr_selftest00001";

void check(bool ok, const char* message) {
  if (!ok) throw Error(message);
}

}  // namespace

void run_self_test(const SelfTestProtectorFactory& make_protector, const SelfTestPlatformFactory& make_platform) {
  // The check exercises the shared state's floor throughout.
  using namespace app_core;
  // 1. The temporary data folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tovren-desktop-selftest-" + ids::uuid_v4_hyphenated());
  create_private_dirs(dir);
  const auto protector = make_protector(dir);

  // 2. Defaults.
  const DesktopConfig defaults = desktop_config_default();
  check(defaults.call_detection_mode == CallDetectionMode::AutoRecord &&
            defaults.dictation_tap_mode == DictationTapMode::HoldOrSingleTapLatch,
        "Self-test failed: expected AutoRecord + HoldOrSingleTapLatch defaults");

  // 3. Configuration persistence.
  DesktopConfig cfg = defaults;
  cfg.server_url = default_server_url();
  cfg.api_key = kDummyApiKey;
  cfg.dictation_language = "ar";
  cfg.dictation_style = "code";
  cfg.excluded_apps = {"Voice Memos"};
  save_config(cfg, dir, *protector);
  const DesktopConfig loaded = load_config(dir, *protector);
  check(config_has_auth(loaded) && loaded.dictation_language == "ar" && loaded.dictation_style == "code" &&
            config_excludes_app(loaded, "Voice Memos"),
        "Self-test failed: config reload lost persisted fields");

  // 4. The hotkey gesture machine: hold, tap-latch, follow-up commit, chord cancel.
  {
    using dictation_flow::DictationAction;
    dictation_flow::GestureState g;
    g.tap_mode = DictationTapMode::HoldOrSingleTapLatch;
    check(dictation_flow::gesture_key_down(g, 100) == DictationAction::StartSpeculativeCapture,
          "Self-test failed: expected StartSpeculativeCapture");
    check(dictation_flow::gesture_key_up(g, 600) == DictationAction::CommitDictation,
          "Self-test failed: expected CommitDictation on hold release");
    check(dictation_flow::gesture_key_down(g, 1000) == DictationAction::StartSpeculativeCapture,
          "Self-test failed: expected StartSpeculativeCapture on tap");
    check(dictation_flow::gesture_key_up(g, 1120) == DictationAction::LatchHandsFree,
          "Self-test failed: single tap must latch hands-free dictation");
    const DictationAction press = dictation_flow::gesture_key_down(g, 3000);
    const DictationAction release = dictation_flow::gesture_key_up(g, 3100);
    check(press == DictationAction::None && release == DictationAction::CommitDictation,
          "Self-test failed: follow-up tap must commit hands-free dictation");
    const bool started = dictation_flow::gesture_key_down(g, 4000) == DictationAction::StartSpeculativeCapture;
    const bool waiting = std::holds_alternative<dictation_flow::GestureHolding>(g.phase) ||
                         std::holds_alternative<dictation_flow::GestureTapWait>(g.phase);
    const bool cancelled = dictation_flow::gesture_other_key(g) == DictationAction::CancelCapture && g.is_idle();
    check(started && waiting && cancelled, "Self-test failed: chord press must cancel capture");
  }

  // 5. The call detector: a messaging app recording alone is reported at once, and not again once snoozed.
  {
    meeting_flow::DetectionInput input;
    input.audio_processes = {meeting_flow::AudioProcess{"ru.keepcoder.Telegram", "Telegram", 4242, true, false}};
    input.any_capture = true;
    meeting_flow::CallDetector detector = meeting_flow::call_detector_new();
    const auto call = meeting_flow::call_detector_tick_immediate(detector, input, 1000);
    check(call.has_value(), "Self-test failed: Telegram voice note not detected");
    check(call->signature_key == "telegram", "Self-test failed: unexpected Telegram signature");
    meeting_flow::call_detector_snooze(detector, meeting_flow::call_ref_of(*call), 1500);
    check(!meeting_flow::call_detector_tick_immediate(detector, input, 3000).has_value(),
          "Self-test failed: snoozed Telegram session re-triggered prematurely");
  }

  // 6. A muted web meeting whose browser still plays sound is still present.
  {
    meeting_flow::DetectionInput input;
    input.audio_processes = {
        meeting_flow::AudioProcess{"com.google.Chrome.helper", "Google Chrome Helper (Audio)", 7777, false, true}};
    check(meeting_flow::call_still_present(input, "google_meet"),
          "Self-test failed: muted Google Meet call with active output dropped");
  }

  // 7. Spool session.
  const std::filesystem::path spool_dir = audio_engine::ensure_spool_dir(dir);
  std::optional<audio_engine::CrashSafeAudioSpool> spool =
      audio_engine::create_spool_session(spool_dir, "SelfTest Call", "Zoom Meeting", 16000, 2);
  const std::string session_id = spool->meta().session_id;

  // 8. Aligned drain of the two capture buses.
  {
    std::vector<std::int16_t> mic(8192, 100);
    std::vector<std::int16_t> sys(7680, -100);
    const std::vector<std::int16_t> drained = audio_engine::drain_aligned_buses(mic, sys, false);
    check(drained.size() == 15360 && std::none_of(drained.begin(), drained.end(), [](std::int16_t s) { return s == 0; }),
          "Self-test failed: Dual-bus aligned drainer introduced dropout");
  }

  // 9. Crash recovery: the writer is dropped unfinished, as a crash would leave it.
  const std::vector<std::int16_t> left(8000, 100);
  const std::vector<std::int16_t> right(8000, -100);
  const std::vector<std::int16_t> frames = audio_engine::interleave_stereo(left, right);
  audio_engine::append_spool_samples(*spool, frames);
  spool.reset();
  const std::vector<audio_engine::SpoolSessionMeta> recovered = audio_engine::recover_spool_sessions(spool_dir);
  check(recovered.size() == 1 && recovered.front().session_id == session_id,
        "Self-test failed: CrashSafeAudioSpool did not recover interrupted session");

  // 10. WAV header.
  const std::vector<std::uint8_t> wav = audio_engine::encode_wav_pcm16(frames, 16000, 2);
  check(wav.size() >= 4 && std::equal(wav.begin(), wav.begin() + 4, "RIFF"), "Self-test failed: invalid RIFF header");

  // 11. The embedded pages, with the token filled in.
  {
    constexpr const char* kDummyUiToken = "selftest";
    const std::pair<const char*, std::string> pages[] = {{"app", ui::app_page_html(kDummyUiToken)},
                                                          {"banner", ui::banner_page_html(kDummyUiToken)},
                                                          {"pill", ui::pill_page_html(kDummyUiToken)}};
    for (const auto& [name, html] : pages) {
      if (html.find("\u2014") != std::string::npos)
        throw Error(std::string("Self-test failed: ") + name + " HTML contains forbidden U+2014 em dash");
    }
  }

  // 12. The loopback server and the state snapshot, on a runtime of their own.
  {
    std::shared_ptr<platform::Platform> platform = make_platform();
    platform->credentials = protector;
    std::shared_ptr<Runtime> runtime = Runtime::create(2);
    AppStatePtr state = app_state_new(dir, runtime, platform);
    const std::uint16_t port = start_local_server(state);
    const Json snapshot = build_state_snapshot(*state);
    check(port != 0 && snapshot.contains("permissions"),
          "Self-test failed: loopback UI server or state snapshot invalid");
    // The server and the audio worker end with the process, as in a normal run: the state is kept, never
    // torn down under its own threads.
    new AppStatePtr(std::move(state));
  }

  // 13. Clean up; a folder that cannot be removed is left behind without failing the run.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  // 14.
  std::fputs("tovren-desktop v" TOVREN_VERSION " (linux/x86_64) self-test PASSED\n", stdout);
  std::fflush(stdout);
}

}  // namespace tovren::program
