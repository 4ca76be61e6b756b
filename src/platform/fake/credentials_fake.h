#pragma once
// A deterministic stand-in for the credential protector: the protected form is the magic followed by the
// plain bytes each XOR-ed with a fixed mask, so tests can build and inspect blobs.
#include <atomic>

#include "platform/credentials.h"

namespace tovren::platform {

class FakeCredentialProtector : public CredentialProtector {
 public:
  std::string protect(std::string_view plain) override;
  bool is_protected_form(std::string_view blob) const override;
  std::optional<std::string> unprotect(std::string_view blob) override;

  // Test switches: protection fails (as with no place to keep a key), or nothing unprotects (as with a
  // lost key).
  std::atomic<bool> fail_protect{false};
  std::atomic<bool> fail_unprotect{false};
};

}  // namespace tovren::platform
