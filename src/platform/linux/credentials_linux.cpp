#include "platform/linux/credentials_linux.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/text.h"

namespace tovren::platform {

namespace {

using Key = std::array<unsigned char, 32>;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr const char* kKeyFileName = "credential.key";

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "app.tovren.Desktop.CredentialKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}
constexpr const char* kPurpose = "credential-key";

std::string to_hex(const Key& k) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : k) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

std::optional<Key> from_hex(std::string_view s) {
  if (s.size() != 64) return std::nullopt;
  Key k{};
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return k;
}

// A Secret Service call on its own thread, given up after the deadline: a keyring that waits for a
// password prompt, or a bus that never answers, must not hold up the start. The call gets a cancellable;
// when it still has not returned shortly after cancelling, its thread is let go with its own reference to
// the shared result, so nothing it touches goes away under it.
struct SecretCall {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool answered = false;  // the service replied (found or not found)
  std::optional<std::string> value;
  GCancellable* cancellable = g_cancellable_new();
  ~SecretCall() { g_object_unref(cancellable); }
};

template <class F>
std::shared_ptr<SecretCall> run_secret_call(F body, std::chrono::milliseconds deadline) {
  auto call = std::make_shared<SecretCall>();
  std::thread worker([call, body]() mutable {
    GError* error = nullptr;
    std::optional<std::string> value;
    const bool ok = body(call->cancellable, &error, value);
    if (error) {
      spdlog::debug("Secret Service call failed: {}", error->message);
      g_error_free(error);
    }
    std::lock_guard<std::mutex> g(call->m);
    call->done = true;
    call->answered = ok;
    call->value = std::move(value);
    call->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(call->m);
  if (!call->cv.wait_for(lock, deadline, [&] { return call->done; })) {
    g_cancellable_cancel(call->cancellable);
    if (!call->cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return call->done; })) {
      lock.unlock();
      worker.detach();
      return call;
    }
  }
  lock.unlock();
  worker.join();
  return call;
}

class SecretServiceKeyring : public CredentialKeyring {
 public:
  Lookup lookup(std::chrono::milliseconds deadline) override {
    auto call = run_secret_call(
        [](GCancellable* c, GError** err, std::optional<std::string>& out) {
          gchar* pw = secret_password_lookup_sync(key_schema(), c, err, "purpose", kPurpose, nullptr);
          if (*err) {
            // libsecret keeps its connection to the daemon that answered first; after that daemon went
            // away (a keyring restarted or replaced) every call fails until the connection is dropped.
            secret_service_disconnect();
            return false;
          }
          if (pw) {
            out = std::string(pw);
            secret_password_free(pw);
          }
          return true;
        },
        deadline);
    std::lock_guard<std::mutex> g(call->m);
    Lookup r;
    if (!call->done) return r;
    r.answered = call->answered;
    if (r.answered) r.secret = call->value;
    return r;
  }

  bool store(const std::string& secret, std::chrono::milliseconds deadline) override {
    auto call = run_secret_call(
        [secret](GCancellable* c, GError** err, std::optional<std::string>&) {
          const gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                         "Tovren Desktop credential key", secret.c_str(), c, err,
                                                         "purpose", kPurpose, nullptr);
          return ok && !*err;
        },
        deadline);
    std::lock_guard<std::mutex> g(call->m);
    return call->done && call->answered;
  }
};

// A key file that exists but must not be used: its reason is told to the user.
struct UnusableKeyFile : Error {
  using Error::Error;
};

