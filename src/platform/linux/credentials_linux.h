#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/credentials.h"

namespace tovren::platform {

// Where the key is kept when a keyring runs: the Secret Service in the program, a scripted stand-in in
// tests. A locked keyring is not an empty one: only `Empty` allows a new key to be stored there.
class CredentialKeyring {
 public:
  enum class State {
    Found,      // the key, from an unlocked item
    Empty,      // the keyring answered, holds no key, and its default collection takes one without a prompt
    Locked,     // a key item or the default collection is locked: what it holds is not known yet
    NoKeyring,  // no Secret Service runs (or it has nowhere to keep a key): the key file serves
    NoAnswer,   // the bus or the service did not answer in time
  };
  struct Lookup {
    State state = State::NoAnswer;
    std::optional<std::string> secret;  // with Found
  };
  virtual ~CredentialKeyring() = default;
  // Never shows a prompt, so giving it up at the deadline harms nothing.
  virtual Lookup lookup(std::chrono::milliseconds deadline) = 0;
  // Called after lookup said Empty; true once the keyring holds the secret.
  virtual bool store(const std::string& secret, std::chrono::milliseconds deadline) = 0;
  // Asks the user to unlock what holds the key and returns at once. The prompt stays up as long as the user
  // needs: it is never cancelled by a time limit. Its outcome shows in the next lookup.
  virtual void request_unlock() = 0;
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

// AES-256-GCM with a random 32-byte key per user. Where a keyring runs the key lives there (a key file left
// from a run without one is moved into it, then removed); the 0600 key file serves only where none runs.
// Unprotecting tries the keyring's key and the key file's key alike. While the keyring is locked no new key
// is made anywhere: it may hold the key of what is stored. A key file that cannot be used is moved aside.
std::shared_ptr<CredentialProtector> make_linux_credential_protector(LinuxCredentialOptions options = {});

// The Secret Service as a keyring (needs a session bus).
std::shared_ptr<CredentialKeyring> make_secret_service_keyring();

// The key file's folder as the defaults give it (nullopt when neither variable nor a home folder exists).
std::optional<std::filesystem::path> default_credential_key_dir();

}  // namespace tovren::platform
