/*
 * Exercises the desktop configuration from text to disk and back: parsing, saving, credential
 * protection and the accessors that derive values from it. Most file tests take a fresh temporary
 * folder, write config.json through save_config or directly, then compare a reload or the raw
 * text. Credentials pass through one shared fake protector whose failure flags stand in for a key
 * that is unavailable. Because that protector is shared, the order in which a test obtains it and
 * sets its flags matters.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app_core/config.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/fake/credentials_fake.h"
#include "support/temp_dir.h"

namespace tovren::app_core {
namespace {

// Each call clears both failure flags on the one static object, so no failure leaks from one test
// into the next. It also means a test that has set a flag must go on using its own reference:
// another call would switch the failure off again.
platform::FakeCredentialProtector& fake() {
  static platform::FakeCredentialProtector p;
  p.fail_protect = false;
  p.fail_unprotect = false;
  return p;
}

TEST(ConfigLoad, MissingFileGivesDefaultsWithoutWriting) {
  test::TempDir tmp;
  EXPECT_EQ(load_config(tmp.path(), fake()), desktop_config_default());
  EXPECT_FALSE(std::filesystem::exists(tmp / "config.json"));
  const DesktopConfig d = desktop_config_default();
  EXPECT_EQ(d.server_url, "https://cloud.tovren.app");
  EXPECT_EQ(d.detection_confirm_ms, 1500u);
  EXPECT_EQ(d.meeting_mode, "flagship");
}

// Rejection is all or nothing: one bad member yields nullopt, and load_config then returns pure
// defaults instead of keeping the good members.
TEST(ConfigLoad, WholeFileIsRejectedOnAnyBadMember) {
  const char* bad[] = {
      R"({"detectionConfirmMs": -1})",
      R"({"detectionConfirmMs": 1.5})",
      R"({"detectionConfirmMs": 100000000000000000000000})",
      R"({"hotkey": "caps_lock"})",
      R"({"callDetectionMode": 2})",
      R"({"serverUrl": null})",
      R"({"autoInjectText": "yes"})",
      R"({"excludedApps": ["Zoom", 3]})",
      R"({"excludedApps": "Zoom"})",
      R"({"userEmail": 5})",
      R"({"dictationLanguage": "en", "dictationLanguage": "de"})",
      R"(["not", "an", "object"])",
      R"({"dictationLanguage": "en")",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // Skipping the first character drops the opening brace, so a good member goes in front of the
    // bad one: {"hotkey": "caps_lock"} becomes {"dictationStyle": "code", "hotkey": "caps_lock"}.
    const std::string with_good = std::string(R"({"dictationStyle": "code", )") + (text + 1);
    EXPECT_EQ(parse_config_text(text, fake()), std::nullopt);
    // The array case has no opening brace to replace, so it is only tried alone.
    if (text[0] == '{') {
      EXPECT_EQ(parse_config_text(with_good, fake()), std::nullopt);
    }
  }
  test::TempDir tmp;
  atomic_write_file(tmp / "config.json", "config", R"({"dictationStyle": "code", "hotkey": "nope"})");
  EXPECT_EQ(load_config(tmp.path(), fake()), desktop_config_default());
  // The byte 0xff never occurs in valid UTF-8, so this file fails on its encoding although its
  // JSON structure is complete.
  atomic_write_file(tmp / "config.json", "config", "{\"userName\": \"\xff\"}");
  EXPECT_EQ(load_config(tmp.path(), fake()), desktop_config_default());
}

TEST(ConfigLoad, AcceptedFormsAndClamp) {
  struct Case {
    const char* text;
    std::uint64_t confirm_ms;
  };
  // Whole numbers outside 500 to 30000 are pulled to the nearer limit, 100 to 500 and 60000 to
  // 30000, and the limits themselves stay as they are. Negative, fractional or oversized numbers
  // are rejected in the test above, not clamped.
  for (const Case c : {Case{"{}", 1500}, Case{R"({"detectionConfirmMs": 100})", 500},
                       Case{R"({"detectionConfirmMs": 60000})", 30000}, Case{R"({"detectionConfirmMs": 500})", 500},
                       Case{R"({"detectionConfirmMs": 30000})", 30000}}) {
    SCOPED_TRACE(c.text);
    const auto cfg = parse_config_text(c.text, fake());
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->detection_confirm_ms, c.confirm_ms);
  }
  // An unknown key is ignored whatever its value, and null is accepted for a member that may be
  // unset, unlike serverUrl.
  const auto cfg = parse_config_text(
      R"({"activeOrgId": null, "unknownKey": {"x": [1]}, "hotkey": "chord_space",
          "callDetectionMode": "ask_popup", "dictationTapMode": "hold_only", "excludedApps": ["A", "B"]})",
      fake());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->active_org_id, std::nullopt);
  EXPECT_EQ(cfg->hotkey, HotkeyKind::ChordSpace);
  EXPECT_EQ(cfg->call_detection_mode, CallDetectionMode::AskPopup);
  EXPECT_EQ(cfg->dictation_tap_mode, DictationTapMode::HoldOnly);
  EXPECT_EQ(cfg->excluded_apps, (std::vector<std::string>{"A", "B"}));
}

TEST(ConfigSave, WritesEveryKeyInOrderAndRoundTrips) {
  test::TempDir tmp;
  // Neither folder level exists yet, so the save has to create both.
  const auto dir = tmp / "nested" / "data";
  DesktopConfig cfg;
  cfg.session_token = "session-123";
  cfg.api_key = "tvr_key";
  cfg.excluded_apps = {"Zoom"};
  save_config(cfg, dir, fake());
  const std::string text = read_file(dir / "config.json");
  const OrderedJson j = OrderedJson::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "serverUrl", "sessionToken", "apiKey", "userEmail", "userName", "activeOrgId", "hotkey",
                      "dictationTapMode", "dictationLanguage", "dictationStyle", "saveDictationsToVault",
                      "callDetectionEnabled", "callDetectionMode", "autoRecordDetectedCalls", "detectionConfirmMs",
                      "excludedApps", "preferredMicDevice", "meetingMode", "stereoDualBusMeetings",
                      "showFloatingRecordingBar", "autoInjectText", "pauseMediaDuringDictation",
                      "minimizeToTrayOnClose"}));
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_NE(text.back(), '\n');
  // An unset value is written as null, not left out, which keeps the key list the same for every
  // configuration.
  EXPECT_TRUE(j["userEmail"].is_null());
  EXPECT_EQ(text.find("session-123"), std::string::npos);  // never in the clear
  EXPECT_EQ(text.find("tvr_key"), std::string::npos);
  EXPECT_EQ(load_config(dir, fake()), cfg);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: the folder and the file are
  // open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single entry means the save left no temporary file beside config.json.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

TEST(ConfigCredentials, PlainOldValuesAndBlobsThatDoNotUnprotect) {
  test::TempDir tmp;
  // A plain credential from an older file is used, and saved protected next time.
  atomic_write_file(tmp / "config.json", "config", R"({"apiKey": "tvr_plain_old", "sessionToken": "abcd"})");
  DesktopConfig cfg = load_config(tmp.path(), fake());
  EXPECT_EQ(cfg.api_key, "tvr_plain_old");
  EXPECT_EQ(cfg.session_token, "abcd");  // valid Base64, but not our form: plain
  // This save also puts the protected form on disk, which the failing load below depends on.
  save_config(cfg, tmp.path(), fake());
  EXPECT_EQ(read_file(tmp / "config.json").find("tvr_plain_old"), std::string::npos);

  // Our protected form that does not unprotect yet counts as no credential, never as the blob itself.
  auto& broken = fake();
  broken.fail_unprotect = true;
  const DesktopConfig lost = load_config(tmp.path(), broken);
  EXPECT_EQ(lost.api_key, std::nullopt);
  EXPECT_EQ(lost.session_token, std::nullopt);
  EXPECT_FALSE(config_has_auth(lost));
  // Together with the check above, this separates being signed out from having a stored sign-in
  // that cannot be opened yet.
  EXPECT_TRUE(config_has_unread_credentials(lost));
  EXPECT_EQ(lost.dictation_language, cfg.dictation_language);
}

TEST(ConfigCredentials, UnreadableStoredValueSurvivesSavesUntilSignInOrOut) {
  test::TempDir tmp;
  DesktopConfig cfg;
  cfg.session_token = "sess_1";
  cfg.api_key = "tvr_key";
  save_config(cfg, tmp.path(), fake());
  // Reads the raw members from disk on each call, without load_config, so the comparisons see the
  // stored form and not the opened credential.
  auto stored = [&] {
    const Json j = Json::parse(read_file(tmp / "config.json"));
    return std::pair{j["sessionToken"], j["apiKey"]};
  };
  const auto original = stored();

  auto& locked = fake();
  locked.fail_unprotect = true;
  DesktopConfig later = load_config(tmp.path(), locked);
  ASSERT_FALSE(config_has_auth(later));
  later.dictation_language = "de";
  save_config(later, tmp.path(), locked);
  // The second save shows that the first did not use up the values waiting in the configuration.
  save_config(later, tmp.path(), locked);
  EXPECT_EQ(stored(), original);  // written back exactly as it was, save after save
  // A separate protector is needed here, since calling fake() would clear the failure flag that
  // locked still relies on.
  platform::FakeCredentialProtector reader;
  EXPECT_EQ(load_config(tmp.path(), reader).dictation_language, "de");

  // Its key turns up: the same values open.
  EXPECT_FALSE(config_open_unread_credentials(later, locked));
  locked.fail_unprotect = false;
  EXPECT_TRUE(config_open_unread_credentials(later, locked));
  EXPECT_EQ(later.session_token, "sess_1");
  EXPECT_EQ(later.api_key, "tvr_key");
  EXPECT_FALSE(config_has_unread_credentials(later));

  // Signing out (or in) replaces what was waiting.
  locked.fail_unprotect = true;
  // The values opened above were never saved, so the file still holds the original blobs and this
  // load finds them unread again.
  DesktopConfig out = load_config(tmp.path(), locked);
  // Without this step the save would write the unread values back, as it did earlier in this test.
  config_forget_unread_credentials(out);
  save_config(out, tmp.path(), locked);
  EXPECT_EQ(stored(), std::pair(Json(), Json()));
}

TEST(ConfigCredentials, SaveThatCannotProtectStillSavesTheSettings) {
  test::TempDir tmp;
  DesktopConfig cfg;
  cfg.api_key = "tvr_secret";
  cfg.dictation_style = "formal";
  auto& broken = fake();
  broken.fail_protect = true;
  EXPECT_NO_THROW(save_config(cfg, tmp.path(), broken));
  const std::string text = read_file(tmp / "config.json");
  EXPECT_EQ(text.find("tvr_secret"), std::string::npos);  // never in the clear
  const Json j = Json::parse(text);
  // A new credential that cannot be protected is stored as null, so it is lost from the file while
  // the other settings are kept.
  EXPECT_TRUE(j["apiKey"].is_null());
  EXPECT_EQ(j["dictationStyle"], "formal");
}

TEST(ConfigSave, UncreatableFolderGivesContext) {
  test::TempDir tmp;
  // A regular file where a parent folder is needed makes creation fail whatever the user's
  // permissions.
  atomic_write_file(tmp / "file", "f", "x");
  try {
    save_config(DesktopConfig{}, tmp / "file" / "sub", fake());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(outer_message(e), "Failed creating config dir " + (tmp / "file" / "sub").string());
  }
}

TEST(ConfigAccessors, ApiBaseUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"  https://cloud.example.com///  ", "https://cloud.example.com"},
      {"cloud.example.com", "https://cloud.example.com"},
      {"HTTP://cloud.example.com", "https://HTTP://cloud.example.com"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"/", "https://cloud.tovren.app"},
      {"   ", "https://cloud.tovren.app"},
  };
  // Blanks and trailing slashes are removed first. If nothing remains, as with "/", the default
  // server is used.
  for (const auto& [in, want] : cases) {
    DesktopConfig c;
    c.server_url = in;
    EXPECT_EQ(config_api_base_url(c), want) << in;
  }
}

TEST(ConfigAccessors, AuthTokenMeetingModeAndExcludedApps) {
  DesktopConfig c;
  // A blank API key counts as absent, so the trimmed session token is used; once both are present
  // the API key wins.
  c.api_key = "   ";
  c.session_token = "  word  ";
  EXPECT_EQ(config_auth_token(c), "word");
  c.api_key = " tvr_k ";
  EXPECT_EQ(config_auth_token(c), "tvr_k");
  c.api_key = "";
  c.session_token = " \t";
  EXPECT_FALSE(config_has_auth(c));

  for (const auto& [mode, want] : {std::pair{" Ultimate ", "ultimate"}, {"pro", "flagship"}, {"", "flagship"}}) {
    c.meeting_mode = mode;
    EXPECT_EQ(config_meeting_mode(c), want) << mode;
  }

  // The blank entry must match nothing. Compared as empty text it would be found in every name,
  // and "Teams" would be excluded too.
  c.excluded_apps = {"  ", "Zoom"};
  // Case and outer blanks are ignored, and either side may be the longer: "zoom.us" extends the
  // entry "Zoom", while "Zo" is only its beginning.
  const std::pair<const char*, bool> apps[] = {
      {"zoom.us", true}, {"  ZOOM  ", true}, {"Zo", true}, {"Teams", false}, {"", false}, {"   ", false}};
  for (const auto& [name, want] : apps) EXPECT_EQ(config_excludes_app(c, name), want) << name;
}

TEST(ConfigSnapshot, HasNoCredentials) {
  DesktopConfig c;
  c.api_key = "tvr_x";
  c.session_token = "s";
  const Json j = config_snapshot_json(c);
  // The saved file has 23 keys; leaving out the two credentials gives 21.
  EXPECT_EQ(j.size(), 21u);
  EXPECT_FALSE(j.contains("apiKey"));
  EXPECT_FALSE(j.contains("sessionToken"));
  EXPECT_TRUE(j["preferredMicDevice"].is_null());
  EXPECT_EQ(j["hotkey"], "fn_or_right_alt");

  // Its text form, written without the document, is the document's compact form.
  DesktopConfig full = c;
  full.user_email = "a@b.c";
  full.preferred_mic_device = "Desk \"Mic\"";
  full.excluded_apps = {"Zoom", "Gr\xc3\xbc\xc3\x9f"};
  full.detection_confirm_ms = 2500;
  // The first configuration covers nulls and an empty or default list, the second set values,
  // quotes that need escaping and non-ASCII letters, where hand-written JSON could differ from the
  // library's.
  for (const DesktopConfig& config : {c, full}) {
    std::string text;
    append_config_snapshot(text, config);
    EXPECT_EQ(text, dump_compact(config_snapshot_json(config)));
  }
}

}  // namespace
}  // namespace tovren::app_core
