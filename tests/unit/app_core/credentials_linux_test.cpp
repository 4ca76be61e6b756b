#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "app_core/config.h"
#include "base/atomic_file.h"
#include "base/error.h"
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

// A keyring whose state the test sets: it holds `secret` and says Locked, Found/Empty, or nothing.
class ScriptedKeyring : public CredentialKeyring {
 public:
  Lookup lookup(std::chrono::milliseconds) override {
    ++lookups;
    if (locked) return {State::Locked, std::nullopt};
    if (!answering) return {};
    if (!secret) return {State::Empty, std::nullopt};
    return {State::Found, secret};
  }
  bool store(const std::string& s, std::chrono::milliseconds) override {
    ++stores;
    if (locked || !answering) return false;
    secret = s;
    return true;
  }
  void request_unlock() override { ++unlock_requests; }
  std::atomic<bool> answering{true};
  std::atomic<bool> locked{false};
  std::optional<std::string> secret;
  std::atomic<int> lookups{0};
  std::atomic<int> stores{0};
  std::atomic<int> unlock_requests{0};
};

std::shared_ptr<CredentialProtector> keyring_protector(const std::filesystem::path& dir,
                                                       std::shared_ptr<ScriptedKeyring> keyring) {
  LinuxCredentialOptions o;
  o.key_dir = dir;
  o.keyring = std::move(keyring);
  return make_linux_credential_protector(o);
}

TEST(LinuxCredentials, TheKeyLivesInTheKeyringAndALockedOneIsNeverReplaced) {
  test::TempDir tmp;
  auto keyring = std::make_shared<ScriptedKeyring>();
  // A normal sign-in with an empty keyring: the key goes there, no key file.
  auto first = keyring_protector(tmp.path(), keyring);
  const std::string blob = first->protect("tvr_keyring");
  ASSERT_TRUE(keyring->secret.has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp / "credential.key"));
  const std::string key = *keyring->secret;

  // Next run, the keyring locked: nothing opens, it is asked to unlock once, and no key is made anywhere.
  keyring->locked = true;
  auto next = keyring_protector(tmp.path(), keyring);
  EXPECT_EQ(next->unprotect(blob), std::nullopt);
  for (int i = 0; i < 3; ++i) {
    const CredentialKeyStatus st = next->refresh_keys();
    EXPECT_FALSE(st.settled);
    EXPECT_EQ(st.problem, "the keyring is locked");
  }
  EXPECT_EQ(keyring->unlock_requests, 1);
  EXPECT_THROW(next->protect("tvr_other"), Error);
  EXPECT_EQ(keyring->stores, 1);
  EXPECT_EQ(keyring->secret, key);
  EXPECT_FALSE(std::filesystem::exists(tmp / "credential.key"));

  // Unlocked: its key opens what it protected, and is kept for the run.
  keyring->locked = false;
  EXPECT_TRUE(next->refresh_keys().settled);
  EXPECT_EQ(next->unprotect(blob), "tvr_keyring");
  EXPECT_EQ(next->unprotect(next->protect("tvr_again")), "tvr_again");
  const int asked = keyring->lookups;
  next->refresh_keys();
  EXPECT_EQ(keyring->lookups, asked);
  EXPECT_EQ(keyring->secret, key);

  // A keyring that does not answer at all is not an empty one either.
  keyring->answering = false;
  auto silent = keyring_protector(tmp.path(), keyring);
  EXPECT_FALSE(silent->refresh_keys().settled);
  EXPECT_THROW(silent->protect("tvr_other"), Error);
  EXPECT_EQ(keyring->secret, key);
}

TEST(LinuxCredentials, AKeyFileMovesIntoAKeyringThatAnswers) {
  test::TempDir tmp;
  const std::string blob = file_protector(tmp.path())->protect("tvr_file");
  ASSERT_TRUE(std::filesystem::exists(tmp / "credential.key"));
  auto keyring = std::make_shared<ScriptedKeyring>();
  auto p = keyring_protector(tmp.path(), keyring);
  EXPECT_TRUE(p->refresh_keys().settled);
  ASSERT_TRUE(keyring->secret.has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp / "credential.key"));
  EXPECT_EQ(p->unprotect(blob), "tvr_file");
  EXPECT_EQ(keyring_protector(tmp.path(), keyring)->unprotect(blob), std::nullopt);  // not asked yet
  auto later = keyring_protector(tmp.path(), keyring);
  later->refresh_keys();
  EXPECT_EQ(later->unprotect(blob), "tvr_file");

  // A keyring that does not answer leaves the file where it is, and the file's key serves meanwhile.
  test::TempDir other;
  const std::string kept = file_protector(other.path())->protect("tvr_kept");
  auto refusing = std::make_shared<ScriptedKeyring>();
  refusing->answering = false;
  auto q = keyring_protector(other.path(), refusing);
  EXPECT_FALSE(q->refresh_keys().settled);
  EXPECT_TRUE(std::filesystem::exists(other / "credential.key"));
  EXPECT_EQ(q->unprotect(kept), "tvr_kept");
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
