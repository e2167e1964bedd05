// An instant together with the zone it is shown in.
//
// Certificate times are UTC with whole seconds; a tunnel bundle's expiry is in
// the issuing machine's local zone at full clock resolution. Both print in
// their own zone, so the zone travels with the value.
//
//   Instant e = Instant::utc(notAfter);
//   formatV(e);        // "2021-01-05 10:00:00 +0000 UTC"
//   formatRFC3339(e);  // "2021-01-05T10:00:00Z"
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// Seconds and nanoseconds since the Unix epoch, so that every date a secrets
// file can name (years 0 to 9999) is representable; 64-bit nanoseconds end in 2262.
struct Instant {
  int64_t unixSeconds = kZeroUnixSeconds;
  uint32_t nanos = 0;  // 0..999999999
  // Seconds east of UTC.
  int32_t offsetSeconds = 0;
  // Zone abbreviation for the %v form ("UTC", "CET"); empty prints the offset.
  std::string zone = "UTC";

  // The zero instant, January 1 of year 1, 00:00:00 UTC: what an unset time reads as.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  static Instant utc(SysNanos t);
  static Instant utcSeconds(int64_t unixSeconds) { return Instant{unixSeconds, 0, 0, "UTC"}; }
  // `t` in the machine's local zone (offset and abbreviation from the C library).
  static Instant local(SysNanos t);
  static Instant nowLocal() { return local(std::chrono::system_clock::now()); }

  bool isZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  // Nanoseconds since the epoch, saturated at the ends of the 64-bit range.
  SysNanos sysTime() const;
  // The same instant shown in another zone.
  Instant in(int32_t offset, std::string zoneName) const {
    return Instant{unixSeconds, nanos, offset, std::move(zoneName)};
  }

  friend bool operator==(const Instant& a, const Instant& b) {
    return a.unixSeconds == b.unixSeconds && a.nanos == b.nanos;
  }
  friend auto operator<=>(const Instant& a, const Instant& b) {
    if (auto c = a.unixSeconds <=> b.unixSeconds; c != 0) {
      return c;
    }
    return a.nanos <=> b.nanos;
  }
};

// Parts of the instant's wall-clock time in its own zone.
struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
  uint32_t nanos;
};
CivilTime civil(const Instant& t);

// "2006-01-02 15:04:05.999999999 -0700 MST": fraction only when non-zero,
// trailing zeros dropped.
std::string formatV(const Instant& t);

// RFC 3339 with 0 to 9 fraction digits (trailing zeros dropped), "Z" for a
// zero offset, else "+hh:mm". Fails for a year outside 0..9999.
Result<std::string> formatRFC3339(const Instant& t);

// Parses RFC 3339 with an optional fraction of 1 to 9 digits. A zero offset
// gives a UTC instant; any other offset a fixed zone without a name.
Result<Instant> parseRFC3339(std::string_view text);

// The logger's form: "2006-01-02T15:04:05.000Z0700" (milliseconds, "Z" for a
// zero offset, else "+hhmm").
std::string formatLogTime(const Instant& t);

}  // namespace kelvo
