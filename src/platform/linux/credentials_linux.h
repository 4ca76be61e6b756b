#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/credentials.h"

namespace tovren::platform {

// Where a key may be kept besides the key file: the Secret Service in the program, a scripted stand-in in
// tests. Both calls may block up to the deadline.
class CredentialKeyring {
 public:
  struct Lookup {
    bool answered = false;              // the keyring replied (found or not found) within the deadline
    std::optional<std::string> secret;  // what it holds, when it replied with something
  };
  virtual ~CredentialKeyring() = default;
  virtual Lookup lookup(std::chrono::milliseconds deadline) = 0;
  virtual bool store(const std::string& secret, std::chrono::milliseconds deadline) = 0;
};

struct LinuxCredentialOptions {
  // Folder of the key file; empty: $XDG_CONFIG_HOME/tovren-desktop or ~/.config/tovren-desktop.
  std::filesystem::path key_dir;
  bool use_secret_service = true;
  std::chrono::milliseconds secret_service_deadline{1500};
  // The keyring to use instead of the Secret Service (tests); null: the Secret Service when a session bus
  // is known and use_secret_service is set.
  std::shared_ptr<CredentialKeyring> keyring;
};

// AES-256-GCM with a random 32-byte key per user, kept in the keyring when one answers, else in a 0600 key
// file. Unprotecting tries the keyring's key and the key file's key alike. The keyring is asked only by
// refresh_keys; a key file that cannot be used is moved aside and a new one is made when a key is needed.
std::shared_ptr<CredentialProtector> make_linux_credential_protector(LinuxCredentialOptions options = {});

// The Secret Service as a keyring (needs a session bus).
std::shared_ptr<CredentialKeyring> make_secret_service_keyring();

// The key file's folder as the defaults give it (nullopt when neither variable nor a home folder exists).
std::optional<std::filesystem::path> default_credential_key_dir();

}  // namespace tovren::platform
