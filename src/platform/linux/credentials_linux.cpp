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

// A quick Secret Service call (one that never prompts) on its own thread, given up at the deadline: a bus
// that never answers must not hold up the caller. Cancelling a D-Bus call returns at once, so the thread is
// always joined.
struct SecretCall {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  CredentialKeyring::Lookup result;
  GCancellable* cancellable = g_cancellable_new();
  ~SecretCall() { g_object_unref(cancellable); }
};

template <class F>
CredentialKeyring::Lookup run_secret_call(F body, std::chrono::milliseconds deadline) {
  auto call = std::make_shared<SecretCall>();
  std::thread worker([call, body]() mutable {
    GError* error = nullptr;
    CredentialKeyring::Lookup r = body(call->cancellable, &error);
    if (error) {
      spdlog::debug("Secret Service call failed: {}", error->message);
      g_error_free(error);
    }
    std::lock_guard<std::mutex> g(call->m);
    call->done = true;
    call->result = std::move(r);
    call->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(call->m);
    if (!call->cv.wait_for(lock, deadline, [&] { return call->done; })) g_cancellable_cancel(call->cancellable);
  }
  worker.join();
  std::lock_guard<std::mutex> g(call->m);
  if (g_cancellable_is_cancelled(call->cancellable)) return {};
  return call->result;
}

// Whether a Secret Service runs on the session bus or can be started there. Asked of the bus itself, since
// libsecret's errors do not tell "none runs" from "the one we knew went away".
bool secret_service_on_bus(GCancellable* c) {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, c, &e);
  if (!bus) {
    g_clear_error(&e);
    return false;
  }
  bool found = false;
  for (const char* method : {"ListNames", "ListActivatableNames"}) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", method, nullptr, G_VARIANT_TYPE("(as)"),
                                              G_DBUS_CALL_FLAGS_NONE, -1, c, &e);
    if (!r) {
      g_clear_error(&e);
      continue;
    }
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(r, "(as)", &names);
    while (!found && g_variant_iter_next(names, "&s", &name)) found = std::strcmp(name, "org.freedesktop.secrets") == 0;
    g_variant_iter_free(names);
    g_variant_unref(r);
    if (found) break;
  }
  g_object_unref(bus);
  return found;
}

CredentialKeyring::Lookup failed(GCancellable* c) {
  // libsecret keeps its connection to the daemon that answered first; after that daemon went away (a
  // keyring restarted or replaced) every call fails until the connection is dropped.
  secret_service_disconnect();
  CredentialKeyring::Lookup r;
  r.state = secret_service_on_bus(c) ? CredentialKeyring::State::NoAnswer : CredentialKeyring::State::NoKeyring;
  return r;
}

GHashTable* key_attributes() { return secret_attributes_build(key_schema(), "purpose", kPurpose, nullptr); }

class SecretServiceKeyring : public CredentialKeyring {
 public:
  ~SecretServiceKeyring() override {
    // Only when the program ends does a prompt still on screen go away.
    g_cancellable_cancel(unlock_cancel_);
    if (unlock_thread_.joinable()) unlock_thread_.join();
    g_object_unref(unlock_cancel_);
  }

