// Faults are written with designated initializers that name only what each case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <algorithm>
#include <functional>

#include "app_core/snapshot.h"
#include "audio_engine/audio_engine.h"
#include "dictation_flow/gesture.h"
#include "fixture.h"
#include "local_api/workspace_routes.h"

namespace tovren::test {
namespace {

using app_core::DesktopConfig;
using local_api::apply_config_patch;

// Each case patches a default config and compares the whole result with the defaults as changed by
// `expect`, so a patch that also touches an unrelated field fails too. An empty `expect` means the
// value is ignored without an error. `detectionConfirmMs` is clamped to 500 through 30000, so 100
// gives 500 and 100000 gives 30000, while -1, 2.5 and the text "900" leave the default.
TEST(ConfigPatch, AppliesEachKeyByItsOwnRule) {
  struct Case {
    const char* name;
    Json patch;
    std::function<void(DesktopConfig&)> expect;  // the change from the defaults
  };
  using app_core::CallDetectionMode;
  // Counts are written unsigned, as a parsed body holds them.
  const Case cases[] = {
      {"ask popup", Json{{"callDetectionMode", "ask_popup"}},
       [](DesktopConfig& c) {
         // Choosing the popup also switches automatic recording off, although the patch does not
         // name that field; without the second assignment the whole-config comparison would fail.
         c.call_detection_mode = CallDetectionMode::AskPopup;
         c.auto_record_detected_calls = false;
       }},
      {"off but enabled", Json{{"callDetectionMode", "off"}, {"callDetectionEnabled", true}},
       [](DesktopConfig& c) {
         // `call_detection_enabled` is not listed here because the explicit `callDetectionEnabled`
         // in the same patch wins over what "off" implies. The next case sends "off" alone and
         // expects the flag to be cleared.
         c.call_detection_mode = CallDetectionMode::Off;
         c.auto_record_detected_calls = false;
       }},
      {"off", Json{{"callDetectionMode", "off"}},
       [](DesktopConfig& c) {
         // Without an explicit enabled flag, "off" reaches three fields: the mode, the detection
         // flag and automatic recording. The match is exact, so "OFF" in the case after this one
         // gives none of these changes.
         c.call_detection_mode = CallDetectionMode::Off;
         c.call_detection_enabled = false;
         c.auto_record_detected_calls = false;
       }},
      {"OFF in capitals records", Json{{"callDetectionMode", "OFF"}}, [](DesktopConfig&) {}},
      {"confirm below the range", Json{{"detectionConfirmMs", 100u}}, [](DesktopConfig& c) { c.detection_confirm_ms = 500; }},
      {"confirm above the range", Json{{"detectionConfirmMs", 100000u}},
       [](DesktopConfig& c) { c.detection_confirm_ms = 30000; }},
      {"confirm of wrong kinds", Json{{"detectionConfirmMs", -1}}, [](DesktopConfig&) {}},
      {"confirm as a float", Json{{"detectionConfirmMs", 2.5}}, [](DesktopConfig&) {}},
      {"confirm as text", Json{{"detectionConfirmMs", "900"}}, [](DesktopConfig&) {}},
      {"excluded apps", Json{{"excludedApps", Json::array({" Zoom ", "", 3, "Zoom", nullptr})}},
       [](DesktopConfig& c) { c.excluded_apps = {"Zoom", "Zoom"}; }},
      {"microphone", Json{{"preferredMicDevice", "  USB Mic "}}, [](DesktopConfig& c) { c.preferred_mic_device = "USB Mic"; }},
      {"unknown hotkey", Json{{"hotkey", "caps"}}, [](DesktopConfig&) {}},
      {"hotkey", Json{{"hotkey", "mouse_side_button"}}, [](DesktopConfig& c) { c.hotkey = app_core::HotkeyKind::MouseSideButton; }},
      {"tap mode", Json{{"dictationTapMode", "hold_only"}},
       [](DesktopConfig& c) { c.dictation_tap_mode = app_core::DictationTapMode::HoldOnly; }},
      {"language and style trimmed, empty kept", Json{{"dictationLanguage", " de "}, {"dictationStyle", "  "}},
       [](DesktopConfig& c) {
         // Both values are trimmed, but a blank one is stored as an empty string, not skipped: "
         // de " becomes "de" and two spaces become "". A blank `serverUrl` further down behaves
         // differently and leaves the address as it was.
         c.dictation_language = "de";
         c.dictation_style = "";
       }},
      {"ultimate", Json{{"meetingMode", " Ultimate "}}, [](DesktopConfig& c) { c.meeting_mode = "ultimate"; }},
      {"other meeting mode", Json{{"meetingMode", "pro"}}, [](DesktopConfig& c) { c.meeting_mode = "flagship"; }},
      {"flags", Json{{"stereoDualBusMeetings", false}, {"autoInjectText", false}, {"saveDictationsToVault", true},
                     {"pauseMediaDuringDictation", true}, {"minimizeToTrayOnClose", false},
                     {"showFloatingRecordingBar", false}},
       [](DesktopConfig& c) {
         // Flags are taken only from real JSON booleans. The case after this one sends the text
         // "false" for `minimizeToTrayOnClose` and expects no change.
         c.stereo_dual_bus_meetings = false;
         c.auto_inject_text = false;
         c.save_dictations_to_vault = true;
         c.pause_media_during_dictation = true;
         c.minimize_to_tray_on_close = false;
         c.show_floating_recording_bar = false;
       }},
      {"flag as text", Json{{"minimizeToTrayOnClose", "false"}}, [](DesktopConfig&) {}},
      {"server trimmed, slash kept", Json{{"serverUrl", "  https://acme.example/  "}},
       [](DesktopConfig& c) { c.server_url = "https://acme.example/"; }},
      {"server without scheme", Json{{"serverUrl", "acme.example:8443"}},
       [](DesktopConfig& c) { c.server_url = "acme.example:8443"; }},
      {"blank server", Json{{"serverUrl", "   "}}, [](DesktopConfig&) {}},
      {"keys the patch never touches",
       Json{{"sessionToken", "t"}, {"apiKey", "tvr_x"}, {"userEmail", "e"}, {"activeOrgId", "o"},
            {"autoRecordDetectedCalls", false}},
       [](DesktopConfig&) {}},
  };
  for (const auto& c : cases) {
    // `want` starts from the defaults for every case, so no case depends on the ones before it.
    DesktopConfig want;
    c.expect(want);
    const auto r = apply_config_patch(DesktopConfig{}, c.patch);
    // An ignored or clamped value is not an error: `error` stays empty even for the cases that
    // change nothing, and the config is still returned for use.
    EXPECT_FALSE(r.error) << c.name;
    EXPECT_TRUE(r.config == want) << c.name << ": " << c.patch;
  }

  // Any present value other than a usable name clears the microphone.
  DesktopConfig with_mic;
  // The config needs a microphone beforehand, so that the loop below has something to clear.
  with_mic.preferred_mic_device = "USB Mic";
  for (const Json& v : {Json(nullptr), Json("   "), Json(""), Json(7)})
    EXPECT_FALSE(apply_config_patch(with_mic, Json{{"preferredMicDevice", v}}).config.preferred_mic_device) << v;
  // A missing key differs from a null one: an empty object keeps "USB Mic", while null, blank text
  // or a number under the key clears it.
  EXPECT_EQ(apply_config_patch(with_mic, Json::object()).config.preferred_mic_device, "USB Mic");
}

// An error for the body as a whole hands back the config that was passed in. An empty array is
// refused although it holds nothing, whereas an empty object is a valid patch that changes
// nothing.
TEST(ConfigPatch, RefusesTheWholePatchForABodyThatIsNotAnObject) {
  for (const Json& patch : {Json::array(), Json("x"), Json(nullptr)}) {
    const auto r = apply_config_patch(DesktopConfig{}, patch);
    EXPECT_EQ(r.error, "Expected JSON object") << patch;
    EXPECT_TRUE(r.config == DesktopConfig{}) << patch;
  }
}

TEST(ConfigPatch, AServerAddressItCannotUseIsRefusedAloneAndTheSchemeIsCaseBlind) {
  struct Case {
    std::string url;
    std::optional<std::string> stored;  // none: refused, the address stays
  };
  // The refused addresses cover another scheme, a query, a space, a missing host, and host names
  // with an underscore, a leading hyphen or an empty label. A bare host, a port, a path, IPv4,
  // bracketed IPv6 and a trailing dot must all keep working.
  const Case cases[] = {
      {"HTTP://acme.example", "http://acme.example"},
      {"  HttpS://Acme.example/base/ ", "https://Acme.example/base/"},
      {"ftp://acme.example", std::nullopt},
      {"https://acme.example/?x=1", std::nullopt},
      {"https://acme example", std::nullopt},
      {"https://", std::nullopt},
      // A host that is not a host name, and what a mistyped scheme leaves, are typos: no server is meant.
      {"htps//cloud.example", std::nullopt},
      {"https://htps//cloud.example", std::nullopt},
      {"https://cloud_example.com", std::nullopt},
      {"https://-cloud.example", std::nullopt},
      {"https://cloud..example", std::nullopt},
      {"cloud.example", "cloud.example"},
      {"http://localhost:8080/base", "http://localhost:8080/base"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"https://cloud.example.", "https://cloud.example."},
  };
  for (const auto& c : cases) {
    // The hotkey travels with every address, so each case also shows that a refused address does
    // not stop the rest of the patch from being applied.
    const auto r = apply_config_patch(DesktopConfig{}, Json{{"hotkey", "chord_space"}, {"serverUrl", c.url}});
    EXPECT_FALSE(r.error) << c.url;
    EXPECT_EQ(r.config.hotkey, app_core::HotkeyKind::ChordSpace) << c.url;
    if (c.stored) {
      EXPECT_EQ(r.config.server_url, *c.stored) << c.url;
      EXPECT_FALSE(r.refused_member) << c.url;
    } else {
      EXPECT_EQ(r.config.server_url, DesktopConfig{}.server_url) << c.url;
      // This has to be an ASSERT, since the next lines dereference the optional; a failure ends
      // the test and the remaining addresses are not tried.
      ASSERT_TRUE(r.refused_member) << c.url;
      EXPECT_EQ(r.refused_member->first, "serverUrl");
      EXPECT_EQ(r.refused_member->second, "Server URL must be an http or https address, such as https://cloud.tovren.app");
    }
  }
}

// One patch has to reach several places: the config in memory, the saved file, the gesture state,
// the banner flags and the window. Each is checked separately, because a correct config alone does
// not show that the running parts were told.
TEST_F(AccountRoutes, ConfigPatchStoresSavesAndAppliesItsSideEffects) {
  {
    // The flags start as true so that clearing them can be seen. The braces release the lock
    // before the post, because the route needs the runtime state to clear them and would wait on a
    // lock held here.
    auto rs = state->runtime_state.lock();
    rs->recording_banner_dismissed = true;
    rs->upload_banner_dismissed = true;
  }
  // The 2000 may be a plain int, unlike the counts in the ConfigPatch cases: the body is sent as
  // text and parsed again, which makes it unsigned. It lies inside the clamping range and is
  // stored unchanged.
  const LocalReply r = post("/local-api/config", Json{{"dictationTapMode", "hold_and_double_tap"},
                                                      {"minimizeToTrayOnClose", false},
                                                      {"showFloatingRecordingBar", true},
                                                      {"detectionConfirmMs", 2000}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  for (const auto& cfg : {config(), saved_config()}) {
    EXPECT_EQ(cfg.dictation_tap_mode, app_core::DictationTapMode::HoldAndDoubleTap);
    EXPECT_FALSE(cfg.minimize_to_tray_on_close);
    EXPECT_EQ(cfg.detection_confirm_ms, 2000u);
    // The server address is not in the patch, so it must come through both the update and the save
    // untouched.
    EXPECT_EQ(cfg.server_url, cloud.base_url());
  }
  // The gesture state holds its own copy of the tap mode, so a changed config has no effect on key
  // handling until this copy is updated as well.
  EXPECT_EQ(state->gesture->lock()->tap_mode, app_core::DictationTapMode::HoldAndDoubleTap);
  {
    auto rs = state->runtime_state.lock();
    EXPECT_FALSE(rs->recording_banner_dismissed);
    EXPECT_FALSE(rs->upload_banner_dismissed);
  }
  const auto cmds = posted();
  // Other window commands may be posted too, so the test looks for one `SetMinimizeToTray` with a
  // false flag and does not rely on its position. `get_if` gives null for the other command types.
  EXPECT_TRUE(std::any_of(cmds.begin(), cmds.end(), [](const app_core::WindowCommand& c) {
    auto* m = std::get_if<app_core::SetMinimizeToTray>(&c);
    return m && !m->flag;
  }));

  // false leaves the banner flags alone.
  state->runtime_state.lock()->recording_banner_dismissed = true;
  post("/local-api/config", Json{{"showFloatingRecordingBar", false}});
  EXPECT_TRUE(state->runtime_state.lock()->recording_banner_dismissed);
}

// Every refusal must leave both the config in memory and the file as they were. Unlike an unusable
// server address, none of these bodies may be applied in part.
TEST_F(AccountRoutes, ConfigPatchRefusalsChangeNothing) {
  const DesktopConfig before = config();
  struct Case {
    const char* name;
    LocalCall call;
    int status;
    std::optional<std::string> body;  // exact, where the route (not the server) answers
  };
  // The first case breaks two rules at once and expects 415, not 403, which fixes the order: the
  // content type is checked before the token. A wrong token with a proper JSON body gives 403 with
  // an empty body.
  const Case cases[] = {
      {"not JSON, wrong token", {.target = "/local-api/config", .raw = "{}", .content_type = "text/plain", .token = false},
       415, std::nullopt},
      {"wrong token", {.target = "/local-api/config", .body = Json{{"hotkey", "chord_space"}}, .token = false}, 403, ""},
      {"not an object", {.target = "/local-api/config", .body = Json::array()}, 400, R"({"error":"Expected JSON object"})"},
      {"broken JSON", {.target = "/local-api/config", .raw = "{\"hotkey\":"}, 400, std::nullopt},
  };
  for (const auto& c : cases) {
    const LocalReply r = call(c.call);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.body) {
      EXPECT_EQ(r.body, *c.body) << c.name;
    }
    EXPECT_TRUE(config() == before) << c.name;
    // The file is checked by its hotkey because that is the setting the wrong-token case tries to
    // change; the default still being there shows that nothing was written.
    EXPECT_EQ(saved_config().hotkey, app_core::HotkeyKind::FnOrRightAlt) << c.name;
  }
}

// A 400 here does not mean that nothing happened: the hotkey is stored and saved, and only the
// address is left out. `refused` names the member, so a caller can tell this from a body refused
// as a whole, whose reply has only `error`.
TEST_F(AccountRoutes, ConfigPatchWithAnUnusableServerKeepsTheRestAndNamesTheRefusedMember) {
  const std::string server = config().server_url;
  const LocalReply r = post("/local-api/config", Json{{"hotkey", "chord_space"}, {"serverUrl", "https://a b"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body),
            Json({{"error", "Server URL must be an http or https address, such as https://cloud.tovren.app"},
                  {"refused", "serverUrl"}}));
  for (const auto& cfg : {config(), saved_config()}) {
    EXPECT_EQ(cfg.hotkey, app_core::HotkeyKind::ChordSpace);
    EXPECT_EQ(cfg.server_url, server);
  }
}

// The switch stores the organisation first and reloads afterwards, so its answer is 200 even when
// the reload fails or no one is signed in. The steps build on each other: a good reload, a failed
// one with its retry, a switch while signed out, and a call without the token.
TEST_F(AccountRoutes, WorkspaceSwitchStoresTheOrganisationAndReloadsWithIt) {
  sign_in();
  const LocalReply r = post("/local-api/workspace/switch", Json{{"orgId", "  org_2 "}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(config().active_org_id, "org_2");
  EXPECT_EQ(saved_config().active_org_id, "org_2");
  // The request is looked up without waiting, so the route must have finished its reload before it
  // answers. The header carries the trimmed "org_2", not the text as it was sent.
  auto boots = cloud.requests_to("GET", "/api/mobile/bootstrap");
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_EQ(boots[0].header("X-Tovren-Org-Id"), "org_2");
  EXPECT_EQ(state->runtime_state.lock()->workspace.orgs.size(), 1u);

  // A blank organisation clears it; the reload skips organisations. A failed reload shows none of the
  // previous workspace's meetings or terms under the new one, keeps the organisations to switch back with,
  // and says why it failed.
  state->runtime_state.with([](app_core::RuntimeState& rs) {
    // Cached entries are put in by hand so that the checks after the failed reload can see them
    // removed.
    rs.workspace.transcripts = {Json{{"id", "tr_org_2"}, {"orgId", "org_2"}}};
    rs.workspace.glossary = {Json{{"id", "gl_1"}, {"term", "Kubernetes"}}};
  });
  // The fault must hit only the next load: nothing clears it later, yet the retry further down has
  // to succeed.
  cloud.inject("GET", "/api/mobile/bootstrap", {.status = 500, .body = R"({"error":"down"})"});
  EXPECT_EQ(post("/local-api/workspace/switch", Json{{"orgId", "   "}}).status, 200);
  EXPECT_FALSE(config().active_org_id);
  boots = cloud.requests_to("GET", "/api/mobile/bootstrap");
  ASSERT_EQ(boots.size(), 2u);
  // Having no organisation is sent as a header of its own, in place of the organisation header;
  // leaving both out would not pass.
  EXPECT_EQ(boots[1].header("X-Tovren-Skip-Org"), "1");
  EXPECT_FALSE(boots[1].header("X-Tovren-Org-Id"));
  {
    auto rs = state->runtime_state.lock();
    EXPECT_EQ(rs->workspace.orgs.size(), 1u);
    EXPECT_TRUE(rs->workspace.transcripts.empty());
    EXPECT_TRUE(rs->workspace.glossary.empty());
    ASSERT_TRUE(rs->workspace_load_failure);
    EXPECT_NE(rs->workspace_load_failure->error.find("down"), std::string::npos) << rs->workspace_load_failure->error;
  }
  // Tried again by itself: the next load that succeeds ends the failure.
  ASSERT_TRUE(eventually([&] { return cloud.requests_to("GET", "/api/mobile/bootstrap").size() >= 3; }, std::chrono::seconds(10)));
  // Waited for separately from the request count, since the cloud can have counted the third
  // request before its reply has been handled and the failure cleared.
  ASSERT_TRUE(eventually([&] { return !state->runtime_state.lock()->workspace_load_failure; }, std::chrono::seconds(5)));
  // Taken after the recovery as the baseline: the signed-out switch below must not add a load to
  // it.
  const std::size_t loads = cloud.requests_to("GET", "/api/mobile/bootstrap").size();

  // Signed out the switch still stores the organisation and answers ok.
  state->config.lock()->session_token.reset();
  EXPECT_EQ(post("/local-api/workspace/switch", Json{{"orgId", "org_3"}}).status, 200);
  EXPECT_EQ(config().active_org_id, "org_3");
  EXPECT_EQ(cloud.requests_to("GET", "/api/mobile/bootstrap").size(), loads);
  // The last argument sends the call without its token. The organisation must still be "org_3"
  // afterwards, so the refusal comes before anything is stored.
  EXPECT_EQ(post("/local-api/workspace/switch", Json{{"orgId", "org_4"}}, false).status, 403);
  EXPECT_EQ(config().active_org_id, "org_3");
}

// Unlike a switch, a refresh reports a failed load to the caller and keeps the workspace already
// shown. A cloud refusal becomes 502 with the cloud's own message, here from a 500, and an
// unreachable server gives 502 with a fixed text. Signed out, it answers ok and sends nothing.
TEST_F(AccountRoutes, WorkspaceRefresh) {
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<Fault> fault;
    bool dead_server;
    int status;
    std::string body;
    bool replaced;
  };
  const Case cases[] = {
      {"signed out: nothing sent", false, std::nullopt, false, 200, R"({"ok":true})", false},
      {"reloaded", true, std::nullopt, false, 200, R"({"ok":true})", true},
      {"cloud refusal", true, Fault{.status = 500, .body = R"({"error":"Workspace unavailable"})"}, false, 502,
       R"({"error":"Workspace unavailable"})", false},
      {"unreachable", true, std::nullopt, true, 502, R"({"error":"Failed reaching Tovren Cloud"})", false},
  };
  for (const auto& c : cases) {
    // Requests and faults left by an earlier case would spoil this one, in particular the check
    // that nothing at all was sent while signed out.
    cloud.clear_requests();
    cloud.clear_faults();
    if (c.fault) cloud.inject("GET", "/api/mobile/bootstrap", *c.fault);
    {
      auto cfg = state->config.lock();
      // The optional is spelled out because a string and `nullopt` have no common type for the
      // conditional.
      cfg->session_token = c.signed_in ? std::optional<std::string>(FakeCloud::kDefaultToken) : std::nullopt;
      cfg->server_url = c.dead_server ? std::string(kDeadServer) : cloud.base_url();
    }
    // The seeded entry shows whether the workspace was replaced: a successful load brings an empty
    // glossary from the fake cloud, so an empty list means replaced and a remaining "cached" means
    // kept.
    state->runtime_state.lock()->workspace.glossary = {Json{{"id", "cached"}}};
    const LocalReply r = post("/local-api/workspace/refresh");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(state->runtime_state.lock()->workspace.glossary.empty(), c.replaced) << c.name;
    if (!c.signed_in) {
      EXPECT_TRUE(cloud.requests().empty()) << c.name;
    }
  }
}

// Both microphone actions open the Microphone page, and the accessibility and system audio actions
// all open Sound. Names are matched exactly, so "Request_Mic" and an empty action open nothing,
// yet they still answer 200 with ok.
TEST_F(AccountRoutes, PermissionActionsOpenTheSettingsPages) {
  using platform::SettingsPage;
  struct Case {
    std::string action;
    std::vector<SettingsPage> opened;
  };
  const Case cases[] = {
      {"request_mic", {SettingsPage::Microphone}},
      {"open_mic_settings", {SettingsPage::Microphone}},
      {"prompt_accessibility", {SettingsPage::Sound}},
      {"open_accessibility_settings", {SettingsPage::Sound}},
      {"reset_accessibility", {SettingsPage::Sound}},
      {"open_system_audio_settings", {SettingsPage::Sound}},
      {"Request_Mic", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // The fake keeps adding to one list of opened pages, so the count before the call marks where
    // this case's pages begin. Comparing the whole tail also catches a page opened twice.
    const auto before = fake->desktop->settings_pages().size();
    const LocalReply r = post("/local-api/permissions/action", Json{{"action", c.action}});
    EXPECT_EQ(r.status, 200) << c.action;
    EXPECT_EQ(r.body, R"({"ok":true})") << c.action;
    const auto pages = fake->desktop->settings_pages();
    EXPECT_EQ(std::vector<SettingsPage>(pages.begin() + static_cast<std::ptrdiff_t>(before), pages.end()), c.opened)
        << c.action;
  }
  // The reset has a route of its own under two prefixes; both must open exactly one page and both
  // must ask for the token.
  for (const char* path : {"/local-api/permissions/reset-accessibility", "/local/permissions/reset-accessibility"}) {
    const auto before = fake->desktop->settings_pages().size();
    EXPECT_EQ(post(path).status, 200) << path;
    EXPECT_EQ(fake->desktop->settings_pages().size(), before + 1) << path;
    EXPECT_EQ(fake->desktop->settings_pages().back(), SettingsPage::Sound) << path;
    EXPECT_EQ(post(path, std::nullopt, false).status, 403) << path;
  }
  EXPECT_EQ(post("/local-api/permissions/action", Json{{"action", "request_mic"}}, false).status, 403);
}

TEST_F(AccountRoutes, MeterTestRunsForSixSecondsOrReportsTheCaptureFailure) {
  // Taken before the call so that the deadline can be bracketed: it was set at some moment between
  // this reading and the later one, so it lies between each of them plus `kMeterTestDuration`.
  const auto before = std::chrono::steady_clock::now();
  const LocalReply ok = post("/local-api/permissions/action", Json{{"action", "test_audio_meters"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  EXPECT_TRUE(state->capture_active.load());
  {
    auto rs = state->runtime_state.lock();
    ASSERT_TRUE(rs->meter_test_until);
    EXPECT_GE(*rs->meter_test_until, before + local_api::kMeterTestDuration);
    EXPECT_LE(*rs->meter_test_until, std::chrono::steady_clock::now() + local_api::kMeterTestDuration);
  }
  // The running test is ended by hand, without waiting for its deadline. All three parts must be
  // reset, or the failure checks below would see the flag and deadline left by the first run.
  state->audio_engine->stop_meter_test();
  state->runtime_state.lock()->meter_test_until.reset();
  state->capture_active = false;

  // A microphone that cannot start: 400 with the engine's text, no deadline, the flag off again.
  platform::FakeAudioDevice broken;
  broken.id = "broken";
  broken.name = "Broken Mic";
  broken.fail_start = true;
  // The broken device has to be the default as well as the only input, so that the meter test
  // picks it and fails on start.
  fake->audio->set_inputs({broken});
  fake->audio->set_default_input("broken");
  const LocalReply failed = post("/local-api/permissions/action", Json{{"action", "test_audio_meters"}});
  EXPECT_EQ(failed.status, 400);
  const Json err = failed.json();
  ASSERT_TRUE(err.is_object());
  ASSERT_TRUE(err["error"].is_string());
  EXPECT_FALSE(err["error"].get<std::string>().empty());
  // The reply has to carry the actual cause, so a bare "Request failed" is not accepted even
  // though it is not empty.
  EXPECT_NE(err["error"], "Request failed");
  // A flag left on after a failed start would claim a capture that is not running, so the route
  // has to undo it before it answers.
  EXPECT_FALSE(state->capture_active.load());
  EXPECT_FALSE(state->runtime_state.lock()->meter_test_until);
}

}  // namespace
}  // namespace tovren::test
