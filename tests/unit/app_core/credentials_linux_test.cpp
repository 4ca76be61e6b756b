#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "app_core/config.h"
#include "base/atomic_file.h"
#include "base/json.h"
#include "platform/linux/credentials_linux.h"
#include "support/temp_dir.h"

namespace tovren::platform {
namespace {

std::shared_ptr<CredentialProtector> file_protector(const std::filesystem::path& dir) {
  LinuxCredentialOptions o;
  o.key_dir = dir;
  o.use_secret_service = false;
  return make_linux_credential_protector(o);
}

TEST(LinuxCredentials, RoundTripWithPrivateKeyFile) {
  test::TempDir tmp;
  const auto dir = tmp / "cfg";
  auto p = file_protector(dir);
  EXPECT_EQ(p->unprotect(std::string(kProtectedCredentialMagic) + std::string(40, 'x')), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "credential.key"));  // no key is made just to read

  const std::string blob = p->protect("tvr_secret");
  EXPECT_TRUE(p->is_protected_form(blob));
  EXPECT_EQ(blob.find("tvr_secret"), std::string::npos);
  EXPECT_NE(p->protect("tvr_secret"), blob);  // a fresh nonce each time
  EXPECT_EQ(p->unprotect(blob), "tvr_secret");
  EXPECT_EQ(p->unprotect(p->protect("")), "");

