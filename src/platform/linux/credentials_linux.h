#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/credentials.h"

namespace tovren::platform {

struct LinuxCredentialOptions {
  // Folder of the key file used when no Secret Service keeps the key; empty: $XDG_CONFIG_HOME/tovren-desktop
  // or ~/.config/tovren-desktop.
  std::filesystem::path key_dir;
  bool use_secret_service = true;
  std::chrono::milliseconds secret_service_deadline{1500};
};

// AES-256-GCM with a random 32-byte key per user, kept in the Secret Service when one answers in time,
// else in a 0600 key file. The key is found or made on first use, not at construction.
std::shared_ptr<CredentialProtector> make_linux_credential_protector(LinuxCredentialOptions options = {});

// The key file's folder as the defaults give it (nullopt when neither variable nor a home folder exists).
std::optional<std::filesystem::path> default_credential_key_dir();

}  // namespace tovren::platform
