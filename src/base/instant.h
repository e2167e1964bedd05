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

struct Instant {
  SysNanos time{};
  // Seconds east of UTC.
  int32_t offsetSeconds = 0;
  // Zone abbreviation for the %v form ("UTC", "CET"); empty prints the offset.
  std::string zone = "UTC";

  static Instant utc(SysNanos t) { return Instant{t, 0, "UTC"}; }
  // `t` in the machine's local zone (offset and abbreviation from the C library).
  static Instant local(SysNanos t);
  static Instant nowLocal() { return local(std::chrono::system_clock::now()); }

  bool isZero() const { return time == SysNanos{}; }
  friend bool operator==(const Instant& a, const Instant& b) { return a.time == b.time; }
  friend auto operator<=>(const Instant& a, const Instant& b) { return a.time <=> b.time; }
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
