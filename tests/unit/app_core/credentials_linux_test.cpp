#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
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

TEST(LinuxCredentials, RefusesAKeyFileOthersCouldRead) {
  test::TempDir tmp;
  atomic_write_file(tmp / "credential.key", "k", std::string(32, 'k'));
  ASSERT_EQ(::chmod((tmp / "credential.key").c_str(), 0644), 0);
  auto p = file_protector(tmp.path());
  EXPECT_ANY_THROW(p->protect("x"));
  EXPECT_EQ(p->unprotect(std::string(kProtectedCredentialMagic) + std::string(40, 'x')), std::nullopt);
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
