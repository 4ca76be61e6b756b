/*
 * Draws 16 random bytes, marks them as a version 4 UUID and formats them as hex; the prefixed ids
 * and the token are cut or joined from that text.
 */
#include "base/ids.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace tovren::ids {

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("random number generator failed");
  // The high four bits become the version, so 0xB7 turns into 0x47. In byte 8 the top two bits
  // become the variant 10, so 0xFF turns into 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string uuid_v4_simple() {
  static constexpr char hex[] = "0123456789abcdef";
  const auto b = uuid_v4_bytes();
  std::string out;
  out.reserve(32);
  for (auto byte : b) {
    out += hex[byte >> 4];
    out += hex[byte & 0x0F];
  }
  return out;
}

std::string uuid_v4_hyphenated() {
  const std::string s = uuid_v4_simple();
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" +
         s.substr(20);
}

// The first 12 digits come from bytes 0 to 5, ahead of the fixed version digit, so all 48 bits are
// random.
std::string new_meeting_id() { return "mtg_" + uuid_v4_simple().substr(0, 12); }
std::string new_dictation_id() { return "dct_" + uuid_v4_simple().substr(0, 10); }
std::string new_sign_in_nonce() { return "dn_" + uuid_v4_simple(); }
std::string new_ui_token() { return uuid_v4_simple() + uuid_v4_simple(); }

bool is_meeting_id(std::string_view id) {
  if (id.size() != 16 || id.substr(0, 4) != "mtg_") return false;
  for (char c : id.substr(4))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace tovren::ids
