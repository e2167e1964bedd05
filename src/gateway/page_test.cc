/*
 * Checks UnavailablePage: its Content-Length must equal the body's byte count, and a server name
 * that is not a host name is replaced by '(unnamed)' so that no header line or markup reaches the
 * page.
 */
#include "gateway/page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvo::gateway {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(UnavailablePage, IsA503WithALengthThatFitsItsBody) {
  std::string page = UnavailablePage("my-app-01.tunnels.test", "is not connected.");
  EXPECT_THAT(page, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  size_t split = page.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  std::string body = page.substr(split + 4);
  // The body is everything after the blank line, so a wrong Content-Length fails here.
  EXPECT_THAT(page, HasSubstr("Content-Length: " + std::to_string(body.size()) + "\r\n"));
  EXPECT_THAT(body, StartsWith("Tunnel my-app-01.tunnels.test is not connected.\n"));
  EXPECT_THAT(body, EndsWith("\n"));
}

TEST(UnavailablePage, LeavesOutAServerNameThatIsNotAHostName) {
  for (std::string sni : {std::string("a\r\nSet-Cookie: x"), std::string("<script>"),
                          std::string(300, 'a'), std::string("")}) {
    SCOPED_TRACE(sni);
    std::string page = UnavailablePage(sni, "is not a tunnel of this gateway.");
    EXPECT_THAT(page, HasSubstr("Tunnel (unnamed) is not a tunnel"));
    EXPECT_THAT(page, Not(HasSubstr("Set-Cookie")));
    EXPECT_THAT(page, Not(HasSubstr("<script>")));
  }
}

}  // namespace
}  // namespace kelvo::gateway