  Lookup lookup(std::chrono::milliseconds deadline) override {
    return run_secret_call(
        [](GCancellable* c, GError** err) -> Lookup {
          SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, c, err);
          if (!service) return failed(c);
          GHashTable* attrs = key_attributes();
          // No SECRET_SEARCH_UNLOCK: an unlock is a prompt, which request_unlock shows without a deadline.
          GList* items = secret_service_search_sync(service, key_schema(), attrs,
                                                    static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                                    c, err);
          g_hash_table_unref(attrs);
          Lookup r;
          if (*err) {
            r = failed(c);
          } else {
            bool locked = false;
            for (GList* l = items; l; l = l->next) {
              auto* item = static_cast<SecretItem*>(l->data);
              if (secret_item_get_locked(item)) {
                locked = true;
                continue;
              }
              if (SecretValue* v = secret_item_get_secret(item)) {
                if (const gchar* text = secret_value_get_text(v)) r.secret = std::string(text);
                secret_value_unref(v);
              }
              if (r.secret) break;
            }
            if (r.secret) {
              r.state = State::Found;
            } else if (locked) {
              r.state = State::Locked;
            } else {
              // No key item: a new key may go in only where that needs no prompt.
              SecretCollection* col =
                  secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, err);
              if (*err) {
                r = failed(c);
              } else if (!col) {
                // Nowhere to keep a key without a prompt that creates a keyring: the key file serves.
                r.state = State::NoKeyring;
              } else {
                r.state = secret_collection_get_locked(col) ? State::Locked : State::Empty;
                g_object_unref(col);
              }
            }
          }
          g_list_free_full(items, g_object_unref);
          g_object_unref(service);
          return r;
        },
        deadline);
  }

  bool store(const std::string& secret, std::chrono::milliseconds deadline) override {
    const Lookup r = run_secret_call(
        [secret](GCancellable* c, GError** err) -> Lookup {
          const gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                         "Tovren Desktop credential key", secret.c_str(), c, err,
                                                         "purpose", kPurpose, nullptr);
          Lookup out;
          if (ok && !*err) out.state = State::Found;
          return out;
        },
        deadline);
    return r.state == State::Found;
  }

  void request_unlock() override {
    std::lock_guard<std::mutex> g(unlock_mutex_);
    if (unlock_running_) return;
    if (unlock_thread_.joinable()) unlock_thread_.join();
    unlock_running_ = true;
    unlock_thread_ = std::thread([this] {
      unlock_now();
      std::lock_guard<std::mutex> done(unlock_mutex_);
      unlock_running_ = false;
    });
  }

 private:
  // Unlocks the key items, or the default collection when there are none. Blocks this thread for as long as
  // the prompt is up.
  void unlock_now() {
    GError* err = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, unlock_cancel_, &err);
    GList* objects = nullptr;
    if (service) {
      GHashTable* attrs = key_attributes();
      GList* items = secret_service_search_sync(service, key_schema(), attrs, SECRET_SEARCH_ALL, unlock_cancel_, &err);
      g_hash_table_unref(attrs);
      for (GList* l = items; l; l = l->next)
        if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) objects = g_list_append(objects, g_object_ref(l->data));
      g_list_free_full(items, g_object_unref);
      if (!objects && !err) {
        if (SecretCollection* col = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                     SECRET_COLLECTION_NONE, unlock_cancel_, &err))
          objects = g_list_append(objects, col);
      }
    }
    if (objects && !err) {
      GList* unlocked = nullptr;
      const gint n = secret_service_unlock_sync(service, objects, unlock_cancel_, &unlocked, &err);
      spdlog::info("Keyring unlock answered: {} unlocked", n);
      g_list_free_full(unlocked, g_object_unref);
    }
    if (err) {
      spdlog::info("Keyring unlock did not complete: {}", err->message);
      g_error_free(err);
    }
    g_list_free_full(objects, g_object_unref);
    if (service) g_object_unref(service);
  }

  std::mutex unlock_mutex_;
  bool unlock_running_ = false;
  std::thread unlock_thread_;
  GCancellable* unlock_cancel_ = g_cancellable_new();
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
    std::optional<Key> file_key;
    {
      std::lock_guard<std::mutex> g(mutex_);
      file_key = file_key_locked();
      if (!keyring_ || keyring_settled_) return status_locked();
    }
    // The keyring is asked with no lock held: protect and unprotect go on with the keys known meanwhile.
    CredentialKeyring::Lookup found = keyring_->lookup(options_.secret_service_deadline);
    using State = CredentialKeyring::State;
    spdlog::debug("The keyring answered state={}", static_cast<int>(found.state));
    if (found.state == State::Empty) found = move_key_into_keyring(file_key);
    std::lock_guard<std::mutex> g(mutex_);
    keyring_asked_ = true;
    keyring_problem_.clear();
    switch (found.state) {
      case State::Found: {
        keyring_settled_ = true;
        keyring_key_ = found.secret ? from_hex(*found.secret) : std::nullopt;
        if (!keyring_key_) {
          keyring_problem_ = "the keyring's credential key is damaged";
          spdlog::warn("The keyring's credential key is damaged; it is left as it is");
        }
        break;
      }
      case State::NoKeyring:
        keyring_settled_ = true;
        keyring_runs_ = false;
        break;
      case State::Locked:
        keyring_problem_ = "the keyring is locked";
        // One prompt at a time, asked once: a user who closed it unlocks the keyring when they choose, and
        // the next look finds it open.
        if (!unlock_requested_) {
          unlock_requested_ = true;
          keyring_->request_unlock();
        }
        break;
      case State::Empty:
        keyring_problem_ = "the keyring did not take the credential key";
        break;
      case State::NoAnswer:
        keyring_problem_ = "the keyring did not answer";
        break;
    }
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

  // An empty keyring gets the key file's key when there is one (so what it protects still opens), else a
  // new key. The file goes only once the keyring gives the key back.
  CredentialKeyring::Lookup move_key_into_keyring(const std::optional<Key>& file_key) {
    const std::optional<Key> key = file_key ? file_key : random_key();
    if (!key || !keyring_->store(to_hex(*key), options_.secret_service_deadline)) return {};
    CredentialKeyring::Lookup back = keyring_->lookup(options_.secret_service_deadline);
    if (back.state != CredentialKeyring::State::Found || !back.secret || from_hex(*back.secret) != key) return back;
    if (file_key) {
      if (const auto dir = key_dir()) {
        std::error_code ec;
        std::filesystem::remove(*dir / kKeyFileName, ec);
        if (ec) {
          spdlog::warn("The credential key is in the keyring now, but its key file could not be removed: {}", ec.message());
        } else {
          sync_dir(*dir);
          spdlog::info("The credential key moved from its key file into the keyring");
        }
      }
    }
    return back;
  }

  // The keyring's key where a keyring runs (asked here the first time, quickly: looking never prompts),
  // else the key file's, made when missing. While a keyring has not given its key no new key is made: it
  // may hold the key of what is stored, and a new one would take its place.
  Key key_for_protecting() {
    bool ask = false;
    {
      std::lock_guard<std::mutex> g(mutex_);
      ask = keyring_ && !keyring_asked_;
    }
    if (ask) refresh_keys();
    std::lock_guard<std::mutex> g(mutex_);
    if (keyring_key_) return *keyring_key_;
    const std::optional<Key>& existing = file_key_locked();
    if (existing) return *existing;
    if (keyring_ && keyring_runs_ && !keyring_settled_) throw Error(keyring_problem_.empty() ? "the keyring did not answer" : keyring_problem_);
    const auto dir = key_dir();
    if (!dir) throw Error("No folder to keep the credential key in");
    const auto fresh = random_key();
    if (!fresh) throw Error("No random bytes for a key");
    try {
      file_key_ = create_key_file(*dir, *fresh);
    } catch (const std::exception& e) {
      throw Error("the key file could not be written in " + dir->string() + " (" + e.what() + ")");
    }
    return *file_key_;
  }

  CredentialKeyStatus status_locked() const {
    CredentialKeyStatus s;
    s.settled = !keyring_ || keyring_settled_;
    std::string problem = file_problem_;
    auto add = [&problem](const std::string& part) {
      if (part.empty()) return;
      if (!problem.empty()) problem += "; ";
      problem += part;
    };
    add(keyring_problem_);
    s.problem = std::move(problem);
    return s;
  }

  LinuxCredentialOptions options_;
  std::shared_ptr<CredentialKeyring> keyring_;
  std::mutex refresh_mutex_;
  std::mutex mutex_;
  std::optional<Key> keyring_key_;
  bool keyring_asked_ = false;    // looked at least once
  bool keyring_settled_ = false;  // gave its key, or none runs: looking again cannot change anything
  bool keyring_runs_ = true;
  bool unlock_requested_ = false;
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
