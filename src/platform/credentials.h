#pragma once
// Protection of the stored credentials for the current user. The protected form is opaque bytes that only
// this user on this machine can turn back.
#include <optional>
#include <string>
#include <string_view>

namespace tovren::platform {

// Every protected blob of this program starts with these bytes, so a protected value can be told from a
// plain credential that an older version stored.
inline constexpr std::string_view kProtectedCredentialMagic = "TVRCRED1";

// What the key sources have told so far.
struct CredentialKeyStatus {
  // Every source has answered: looking again cannot find a key that is not known already.
  bool settled = true;
  // Why a stored value may not open, as a sentence part for the user ("the keyring did not answer"); empty
  // when nothing is wrong with the sources.
  std::string problem;
};

// unprotect uses only the keys found so far and never waits, so it may run on any thread and under the
// configuration lock. protect may ask a keyring that was never asked (briefly: looking never prompts), so it
// runs off the event loop and with no lock held, as refresh_keys does.
class CredentialProtector {
 public:
  virtual ~CredentialProtector() = default;
  // Throws Error when protection is impossible (no key can be made or stored).
  virtual std::string protect(std::string_view plain) = 0;
  // True when the bytes carry this program's protected form (whether or not they still unprotect).
  virtual bool is_protected_form(std::string_view blob) const = 0;
  // The plain text, or nullopt when no key found so far opens the bytes (wrong key, tampered, not ours).
  virtual std::optional<std::string> unprotect(std::string_view blob) = 0;
  // Asks the key sources that have not answered yet; may block for a keyring's deadline, so it runs off the
  // event loop and with no lock held. A locked keyring is asked to unlock (the prompt stays until the user
  // answers; this call does not wait for it) and counts as not answered. A key once found is kept for the
  // life of the protector.
  virtual CredentialKeyStatus refresh_keys() { return {}; }
};

}  // namespace tovren::platform
