/*
 * Table tests for Instant's text forms: formatV with fractions and named or unnamed zones, an RFC
 * 3339 round trip that must restore both the instant and its offset, parse rejections, the
 * year-9999 limit on formatting, and the logger's millisecond form. Every case starts from the
 * fixed UTC second kT0, optionally shifted by nanoseconds or shown in another zone.
 */
#include "base/instant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace kelvo {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2021-01-05T10:00:00Z
const SysNanos kT0{seconds(1609840800)};

TEST(InstantTest, FormatV) {
  struct Case {
    Instant t;
    const char* want;
  };
  const Case cases[] = {
      {Instant::utc(kT0), "2021-01-05 10:00:00 +0000 UTC"},
      {Instant::utc(kT0 + nanoseconds(500000000)), "2021-01-05 10:00:00.5 +0000 UTC"},
      {Instant::utc(kT0 + nanoseconds(123456789)), "2021-01-05 10:00:00.123456789 +0000 UTC"},
      {Instant::utc(kT0).in(3600, "CET"), "2021-01-05 11:00:00 +0100 CET"},
      {Instant::utc(kT0).in(-(5 * 3600 + 30 * 60), ""), "2021-01-05 04:30:00 -0530 -0530"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatV(c.t), c.want);
  }
}

TEST(InstantTest, RFC3339RoundTrip) {
  struct Case {
    Instant t;
    const char* text;
  };
  const Case cases[] = {
      {Instant::utc(kT0), "2021-01-05T10:00:00Z"},
      {Instant::utc(kT0 + nanoseconds(1)), "2021-01-05T10:00:00.000000001Z"},
      {Instant::utc(kT0 + nanoseconds(120000000)), "2021-01-05T10:00:00.12Z"},
      {Instant::utc(kT0).in(3600, ""), "2021-01-05T11:00:00+01:00"},
      {Instant::utc(kT0).in(-7200, ""), "2021-01-05T08:00:00-02:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = formatRFC3339(c.t);
    EXPECT_THAT(text, testing::HasValue(std::string(c.text)));
    auto back = parseRFC3339(c.text);
    ASSERT_THAT(back, testing::IsOk());
    // operator== compares only seconds and nanoseconds, so the next line checks the offset
    // separately.
    EXPECT_EQ(*back, c.t);
    EXPECT_EQ(back->offsetSeconds, c.t.offsetSeconds);
  }
}

TEST(InstantTest, RFC3339Rejects) {
  const char* bad[] = {
      "",
      "2021-01-05",
      "2021-01-05T10:00:00",
      "2021-01-05T10:00:00.Z",
      "2021-01-05T10:00:00.1234567890Z",
      "2021-13-05T10:00:00Z",
      "2021-01-05T10:00:00+0100",
      "2021-01-05T10:00:00Z ",
      "2021-02-30T10:00:00Z",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    // Each rejected string fails in a different way: it is truncated, has no zone, has an empty or
    // ten-digit fraction, has a bad date, uses an offset without a colon, or has trailing text.
    EXPECT_FALSE(parseRFC3339(b).ok());
  }
}

TEST(InstantTest, RFC3339YearOutOfRangeFails) {
  // Converting to civil time gives year 10000, above the 9999 that formatRFC3339 allows.
  Instant t = Instant::utcSeconds(253402300800);  // 10000-01-01
  EXPECT_FALSE(formatRFC3339(t).ok());
}

TEST(InstantTest, FarDatesAndTheZeroInstant) {
  auto far = parseRFC3339("9999-12-31T23:59:59.5Z");
  ASSERT_THAT(far, testing::IsOk());
  // One second before the 10000-01-01 value used above.
  EXPECT_EQ(far->unixSeconds, 253402300799);
  EXPECT_THAT(formatRFC3339(*far), testing::HasValue(std::string("9999-12-31T23:59:59.5Z")));
  // A default Instant holds kZeroUnixSeconds, which prints as year 1 padded to four digits.
  EXPECT_THAT(formatRFC3339(Instant{}), testing::HasValue(std::string("0001-01-01T00:00:00Z")));
  EXPECT_TRUE(Instant{}.isZero());
  EXPECT_LT(Instant{}, Instant::utc(kT0));
}

TEST(InstantTest, LogTimeForm) {
  // .123999999 prints as .123, showing that milliseconds are truncated.
  EXPECT_EQ(formatLogTime(Instant::utc(kT0 + nanoseconds(123999999))), "2021-01-05T10:00:00.123Z");
  EXPECT_EQ(formatLogTime(Instant::utc(kT0).in(3600, "CET")), "2021-01-05T11:00:00.000+0100");
  // An offset of -9:30 moves 10:00 UTC back to 00:30 on the same day, printed without a colon.
  EXPECT_EQ(formatLogTime(Instant::utc(kT0).in(-(9 * 3600 + 30 * 60), "")),
            "2021-01-05T00:30:00.000-0930");
}

}  // namespace
}  // namespace kelvo
