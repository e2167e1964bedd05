/*
 * Table tests for the host-name rules: TunnelOfHost must find a tunnel only in a single valid
 * label directly under the domain, in any ASCII case. AgentTunnel must accept a certificate common
 * name only when it is such a host and the server name equals it, and its error text must name the
 * rule that failed.
 */
#include "gateway/names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "certs/dnsname.h"

namespace kelvo::gateway {
namespace {

using ::kelvo::testing::ErrorIs;
using ::kelvo::testing::HasValue;
using ::testing::HasSubstr;

// Each row with a null tunnel must give no value; the trailing comments name the rule that refuses
// it, such as a domain that only ends a label rather than following a point.
TEST(TunnelOfHost, TakesTheFirstLabelUnderTheDomain) {
  const struct {
    const char* host;
    const char* domain;
    const char* tunnel;  // null: none
  } cases[] = {
      {"my-app-01.tunnels.test", "tunnels.test", "my-app-01"},
      {"My-App-01.TUNNELS.test", "tunnels.test", "my-app-01"},
      {"my-app-01.tunnels.test", "Tunnels.Test", "my-app-01"},
      {"tunnels.test", "tunnels.test", nullptr},
      {".tunnels.test", "tunnels.test", nullptr},
      {"a.b.tunnels.test", "tunnels.test", nullptr},         // two labels
      {"short.tunnels.test", "tunnels.test", nullptr},       // under 8
      {"my_app_01.tunnels.test", "tunnels.test", nullptr},   // pattern
      {"my-app-01.xtunnels.test", "tunnels.test", nullptr},  // not a label boundary
      {"my-app-01.tunnels.test.evil", "tunnels.test", nullptr},
      {"my-app-01.tunnels.test", "", nullptr},
      {"", "tunnels.test", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " under " + c.domain);
    auto t = TunnelOfHost(c.host, c.domain);
    if (c.tunnel == nullptr) {
      // The streamed *t is evaluated only when the expectation fails, that is when t does hold a
      // value, so it shows the tunnel that was wrongly found.
      EXPECT_FALSE(t.has_value()) << *t;
    } else {
      EXPECT_EQ(t, std::optional<std::string>(c.tunnel));
    }
  }
}

TEST(AgentTunnel, NeedsATunnelHostUnderTheDomainEqualToTheServerName) {
  // Upper case in the server name still matches the common name, and the tunnel comes back
  // lower-cased.
  EXPECT_THAT(AgentTunnel("my-app-01.tunnels.test", "MY-APP-01.tunnels.test", "tunnels.test"),
              HasValue(std::string("my-app-01")));
  const struct {
    const char* commonName;
    const char* serverName;
    const char* says;
  } cases[] = {
      {"my-app-01.other.test", "my-app-01.other.test",
       "certificate common name \"my-app-01.other.test\" is not a host under \"tunnels.test\""},
      {"tunnels.test", "tunnels.test", "is not a host under"},
      {"", "", "is not a host under"},
      {"short.tunnels.test", "short.tunnels.test",
       "certificate common name \"short.tunnels.test\": short: tunnel name must be at least 8"},
      {"my-app-01.tunnels.test", "my-app-02.tunnels.test",
       "server name \"my-app-02.tunnels.test\" differs from the certificate's common name "
       "\"my-app-01.tunnels.test\""},
      {"my-app-01.tunnels.test", "", "server name \"\" differs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commonName);
    auto t = AgentTunnel(c.commonName, c.serverName, "tunnels.test");
    // ASSERT ends the whole test at the first unexpected success, so later rows go unchecked after
    // it.
    ASSERT_FALSE(t.ok());
    EXPECT_THAT(t.error().text(), HasSubstr(c.says));
  }
  // This row is matched against certs::errInvalidTunnelName() with ErrorIs instead of by text,
  // tying AgentTunnel's failure to the certs error for a name the test expects to be invalid.
  EXPECT_THAT(AgentTunnel("my--app01.tunnels.test", "my--app01.tunnels.test", "tunnels.test"),
              ErrorIs(certs::errInvalidTunnelName()));
}

}  // namespace
}  // namespace kelvo::gateway
