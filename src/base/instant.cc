/*
 * Converts clock time into an Instant (Unix seconds plus nanoseconds, with an offset and zone),
 * splits it into a civil date and time in its own zone, and prints it in three text forms. It also
 * parses RFC 3339 back into an Instant. civil does the day arithmetic through std::chrono calendar
 * types, and every formatter starts from its result. Small helpers build the pieces: two-digit
 * fields, the signed offset, the date-time core and the trimmed fraction.
 */
#include "base/instant.h"

#include <time.h>

#include <cstdio>
#include <limits>

namespace kelvo {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string twoDigits(unsigned v) {
  // Only the last two decimal digits are kept: v = 130 gives "30".
  char buf[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
  return buf;
}

std::string offsetText(int32_t offset, bool colon) {
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) {
    offset = -offset;
  }
  // Seconds within the offset are dropped: -19800 becomes "-", then 330 minutes, printed as "05"
  // and "30".
  int32_t minutes = offset / 60;
  std::string out(1, sign);
  out += twoDigits(static_cast<unsigned>(minutes / 60));
  if (colon) {
    out += ':';
  }
  out += twoDigits(static_cast<unsigned>(minutes % 60));
  return out;
}

std::string dateTime(const CivilTime& c, char sep) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u%c%02u:%02u:%02u", static_cast<long long>(c.year),
                c.month, c.day, sep, c.hour, c.minute, c.second);
  return buf;
}

// ".123" for 123000000 ns; empty for zero.
std::string trimmedFraction(uint32_t nanos) {
  if (nanos == 0) {
    return "";
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09u", nanos);
  std::string out = buf;
  // The loop always stops, because a non-zero value has some non-zero digit: 500000000 prints as
  // ".500000000" and is trimmed to ".5".
  while (out.back() == '0') {
    out.pop_back();
  }
  return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  // On any failure, *out is left untouched.
  if (pos + n > s.size()) {
    return false;
  }
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Instant Instant::utc(SysNanos t) {
  // floor rounds toward negative infinity, so nanos stays within 0..999999999 even before the
  // epoch: -0.5 s gives seconds -1 and nanos 500000000.
  auto secs = floor<seconds>(t);
  return Instant{secs.time_since_epoch().count(), static_cast<uint32_t>((t - secs).count()), 0,
                 "UTC"};
}

Instant Instant::local(SysNanos t) {
  Instant out = utc(t);
  time_t secs = static_cast<time_t>(out.unixSeconds);
  struct tm tm {};
  localtime_r(&secs, &tm);
  // The offset and abbreviation come from the tm that localtime_r filled in for this second.
  out.offsetSeconds = static_cast<int32_t>(tm.tm_gmtoff);
  out.zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return out;
}

SysNanos Instant::sysTime() const {
  // Nine digits of seconds less one, so adding up to 999999999 nanoseconds cannot overflow
  // int64_t.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (unixSeconds > kMax) {
    return SysNanos::max();
  }
  if (unixSeconds < -kMax) {
    return SysNanos::min();
  }
  return SysNanos(seconds(unixSeconds) + nanoseconds(nanos));
}

CivilTime civil(const Instant& t) {
  int64_t local = t.unixSeconds + t.offsetSeconds;
  // Floor division for negative times: local = -1 gives dayNumber -1 and secOfDay 86399, i.e.
  // 23:59:59 on 1969-12-31.
  int64_t dayNumber = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secOfDay = local - dayNumber * 86400;
  std::chrono::year_month_day ymd{std::chrono::sys_days(days(static_cast<days::rep>(dayNumber)))};
  return CivilTime{static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()),
                   static_cast<unsigned>(secOfDay / 3600),
                   static_cast<unsigned>(secOfDay / 60 % 60),
                   static_cast<unsigned>(secOfDay % 60),
                   t.nanos};
}

std::string formatV(const Instant& t) {
  CivilTime c = civil(t);
  std::string out = dateTime(c, ' ') + trimmedFraction(c.nanos);
  out += ' ';
  out += offsetText(t.offsetSeconds, false);
  out += ' ';
  // With no zone name the offset is printed twice, e.g. "-0530 -0530".
  out += t.zone.empty() ? offsetText(t.offsetSeconds, false) : t.zone;
  return out;
}

Result<std::string> formatRFC3339(const Instant& t) {
  CivilTime c = civil(t);
  // The output's date field has exactly four year digits, so years outside 0..9999 are refused.
  if (c.year < 0 || c.year > 9999) {
    return Error::make("Time.MarshalJSON: year outside of range [0,9999]");
  }
  std::string out = dateTime(c, 'T') + trimmedFraction(c.nanos);
  // "Z" depends only on the offset, whatever the zone name is.
  out += t.offsetSeconds == 0 ? std::string("Z") : offsetText(t.offsetSeconds, true);
  return out;
}

Result<Instant> parseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Error::make("parsing time \"" + std::string(s) + "\" as RFC 3339: cannot parse");
  };
  int year, month, day, hour, minute, second;
  // The conditions short-circuit: the year digits are checked first, then the size. At least 20
  // characters guarantees that every index read through position 19 exists, including one
  // character after the seconds.
  if (!digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &month) ||
      s[7] != '-' || !digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, &hour) || s[13] != ':' || !digits(s, 14, 2, &minute) || s[16] != ':' ||
      !digits(s, 17, 2, &second)) {
    return bad();
  }
  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0 || n > 9) {
      return bad();
    }
    int frac = 0;
    // This cannot fail, since the loop above already checked that all n characters are digits.
    digits(s, start, n, &frac);
    nanos = static_cast<uint32_t>(frac);
    // The fraction is scaled to nanoseconds: ".12" has n = 2, so 12 becomes 120000000.
    for (size_t i = n; i < 9; ++i) {
      nanos *= 10;
    }
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Only the "+hh:mm" form is accepted; "+0100" fails the colon check.
    if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) {
    return bad();
  }
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  // ok() rejects impossible dates such as month 13 or February 30; these get a separate "out of
  // range" message.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return Error::make("parsing time \"" + std::string(s) + "\": value out of range");
  }
  // The wall time is first counted as if it were UTC, then the offset is subtracted:
  // "11:00:00+01:00" gives 11:00 less 3600 s, which is 10:00 UTC.
  int64_t wall =
      static_cast<int64_t>(std::chrono::sys_days(ymd).time_since_epoch().count()) * 86400 +
      hour * 3600 + minute * 60 + second;
  if (offset == 0) {
    return Instant{wall, nanos, 0, "UTC"};
  }
  return Instant{wall - offset, nanos, offset, ""};
}

std::string formatLogTime(const Instant& t) {
  CivilTime c = civil(t);
  char ms[8];
  // Milliseconds are truncated, not rounded: 123999999 ns prints as ".123".
  std::snprintf(ms, sizeof ms, ".%03u", c.nanos / 1000000);
  std::string out = dateTime(c, 'T') + ms;
  // This form's offset has no colon, e.g. "+0100".
  out += t.offsetSeconds == 0 ? std::string("Z") : offsetText(t.offsetSeconds, false);
  return out;
}

}  // namespace kelvo
