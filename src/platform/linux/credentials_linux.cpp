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
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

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
    if (error) g_error_free(error);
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

struct SecretLookup {
  bool answered = false;
  std::optional<Key> key;
};

SecretLookup secret_lookup(std::chrono::milliseconds deadline) {
  auto call = run_secret_call(
      [](GCancellable* c, GError** err, std::optional<std::string>& out) {
        gchar* pw = secret_password_lookup_sync(key_schema(), c, err, "purpose", kPurpose, nullptr);
        if (*err) return false;
        if (pw) {
          out = std::string(pw);
          secret_password_free(pw);
        }
        return true;
      },
      deadline);
  std::lock_guard<std::mutex> g(call->m);
  SecretLookup r;
  if (!call->done) return r;
  r.answered = call->answered;
  if (call->value) r.key = from_hex(*call->value);
  return r;
}

bool secret_store(const Key& key, std::chrono::milliseconds deadline) {
  const std::string hex = to_hex(key);
  auto call = run_secret_call(
      [hex](GCancellable* c, GError** err, std::optional<std::string>&) {
        const gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                       "Tovren Desktop credential key", hex.c_str(), c, err,
                                                       "purpose", kPurpose, nullptr);
        return ok && !*err;
      },
      deadline);
  std::lock_guard<std::mutex> g(call->m);
  return call->done && call->answered;
}

// Reads the key file. A file that is not a regular file of ours, or not exactly 32 bytes, is refused
// rather than trusted: another user could have planted it.
std::optional<Key> read_key_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno();
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno();
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    throw Error("The credential key file " + path.string() + " is not a private file of this user");
  Key k{};
  std::size_t got = 0;
  while (got < k.size()) {
    const ssize_t n = ::read(fd, k.data() + got, k.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  char extra;
  if (got != k.size() || ::read(fd, &extra, 1) != 0)
    throw Error("The credential key file " + path.string() + " is damaged");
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

class LinuxCredentialProtector : public CredentialProtector {
 public:
  explicit LinuxCredentialProtector(LinuxCredentialOptions o) : options_(std::move(o)) {}

  std::string protect(std::string_view plain) override {
    const Key key = key_or_throw();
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
    const std::size_t head = kProtectedCredentialMagic.size() + kNonceBytes;
    if (blob.size() < head + kTagBytes) return std::nullopt;
    std::optional<Key> key;
    try {
      key = find_key(false);
    } catch (const std::exception& e) {
      spdlog::warn("credential key unavailable: {}", e.what());
      return std::nullopt;
    }
    if (!key) return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + kProtectedCredentialMagic.size());
    const auto* ct = reinterpret_cast<const unsigned char*>(blob.data() + head);
    const std::size_t ct_len = blob.size() - head - kTagBytes;
    std::array<unsigned char, kTagBytes> tag{};
    std::copy_n(ct + ct_len, kTagBytes, tag.begin());
    std::string plain(ct_len, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return std::nullopt;
    int len = 0, total = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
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

 private:
  Key key_or_throw() {
    auto k = find_key(true);
    if (!k) throw Error("No key for credential protection could be made");
    return *k;
  }

  std::optional<std::filesystem::path> key_dir() const {
    if (!options_.key_dir.empty()) return options_.key_dir;
    return default_credential_key_dir();
  }

  bool secret_service_usable() const {
    // Without a session bus address libsecret would try to start a bus of its own; there is then no
    // keyring worth waiting for.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return options_.use_secret_service && bus && *bus;
  }

  // The Secret Service's key when it has one; else the key file's; else, when `create`, a new key kept in
  // the Secret Service if it answers, otherwise in a new key file.
  std::optional<Key> find_key(bool create) {
    std::lock_guard<std::mutex> g(mutex_);
    if (key_) return key_;
    SecretLookup ss;
    if (secret_service_usable()) ss = secret_lookup(options_.secret_service_deadline);
    if (ss.key) return key_ = ss.key;
    const auto dir = key_dir();
    if (dir) {
      if (auto k = read_key_file(*dir / kKeyFileName)) return key_ = k;
    }
    if (!create) return std::nullopt;
    Key fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) throw Error("No random bytes for a key");
    if (ss.answered && secret_store(fresh, options_.secret_service_deadline)) return key_ = fresh;
    if (!dir) throw Error("No folder to keep the credential key in");
    return key_ = create_key_file(*dir, fresh);
  }

  LinuxCredentialOptions options_;
  std::mutex mutex_;
  std::optional<Key> key_;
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

std::shared_ptr<CredentialProtector> make_linux_credential_protector(LinuxCredentialOptions options) {
  return std::make_shared<LinuxCredentialProtector>(std::move(options));
}

}  // namespace tovren::platform
