// The credential key with Debian's keyring daemon on a bus of each test's own: where it lives, and that a
// locked keyring is waited for, never replaced.
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "api_client/sign_in.h"
#include "api_client/workspace.h"
#include "app_core/config.h"
#include "base/atomic_file.h"
#include "base/json.h"
#include "platform/fake/fake_platform.h"
#include "platform/linux/credentials_linux.h"
#include "program/local_router.h"
#include "program/shared_state.h"
#include "support/runtime_end.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tovren::platform {
namespace {

using namespace std::chrono_literals;

class RealKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tools =
        "(command -v gnome-keyring-daemon && command -v dbus-daemon && command -v dbus-send && command -v secret-tool)"
        " >/dev/null";
    if (std::system(tools) != 0) GTEST_SKIP() << "needs gnome-keyring-daemon, dbus-daemon, dbus-send and secret-tool";
    // No prompt window can open (the bus starts the prompter with this environment): an unlock prompt is
    // answered by the test, as a user at the prompt would.
    ::unsetenv("DISPLAY");
    for (const char* d : {"data", "run"}) std::filesystem::create_directories(tmp / d);
    std::filesystem::permissions(tmp / "run", std::filesystem::perms::owner_all);
    ASSERT_EQ(sh("dbus-daemon --session --fork --print-address=1 --print-pid=3 >bus.address 3>bus.pid"), 0);
    std::string address = read_file(tmp / "bus.address");
    while (!address.empty() && address.back() == '\n') address.pop_back();
    // libsecret and GDBus connect on first use, so the address is set before anything asks them.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (tmp / "run").c_str(), 1);
    start_keyring();
  }
  void TearDown() override {
    // The daemon ends with its bus as well.
    sh("[ -f keyring.pid ] && kill $(cat keyring.pid) 2>/dev/null; true");
    sh("[ -f bus.pid ] && kill $(cat bus.pid) 2>/dev/null; true");
  }
  int sh(const std::string& cmd) { return std::system(("cd '" + tmp.path().string() + "' && " + cmd).c_str()); }
  void start_keyring() {
    ASSERT_EQ(sh("(printf pw | gnome-keyring-daemon --replace --foreground --unlock --components=secrets "
                 ">>keyring.log 2>&1 & echo $! >keyring.pid)"),
              0);
    // Ready once it has taken the service's name on the bus.
    for (int i = 0; i < 50; ++i) {
      if (sh("dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "
             "string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'") == 0)
        return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the keyring daemon did not start";
  }
  void lock_keyring() {
    ASSERT_EQ(sh("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                 "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
                 ">/dev/null"),
              0);
  }
  // What typing the password at the prompt does, without a prompt window.
  void unlock_keyring() {
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    ASSERT_TRUE(bus) << e->message;
    GVariant* opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &e);
    ASSERT_TRUE(opened) << e->message;
    GVariant* out = nullptr;
    const char* session = nullptr;
    g_variant_get(opened, "(v&o)", &out, &session);
    const char* pw = "pw";
    GVariant* secret = g_variant_new("(o@ay@ays)", session,
                                     g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                     g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pw, std::strlen(pw), 1), "text/plain");
    GVariant* done = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
    ASSERT_TRUE(done) << e->message;
    g_variant_unref(done);
    g_variant_unref(out);
    g_variant_unref(opened);
    g_object_unref(bus);
  }
  // The key as the keyring holds it (empty when it holds none or is locked), read as another program would.
  std::string keyring_key() {
    sh("timeout 10 secret-tool lookup purpose credential-key >key.out 2>/dev/null; true");
    return read_file(tmp / "key.out");
  }
  std::shared_ptr<CredentialProtector> protector() {
    LinuxCredentialOptions o;
    o.key_dir = tmp / "keys";
    return make_linux_credential_protector(o);
  }
  bool key_file() { return std::filesystem::exists(tmp / "keys" / "credential.key"); }

  test::TempDir tmp;
};

TEST_F(RealKeyring, ValueProtectedWithTheKeyringsKeyOpensAfterARestart) {
  auto first = protector();
  ASSERT_TRUE(first->refresh_keys().settled);
  const std::string blob = first->protect("tvr_real");
  EXPECT_FALSE(key_file());  // the keyring keeps the key
  EXPECT_EQ(first->unprotect(blob), "tvr_real");

  sh("kill $(cat keyring.pid)");
  start_keyring();
  auto next = protector();
  EXPECT_EQ(next->unprotect(blob), std::nullopt);  // nothing asked yet
  // Asked again while it does not answer, as the program does: the daemon that took over answers soon.
  CredentialKeyStatus st = next->refresh_keys();
  for (int i = 0; i < 5 && !st.settled; ++i) st = next->refresh_keys();
  EXPECT_TRUE(st.settled) << st.problem;
  EXPECT_EQ(next->unprotect(blob), "tvr_real");
}

TEST_F(RealKeyring, UnlockAnsweredAtOnceKeepsTheOldKey) {
  const std::string blob = protector()->protect("tvr_old");
  const std::string key = keyring_key();
  ASSERT_EQ(key.size(), 64u);
  lock_keyring();
  EXPECT_EQ(keyring_key(), "");

  auto p = protector();
  const CredentialKeyStatus locked = p->refresh_keys();
  EXPECT_FALSE(locked.settled);
  EXPECT_EQ(locked.problem, "the keyring is locked");
  unlock_keyring();
  CredentialKeyStatus st = p->refresh_keys();
  for (int i = 0; i < 20 && !st.settled; ++i, std::this_thread::sleep_for(100ms)) st = p->refresh_keys();
  EXPECT_TRUE(st.settled) << st.problem;
  EXPECT_EQ(p->unprotect(blob), "tvr_old");
  EXPECT_EQ(keyring_key(), key);
  EXPECT_FALSE(key_file());
}

