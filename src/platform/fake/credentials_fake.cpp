/*
 * Turns plain text into a marked blob and back; the prefix tells the two forms apart, and one XOR
 * helper serves both directions.
 */
#include "platform/fake/credentials_fake.h"

#include "base/error.h"

namespace tovren::platform {

namespace {
constexpr unsigned char kMask = 0x5A;

// Applying the mask twice restores the input: 0x41 becomes 0x1B, and 0x1B becomes 0x41 again.
std::string flip(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(static_cast<unsigned char>(c) ^ kMask);
  return out;
}
}  // namespace

std::string FakeCredentialProtector::protect(std::string_view plain) {
  if (fail_protect) throw Error("Credential protection is unavailable");
  return std::string(kProtectedCredentialMagic) + flip(plain);
}

bool FakeCredentialProtector::is_protected_form(std::string_view blob) const {
  return blob.substr(0, kProtectedCredentialMagic.size()) == kProtectedCredentialMagic;
}

std::optional<std::string> FakeCredentialProtector::unprotect(std::string_view blob) {
  if (fail_unprotect || !is_protected_form(blob)) return std::nullopt;
  // The prefix check above keeps this offset within the blob; substr throws when the offset is
  // past the end.
  return flip(blob.substr(kProtectedCredentialMagic.size()));
}

}  // namespace tovren::platform
