/*
 * Converts system clock points to Unix milliseconds or RFC 3339 text; the two functions for the
 * current time only pass the clock reading on.
 */
#include "base/time.h"

#include <ctime>
#include <cstdio>

namespace tovren {

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_unix_ms() { return unix_ms(std::chrono::system_clock::now()); }

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t nanos = ns_total % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder. Half a
  // second before the epoch gives 0 and -500000000, corrected to -1 and 500000000, which prints as
  // 23:59:59.500.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    // Picks the shortest group of digits that loses nothing: 120000000 ns prints ".120", 1500 ns
    // prints ".000001500".
    if (nanos % 1'000'000 == 0)
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    else if (nanos % 1'000 == 0)
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1'000));
    else
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    out += frac;
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace tovren