// The program's start with the keyring locked, and a normal sign-in, on the real protector.
class RealKeyringApp : public RealKeyring {
 protected:
  app_core::AppStatePtr start_app(std::shared_ptr<CredentialProtector> credentials) {
    runtime = Runtime::create(2, 2);
    fake = make_fake_platform();
    fake->platform->credentials = std::move(credentials);
    state = program::app_state_new(tmp / "home", runtime, fake->platform);
    // No cloud answers: only the storing of the sign-in is looked at here.
    state->config.lock()->server_url = "http://127.0.0.1:1";
    return state;
  }
  void TearDown() override {
    if (state) {
      state->ui_events->close();
      test::end_runtime(runtime);
    }
    RealKeyring::TearDown();
  }
  std::optional<app_core::StatusBannerMsg> banner() {
    return state->runtime_state.with([](app_core::RuntimeState& rs) { return rs.status_banner; });
  }
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<FakePlatform> fake;
  app_core::AppStatePtr state;
};

TEST_F(RealKeyringApp, LockedAtStartIsWaitedForAndSignsInOnceUnlocked) {
  app_core::DesktopConfig stored;
  stored.server_url = "http://127.0.0.1:1";
  stored.session_token = "tok_stored";
  app_core::save_config(stored, tmp / "home", *protector());
  const Json file_before = Json::parse(read_file(tmp / "home" / "config.json"));
  const std::string key = keyring_key();
  ASSERT_EQ(key.size(), 64u);
  lock_keyring();

  start_app(protector());
  EXPECT_FALSE(app_core::config_has_auth(state->config.copy()));
  api_client::spawn_stored_sign_in_recovery(state, 100ms);
  ASSERT_TRUE(test::eventually([&] { return banner().has_value(); }));
  EXPECT_NE(banner()->message.find("the keyring is locked"), std::string::npos) << banner()->message;
  EXPECT_EQ(banner()->message.find("Sign in again"), std::string::npos) << banner()->message;
  std::this_thread::sleep_for(500ms);  // several looks while locked
  EXPECT_FALSE(app_core::config_has_auth(state->config.copy()));
  EXPECT_FALSE(key_file());

  unlock_keyring();
  // The sign-in opens first and the banner says so just after: both are waited for.
  ASSERT_TRUE(test::eventually([&] {
    return app_core::config_has_auth(state->config.copy()) && banner() && banner()->message == "Connected to Tovren";
  })) << (banner() ? banner()->message : "no banner");
  EXPECT_EQ(state->config.copy().session_token, "tok_stored");
  EXPECT_EQ(keyring_key(), key);
  EXPECT_FALSE(key_file());
  EXPECT_EQ(Json::parse(read_file(tmp / "home" / "config.json"))["sessionToken"], file_before["sessionToken"]);
}

// Signed out while the stored sign-in waits for the locked keyring: the banner no longer speaks of the
// stored sign-in, and the keyring unlocked afterwards signs nobody in.
TEST_F(RealKeyringApp, ASignOutWhileTheKeyringIsLockedEndsTheStoredSignIn) {
  app_core::DesktopConfig stored;
  stored.server_url = "http://127.0.0.1:1";
  stored.session_token = "tok_stored";
  app_core::save_config(stored, tmp / "home", *protector());
  lock_keyring();
  start_app(protector());
  api_client::spawn_stored_sign_in_recovery(state, 100ms);
  ASSERT_TRUE(test::eventually([&] { return banner().has_value(); }));
  EXPECT_NE(banner()->message.find("opens once the keyring is unlocked"), std::string::npos) << banner()->message;

  const std::uint16_t port = program::start_local_server(state);
  auto pages = api_client::build_http_clients();
  api_client::CloudRequest logout;
  logout.method = "POST";
  logout.url = "http://127.0.0.1:" + std::to_string(port) + "/local-api/auth/logout";
  logout.set_header("x-tovren-desktop-token", state->ui_token);
  EXPECT_EQ(test::run_task(pages->send(std::move(logout))).status, 200);
  ASSERT_TRUE(banner());
  EXPECT_EQ(banner()->message.find("stored sign-in"), std::string::npos) << banner()->message;
  EXPECT_EQ(banner()->message.find("keyring"), std::string::npos) << banner()->message;

  unlock_keyring();
  std::this_thread::sleep_for(600ms);  // several looks' time
  EXPECT_FALSE(app_core::config_has_auth(state->config.copy()));
  EXPECT_NE(banner()->message, "Connected to Tovren");
  EXPECT_TRUE(Json::parse(read_file(tmp / "home" / "config.json"))["sessionToken"].is_null());
}

TEST_F(RealKeyringApp, FreshKeyringAndANormalSignInKeepTheKeyInTheKeyring) {
  ASSERT_EQ(keyring_key(), "");
  start_app(protector());
  api_client::SignInSession session;
  session.session_token = "tok_fresh";
  api_client::complete_sign_in(state, std::move(session));
  const auto saved = [&] {
    try {
      return Json::parse(read_file(tmp / "home" / "config.json"))["sessionToken"].is_string();
    } catch (const std::exception&) {
      return false;
    }
  };
  ASSERT_TRUE(test::eventually(saved));
  EXPECT_EQ(keyring_key().size(), 64u);
  EXPECT_FALSE(key_file());
  EXPECT_EQ(banner()->message, "Connected to Tovren");
  EXPECT_FALSE(banner()->is_error);
  // The next start opens it with the keyring's key alone.
  auto next = protector();
  next->refresh_keys();
  EXPECT_EQ(app_core::load_config(tmp / "home", *next).session_token, "tok_fresh");
}

}  // namespace
}  // namespace tovren::platform
