/*
 * Compares whole headers byte for byte for IPv4, IPv4-mapped, IPv6, mixed families and a non-IP
 * source; the signature is spelled out here as bytes, apart from kProxySignature.
 */
#include "gateway/proxy_header.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace kelvo::gateway {
namespace {

sockaddr_storage addr(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  if (std::strchr(ip, ':') == nullptr) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, ip, &in.sin_addr);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &in6.sin6_addr);
  }
  return ss;
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) {
    s.push_back(static_cast<char>(c));
  }
  return s;
}

const std::string kSig =
    bytes({0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a});

// The expected bytes carry the two port fields last, each in network order as the socket address
// held it.
TEST(ProxyHeaderV2, EncodesTheVisitorAndTheGatewayAddress) {
  sockaddr_storage none{};
  // AF_UNIX is neither IPv4 nor IPv6, so endpointOf leaves it unspecified and the header falls
  // back to LOCAL.
  none.ss_family = AF_UNIX;
  // The 12-byte prefix that as6 puts before an IPv4 address when the other end is IPv6.
  const std::string v6Mapped = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff});
  const struct {
    const char* name;
    sockaddr_storage src, dst;
    std::string want;
  } cases[] = {
      {"IPv4", addr("203.0.113.7", 51000), addr("192.0.2.1", 443),
       kSig +
           bytes({0x21, 0x11, 0x00, 0x0c, 203, 0, 113, 7, 192, 0, 2, 1, 0xc7, 0x38, 0x01, 0xbb})},
      {"IPv4-mapped on a dual-stack socket counts as IPv4", addr("::ffff:203.0.113.7", 51000),
       addr("::ffff:192.0.2.1", 2222),
       kSig +
           bytes({0x21, 0x11, 0x00, 0x0c, 203, 0, 113, 7, 192, 0, 2, 1, 0xc7, 0x38, 0x08, 0xae})},
      {"IPv6", addr("2001:db8::1", 1), addr("2001:db8::2", 443),
       kSig + bytes({0x21, 0x21, 0x00, 0x24}) +
           bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) +
           bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}) +
           bytes({0x00, 0x01, 0x01, 0xbb})},
      {"mixed families: both as IPv6", addr("203.0.113.7", 1), addr("2001:db8::2", 443),
       kSig + bytes({0x21, 0x21, 0x00, 0x24}) + v6Mapped + bytes({203, 0, 113, 7}) +
           bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}) +
           bytes({0x00, 0x01, 0x01, 0xbb})},
      {"no address: LOCAL", none, addr("192.0.2.1", 443), kSig + bytes({0x20, 0x00, 0x00, 0x00})},
  };
  // Each case shows its name on failure, and EXPECT_EQ on std::string prints both byte strings.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProxyHeaderV2(c.src, c.dst), c.want);
  }
}

}  // namespace
}  // namespace kelvo::gateway
