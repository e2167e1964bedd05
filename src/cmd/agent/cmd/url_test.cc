/*
 * Checks parseURL through a table of inputs, each expecting either an address and TLS flag or an
 * exact error text. The error texts show which failures carry the "parse \"<input>\"" prefix,
 * namely syntax errors, and which are the bare rule errors on scheme, path and host.
 */
#include "cmd/agent/cmd/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace kelvo::cmd {
namespace {

TEST(ParseURLTest, Table) {
  struct Case {
    const char* in;
    const char* address;  // empty when an error is expected
    bool tls;
    const char* error;
  };
  // Notable cases: "localhost:8080" parses with the scheme "localhost"; "http:host" is opaque and
  // so has no host; a port of any length of digits passes unchanged; "%2F" unescapes to "/",
  // giving the path "//".
  const Case cases[] = {
      {"http://localhost:8080", "localhost:8080", false, ""},
      {"http://localhost:8080/", "localhost:8080", false, ""},
      {"https://example", "example:443", true, ""},
      {"HTTP://Host", "Host:80", false, ""},
      {"http://host:", "host:80", false, ""},
      {"http://host:99999999999999999999", "host:99999999999999999999", false, ""},
      {"http://host:81/?q=1#f", "host:81", false, ""},
      {"http://user:pw@host:81", "host:81", false, ""},
      {"http://[::1]:8080", "[::1]:8080", false, ""},
      {"https://[::1]", "[::1]:443", true, ""},
      {"http://h%C3%A9st", "h\xc3\xa9st:80", false, ""},
      {"localhost:8080", "", false, "unsupported URL scheme \"localhost\""},
      {"127.0.0.1:8080", "", false,
       "parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon"},
      {":8080", "", false, "parse \":8080\": missing protocol scheme"},
      {"http://host:x", "", false, "parse \"http://host:x\": invalid port \":x\" after host"},
      {"ftp://host", "", false, "unsupported URL scheme \"ftp\""},
      {"", "", false, "unsupported URL scheme \"\""},
      {"http://host/api", "", false, "URL path must be /, got \"/api\""},
      {"http://host//", "", false, "URL path must be /, got \"//\""},
      {"http://host/%2F", "", false, "URL path must be /, got \"//\""},
      {"ftp://host/api", "", false, "unsupported URL scheme \"ftp\""},
      {"http://:8080", "", false, "hostname should be specified"},
      {"http:host", "", false, "hostname should be specified"},
      {"http://", "", false, "hostname should be specified"},
      {"http://ho st", "", false, "parse \"http://ho st\": invalid character \" \" in host name"},
      {"http://host/%zz", "", false, "parse \"http://host/%zz\": invalid URL escape \"%zz\""},
      {"http://host\n", "", false,
       "parse \"http://host\\n\": net/url: invalid control character in URL"},
      {"http://[::1", "", false, "parse \"http://[::1\": missing ']' in host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseURL(c.in);
    // A non-empty error string means the case must fail with exactly that text, and its address
    // and tls fields are not looked at.
    if (*c.error != '\0') {
      EXPECT_THAT(got, testing::ErrorText(std::string(c.error)));
      continue;
    }
    // ASSERT so that a failed parse stops before the result is dereferenced.
    ASSERT_THAT(got, testing::IsOk());
    EXPECT_EQ(got->address, c.address);
    EXPECT_EQ(got->tls, c.tls);
  }
}

}  // namespace
}  // namespace kelvo::cmd
