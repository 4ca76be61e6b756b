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

class CredentialProtector {
 public:
  virtual ~CredentialProtector() = default;
  // Throws Error when protection is impossible (no key can be made or stored).
  virtual std::string protect(std::string_view plain) = 0;
  // True when the bytes carry this program's protected form (whether or not they still unprotect).
  virtual bool is_protected_form(std::string_view blob) const = 0;
  // The plain text, or nullopt when the bytes do not unprotect (wrong key, tampered, not ours).
  virtual std::optional<std::string> unprotect(std::string_view blob) = 0;
};

}  // namespace tovren::platform
