/*
 * Table tests for the command-line parsers: the forms ParseTCPPort accepts, the error text each
 * rejected form must contain, ParseListenAddress's need for a port, and ParseDuration and
 * FormatDuration from gateway/duration.h.
 */
#include "gateway/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/duration.h"

namespace kelvo::gateway {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

TEST(ParseTCPPort, TakesAnOptionalHostAPortAndATunnel) {
  const struct {
    const char* text;
    const char* host;
    uint16_t port;
    const char* tunnel;
  } good[] = {
      {"2222=my-app-01", "", 2222, "my-app-01"},
      {"127.0.0.1:8080=My-App-01", "127.0.0.1", 8080, "my-app-01"},
      {"[::1]:65535=my-app-01", "::1", 65535, "my-app-01"},
      {":22=my-app-01", "", 22, "my-app-01"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto p = ParseTCPPort(c.text);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->tunnel, c.tunnel);
  }
  // Each bad row names a substring of the expected error, so the test pins which check fires:
  // '=my-app-01' reaches parsePort with an empty port, and '::1:22' is refused for its unbracketed
  // colon.
  const struct {
    const char* text;
    const char* says;
  } bad[] = {
      {"2222", "write [HOST:]PORT=TUNNEL"},  {"=my-app-01", "invalid port"},
      {"0=my-app-01", "out of range"},       {"65536=my-app-01", "out of range"},
      {"22x=my-app-01", "invalid port"},     {"2222=short", "at least 8"},
      {"2222=bad_name_1", "invalid tunnel"}, {"::1:22=my-app-01", "in brackets"},
      {"[::1:22=my-app-01", "invalid host"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto p = ParseTCPPort(c.text);
    ASSERT_FALSE(p.ok());
    EXPECT_THAT(p.error().text(), HasSubstr(c.says));
  }
}

TEST(ParseListenAddress, NeedsAPort) {
  auto any = ParseListenAddress(":443");
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any->first, "");
  EXPECT_EQ(any->second, 443);
  // Without portAlone a bare number has no colon and is refused; 'host:' leaves an empty port.
  EXPECT_FALSE(ParseListenAddress("443").ok());
  EXPECT_FALSE(ParseListenAddress("host:").ok());
}

TEST(ParseDuration, ReadsUnitsAndSumsThem) {
  const struct {
    const char* text;
    // -1 marks text that must fail; the rows show units summed, as 1m30s giving 90000 ms, while a
    // bare nonzero number, fractions, signs, spaces, days and an overflowing hour count are
    // refused.
    int64_t ms;  // -1: invalid
  } cases[] = {
      {"30s", 30000},   {"500ms", 500},       {"10m", 600000}, {"1h", 3600000},
      {"1m30s", 90000}, {"1h0m5ms", 3600005}, {"0", 0},        {"0s", 0},
      {"", -1},         {"10", -1},           {"s", -1},       {"1.5s", -1},
      {"-1s", -1},      {"1d", -1},           {"1 s", -1},     {"99999999999999999h", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    if (c.ms < 0) {
      EXPECT_FALSE(d.ok());
    } else {
      ASSERT_TRUE(d.ok()) << d.error().text();
      EXPECT_EQ(d->count(), c.ms);
    }
  }
}

TEST(FormatDuration, IsReadBackAsTheSame) {
  for (int64_t ms : {0, 1, 500, 1000, 90000, 3600000, 3600005, 86400000}) {
    SCOPED_TRACE(ms);
    // Each value is formatted and parsed back, so FormatDuration must only write forms
    // ParseDuration accepts, including 0 and a whole day.
    auto back = ParseDuration(FormatDuration(milliseconds(ms)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->count(), ms);
  }
  EXPECT_EQ(FormatDuration(milliseconds(90000)), "1m30s");
}

}  // namespace
}  // namespace kelvo::gateway
