#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace tovren {

// Wall clock in whole Unix milliseconds; 0 when the clock reads before 1970.
std::uint64_t now_unix_ms();
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);

// RFC 3339 in UTC with the offset "+00:00" and 0, 3, 6 or 9 fraction digits (as few as the value needs).
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string rfc3339_utc_now();

}  // namespace tovren
