#pragma once
// Identifiers and tokens, all drawn from random version-4 UUIDs (OpenSSL's RAND_bytes).
#include <array>
#include <cstdint>
#include <string>

namespace tovren::ids {

std::array<std::uint8_t, 16> uuid_v4_bytes();
std::string uuid_v4_hyphenated();  // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case
std::string uuid_v4_simple();      // the same 32 lower-case hex digits without hyphens

std::string new_meeting_id();    // "mtg_" + 12 hex digits
std::string new_dictation_id();  // "dct_" + 10 hex digits
std::string new_sign_in_nonce(); // "dn_" + 32 hex digits
std::string new_ui_token();      // 64 hex digits (two UUIDs)

// "mtg_" followed by exactly 12 of 0-9 a-f: the only session ids that may build spool paths.
bool is_meeting_id(std::string_view id);

}  // namespace tovren::ids