// Reads the key file. A file that is not a regular file of ours, readable by others, or not exactly 32
// bytes is refused rather than trusted: another user could have planted or read it.
std::optional<Key> read_key_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    throw UnusableKeyFile("could not be opened (" + std::string(std::strerror(err)) + ")");
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno();
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) throw UnusableKeyFile("is not a file of this user");
  if ((st.st_mode & 077) != 0) throw UnusableKeyFile("could be read by others");
  Key k{};
  std::size_t got = 0;
  while (got < k.size()) {
    const ssize_t n = ::read(fd, k.data() + got, k.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  char extra;
  if (got != k.size() || ::read(fd, &extra, 1) != 0) throw UnusableKeyFile("is damaged");
  return k;
}

// Creates the key file only if none exists: the key goes to a private temporary file that is then linked
// to the final name, so two starts at once agree on one key.
Key create_key_file(const std::filesystem::path& dir, const Key& fresh) {
  create_private_dirs(dir);
  const std::filesystem::path target = dir / kKeyFileName;
  const std::filesystem::path tmp = dir / (std::string("credential.") + ids::uuid_v4_hyphenated() + ".tmp");
  atomic_write_file(tmp, "credential", std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
  const int rc = ::link(tmp.c_str(), target.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (err != EEXIST) throw_errno(err);
    if (auto existing = read_key_file(target)) return *existing;
    throw_errno(ENOENT);
  }
  sync_dir(dir);
  return fresh;
}

std::optional<Key> random_key() {
  Key k{};
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return std::nullopt;
  return k;
}

class LinuxCredentialProtector : public CredentialProtector {
 public:
  explicit LinuxCredentialProtector(LinuxCredentialOptions o) : options_(std::move(o)) {
    keyring_ = options_.keyring;
    if (!keyring_ && options_.use_secret_service) {
      // Without a session bus address libsecret would try to start a bus of its own; there is then no
      // keyring worth waiting for.
      const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      if (bus && *bus) keyring_ = make_secret_service_keyring();
    }
  }

  std::string protect(std::string_view plain) override {
    const Key key = key_for_protecting();
    std::array<unsigned char, kNonceBytes> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) throw Error("No random bytes for a nonce");
    std::string out(kProtectedCredentialMagic);
    out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    const std::size_t ct_at = out.size();
    out.resize(ct_at + plain.size() + kTagBytes);
    auto* ct = reinterpret_cast<unsigned char*>(out.data() + ct_at);

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) throw Error("Credential encryption failed");
    int len = 0, total = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kProtectedCredentialMagic.data()),
                                static_cast<int>(kProtectedCredentialMagic.size())) == 1 &&
              EVP_EncryptUpdate(ctx, ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())) == 1;
    total = len;
    ok = ok && EVP_EncryptFinal_ex(ctx, ct + total, &len) == 1;
    total += len;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, ct + total) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || static_cast<std::size_t>(total) != plain.size()) throw Error("Credential encryption failed");
    return out;
  }

  bool is_protected_form(std::string_view blob) const override {
    return blob.substr(0, kProtectedCredentialMagic.size()) == kProtectedCredentialMagic;
  }

  std::optional<std::string> unprotect(std::string_view blob) override {
    if (!is_protected_form(blob)) return std::nullopt;
    if (blob.size() < kProtectedCredentialMagic.size() + kNonceBytes + kTagBytes) return std::nullopt;
    std::vector<Key> keys;
    {
      std::lock_guard<std::mutex> g(mutex_);
      // A value may have been protected with either key: the keyring may have been away when it was stored,
      // or have come back since.
      if (keyring_key_) keys.push_back(*keyring_key_);
      if (auto k = file_key_locked()) keys.push_back(*k);
    }
    for (const Key& key : keys)
      if (auto plain = decrypt(blob, key)) return plain;
    return std::nullopt;
  }

  CredentialKeyStatus refresh_keys() override {
    std::lock_guard<std::mutex> one_at_a_time(refresh_mutex_);
    {
      std::lock_guard<std::mutex> g(mutex_);
      file_key_locked();
      if (!keyring_ || keyring_answered_) return status_locked();
    }
    // The keyring is asked with no lock held: protect and unprotect go on with the keys known meanwhile.
    const CredentialKeyring::Lookup found = keyring_->lookup(options_.secret_service_deadline);
    if (!found.answered) {
      std::lock_guard<std::mutex> g(mutex_);
      return status_locked();
    }
    std::optional<Key> made;
    if (found.secret) {
      std::optional<Key> k = from_hex(*found.secret);
      std::lock_guard<std::mutex> g(mutex_);
      keyring_answered_ = true;
      keyring_key_ = k;
      if (!k) {
        keyring_problem_ = "the keyring's credential key is damaged";
        spdlog::warn("The keyring's credential key is damaged; it is left as it is");
      }
      return status_locked();
    }
    bool need_key;
    {
      std::lock_guard<std::mutex> g(mutex_);
      need_key = !file_key_locked();
    }
    // No key anywhere yet: the next credential is protected with a key the keyring keeps.
    if (need_key) {
      made = random_key();
      if (made && !keyring_->store(to_hex(*made), options_.secret_service_deadline)) made.reset();
    }
    std::lock_guard<std::mutex> g(mutex_);
    keyring_answered_ = true;
    if (made) keyring_key_ = made;
    return status_locked();
  }

 private:
  static std::optional<std::string> decrypt(std::string_view blob, const Key& key) {
    const std::size_t head = kProtectedCredentialMagic.size() + kNonceBytes;
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + kProtectedCredentialMagic.size());
    const auto* ct = reinterpret_cast<const unsigned char*>(blob.data() + head);
    const std::size_t ct_len = blob.size() - head - kTagBytes;
    std::array<unsigned char, kTagBytes> tag{};
    std::copy_n(ct + ct_len, kTagBytes, tag.begin());
    std::string plain(ct_len, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return std::nullopt;
    int len = 0, total = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kProtectedCredentialMagic.data()),
                                static_cast<int>(kProtectedCredentialMagic.size())) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, ct,
                                static_cast<int>(ct_len)) == 1;
    total = len;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + total, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return plain;
  }

  std::optional<std::filesystem::path> key_dir() const {
    if (!options_.key_dir.empty()) return options_.key_dir;
    return default_credential_key_dir();
  }

  // The key file's key, read once per run. A file that cannot be used is renamed out of the way (never
  // deleted: it may still be the key of a stored value), so that a new key can take its place.
  const std::optional<Key>& file_key_locked() {
    if (file_checked_) return file_key_;
    file_checked_ = true;
    const auto dir = key_dir();
    if (!dir) return file_key_;
    const std::filesystem::path path = *dir / kKeyFileName;
    try {
      file_key_ = read_key_file(path);
    } catch (const UnusableKeyFile& e) {
      const std::filesystem::path aside = *dir / ("credential.key.unusable-" + ids::uuid_v4_hyphenated().substr(0, 8));
      std::error_code ec;
      std::filesystem::rename(path, aside, ec);
      if (ec) {
        file_problem_ = std::string("the key file ") + e.what() + " and could not be moved aside (" + ec.message() + ")";
        spdlog::warn("Credential key file {} {} and could not be moved aside: {}", path.string(), e.what(), ec.message());
      } else {
        file_problem_ = std::string("the key file ") + e.what() + " and was moved aside (" + aside.filename().string() + ")";
        spdlog::warn("Credential key file {} {}; moved aside to {}, a new key file serves the next sign-in",
                     path.string(), e.what(), aside.string());
      }
    } catch (const std::exception& e) {
      file_problem_ = "the key file could not be read (" + std::string(e.what()) + ")";
      spdlog::warn("Credential key file {} could not be read: {}", path.string(), e.what());
    }
    return file_key_;
  }

  // The keyring's key when it has one, else the key file's, else a new key file: never a wait for the
  // keyring, which refresh_keys asks off the event loop.
  Key key_for_protecting() {
    std::lock_guard<std::mutex> g(mutex_);
    if (keyring_key_) return *keyring_key_;
    if (const auto& k = file_key_locked()) return *k;
    const auto dir = key_dir();
    if (!dir) throw Error("No folder to keep the credential key in");
    const auto fresh = random_key();
    if (!fresh) throw Error("No random bytes for a key");
    file_key_ = create_key_file(*dir, *fresh);
    return *file_key_;
  }

  CredentialKeyStatus status_locked() const {
    CredentialKeyStatus s;
    s.settled = !keyring_ || keyring_answered_;
    std::string problem = file_problem_;
    auto add = [&problem](const std::string& part) {
      if (part.empty()) return;
      if (!problem.empty()) problem += "; ";
      problem += part;
    };
    if (!s.settled) add("the keyring did not answer (it may be locked)");
    add(keyring_problem_);
    s.problem = std::move(problem);
    return s;
  }

  LinuxCredentialOptions options_;
  std::shared_ptr<CredentialKeyring> keyring_;
  std::mutex refresh_mutex_;
  std::mutex mutex_;
  std::optional<Key> keyring_key_;
  bool keyring_answered_ = false;
  std::string keyring_problem_;
  std::optional<Key> file_key_;
  bool file_checked_ = false;
  std::string file_problem_;
};

}  // namespace

std::optional<std::filesystem::path> default_credential_key_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/' && !text::is_blank(xdg))
    return std::filesystem::path(xdg) / "tovren-desktop";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h == '/') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/') {
    home = pw->pw_dir;
  }
  if (home.empty()) return std::nullopt;
  return std::filesystem::path(home) / ".config" / "tovren-desktop";
}

std::shared_ptr<CredentialKeyring> make_secret_service_keyring() { return std::make_shared<SecretServiceKeyring>(); }

std::shared_ptr<CredentialProtector> make_linux_credential_protector(LinuxCredentialOptions options) {
  return std::make_shared<LinuxCredentialProtector>(std::move(options));
}

}  // namespace tovren::platform