  struct stat st {};
  ASSERT_EQ(::stat((dir / "credential.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // A later run finds the same key.
  EXPECT_EQ(file_protector(dir)->unprotect(blob), "tvr_secret");

  // Tampering, truncation or another key: no plain text.
  std::string tampered = blob;
  tampered.back() = static_cast<char>(tampered.back() ^ 1);
  EXPECT_EQ(p->unprotect(tampered), std::nullopt);
  EXPECT_EQ(p->unprotect(blob.substr(0, 20)), std::nullopt);
  test::TempDir other;
  EXPECT_EQ(file_protector(other.path())->unprotect(blob), std::nullopt);
  EXPECT_FALSE(p->is_protected_form("tvr_secret"));
}

// A keyring that answers only when told to, and counts how often it was asked.
class ScriptedKeyring : public CredentialKeyring {
 public:
  Lookup lookup(std::chrono::milliseconds) override {
    ++lookups;
    if (!answering) return {};
    return {true, secret};
  }
  bool store(const std::string& s, std::chrono::milliseconds) override {
    if (!answering) return false;
    secret = s;
    return true;
  }
  std::atomic<bool> answering{true};
  std::optional<std::string> secret;
  std::atomic<int> lookups{0};
};

std::shared_ptr<CredentialProtector> keyring_protector(const std::filesystem::path& dir,
                                                       std::shared_ptr<ScriptedKeyring> keyring) {
  LinuxCredentialOptions o;
  o.key_dir = dir;
  o.keyring = std::move(keyring);
  return make_linux_credential_protector(o);
}

TEST(LinuxCredentials, KeyringThatAnswersLateStillOpensWhatItProtected) {
  test::TempDir tmp;
  auto keyring = std::make_shared<ScriptedKeyring>();
  auto first = keyring_protector(tmp.path(), keyring);
  EXPECT_TRUE(first->refresh_keys().settled);  // no key anywhere: the keyring gets a new one
  ASSERT_TRUE(keyring->secret.has_value());
  const std::string blob = first->protect("tvr_keyring");
  EXPECT_FALSE(std::filesystem::exists(tmp / "credential.key"));

  // Next run: the keyring is locked or slow. Nothing opens yet, and neither protect nor unprotect waits
  // for it: only refresh_keys asks.
  keyring->answering = false;
  auto next = keyring_protector(tmp.path(), keyring);
  const int asked = keyring->lookups;
  EXPECT_EQ(next->unprotect(blob), std::nullopt);
  const CredentialKeyStatus away = next->refresh_keys();
  EXPECT_FALSE(away.settled);
  EXPECT_NE(away.problem.find("keyring did not answer"), std::string::npos) << away.problem;
  EXPECT_EQ(keyring->lookups, asked + 1);

  // A sign-in while it is away is protected with a key file, which keeps opening after the keyring is back.
  const std::string while_away = next->protect("tvr_file");
  EXPECT_EQ(keyring->lookups, asked + 1);
  EXPECT_TRUE(std::filesystem::exists(tmp / "credential.key"));

  keyring->answering = true;
  const CredentialKeyStatus back = next->refresh_keys();
  EXPECT_TRUE(back.settled);
  EXPECT_EQ(back.problem, "");
  EXPECT_EQ(next->unprotect(blob), "tvr_keyring");
  EXPECT_EQ(next->unprotect(while_away), "tvr_file");
  // Found once, kept for the run.
  next->refresh_keys();
  EXPECT_EQ(keyring->lookups, asked + 2);

  // A later run with both sources opens both values.
  auto later = keyring_protector(tmp.path(), keyring);
  later->refresh_keys();
  EXPECT_EQ(later->unprotect(blob), "tvr_keyring");
  EXPECT_EQ(later->unprotect(while_away), "tvr_file");
}

TEST(LinuxCredentials, UnusableKeyFileIsMovedAsideAndReplaced) {
  struct Case {
    const char* name;
    void (*damage)(const std::filesystem::path&);
    const char* reason;
  };
  const Case cases[] = {
      {"truncated", [](const std::filesystem::path& f) { std::filesystem::resize_file(f, 7); }, "is damaged"},
      {"0644", [](const std::filesystem::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0644), 0); },
       "could be read by others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const std::string blob = file_protector(tmp.path())->protect("tvr_old");
    app_core::DesktopConfig signed_in;
    signed_in.api_key = "tvr_old";
    app_core::save_config(signed_in, tmp / "data", *file_protector(tmp.path()));
    const Json stored = Json::parse(read_file(tmp / "data" / "config.json"))["apiKey"];
    const auto key_file = tmp / "credential.key";
    const std::string old_key = read_file(key_file);
    c.damage(key_file);

    auto p = file_protector(tmp.path());
    EXPECT_EQ(p->unprotect(blob), std::nullopt);
    // The stored sign-in is kept through saves of other settings, which still work.
    app_core::DesktopConfig later = app_core::load_config(tmp / "data", *p);
    EXPECT_FALSE(app_core::config_has_auth(later));
    later.dictation_style = "formal";
    EXPECT_NO_THROW(app_core::save_config(later, tmp / "data", *p));
    const Json saved = Json::parse(read_file(tmp / "data" / "config.json"));
    EXPECT_EQ(saved["apiKey"], stored);
    EXPECT_EQ(saved["dictationStyle"], "formal");
    const CredentialKeyStatus st = p->refresh_keys();
    EXPECT_TRUE(st.settled);
    EXPECT_NE(st.problem.find(c.reason), std::string::npos) << st.problem;
    EXPECT_NE(st.problem.find("moved aside"), std::string::npos) << st.problem;
    EXPECT_FALSE(std::filesystem::exists(key_file));
    // The old file is kept, not deleted: it may still be someone's only copy of the key.
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
      if (e.path().filename().string().rfind("credential.key.unusable-", 0) == 0) ++aside;
    EXPECT_EQ(aside, 1);

    // The next sign-in gets a new private key file.
    const std::string fresh = p->protect("tvr_new");
    EXPECT_EQ(p->unprotect(fresh), "tvr_new");
    struct stat sb {};
    ASSERT_EQ(::stat(key_file.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_NE(read_file(key_file), old_key);
  }
}

TEST(LinuxCredentials, SessionBusWithoutKeyringFallsBackToTheKeyFile) {
  if (!std::getenv("TOVREN_TEST_SERVICES") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs the private session bus of the test services";
  test::TempDir tmp;
  LinuxCredentialOptions o;
  o.key_dir = tmp.path();
  auto p = make_linux_credential_protector(o);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(p->unprotect(p->protect("tvr_bus")), "tvr_bus");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(std::filesystem::exists(tmp / "credential.key"));
}

}  // namespace
}  // namespace tovren::platform

namespace tovren::platform {
namespace {

// Debian's keyring daemon on a bus of this test's own: a value protected with the keyring's key still opens
// after the daemon restarted, and while it is locked nothing opens but nothing waits either.
class RealKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tools = "(command -v gnome-keyring-daemon && command -v dbus-daemon && command -v dbus-send) >/dev/null";
    if (std::system(tools) != 0)
      GTEST_SKIP() << "needs gnome-keyring-daemon, dbus-daemon and dbus-send";
    for (const char* d : {"data", "run"}) std::filesystem::create_directories(tmp / d);
    std::filesystem::permissions(tmp / "run", std::filesystem::perms::owner_all);
    ASSERT_EQ(sh("dbus-daemon --session --fork --print-address=1 --print-pid=3 >bus.address 3>bus.pid"), 0);
    std::string address = read_file(tmp / "bus.address");
    while (!address.empty() && address.back() == '\n') address.pop_back();
    // libsecret connects on first use, so the address is set before anything asks it.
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
    ASSERT_EQ(sh("(echo pw | gnome-keyring-daemon --replace --foreground --unlock --components=secrets "
                 ">>keyring.log 2>&1 & echo $! >keyring.pid)"),
              0);
    // Ready once it has taken the service's name on the bus.
    for (int i = 0; i < 50; ++i) {
      if (sh("dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "
             "string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'") == 0)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the keyring daemon did not start";
  }
  std::shared_ptr<CredentialProtector> protector() {
    LinuxCredentialOptions o;
    o.key_dir = tmp / "keys";
    return make_linux_credential_protector(o);
  }
  test::TempDir tmp;
};

TEST_F(RealKeyring, ValueProtectedWithTheKeyringsKeyOpensAfterARestart) {
  auto first = protector();
  ASSERT_TRUE(first->refresh_keys().settled);
  const std::string blob = first->protect("tvr_real");
  EXPECT_FALSE(std::filesystem::exists(tmp / "keys" / "credential.key"));  // the keyring keeps the key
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

}  // namespace
}  // namespace tovren::platform
