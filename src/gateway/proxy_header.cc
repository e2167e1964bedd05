/*
 * Builds a PROXY protocol version 2 header from two socket addresses. endpointOf reduces each
 * address to a family, raw address bytes and a network-order port, folding IPv4-mapped IPv6 into
 * IPv4. ProxyHeaderV2 then writes the signature, the command, the family and the addresses: two
 * IPv4 ends give the short IPv4 form, and any IPv6 end turns both into 16-byte addresses through
 * as6.
 */
#include "gateway/proxy_header.h"

#include <netinet/in.h>

#include <cstring>

namespace kelvo::gateway {

namespace {

// The signature holds a zero byte, so it is copied by this count rather than up to its terminator.
constexpr size_t kSignatureSize = 12;
constexpr char kVersion2 = 0x20;
constexpr char kCommandLocal = 0x00;
constexpr char kCommandProxy = 0x01;
constexpr char kTCP4 = 0x11;
constexpr char kTCP6 = 0x21;

struct Endpoint {
  int family = AF_UNSPEC;  // AF_INET or AF_INET6 after normalising
  unsigned char addr[16] = {};
  // Kept as the socket stores it, so its two bytes are appended unchanged.
  uint16_t port = 0;  // network order
};

Endpoint endpointOf(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    e.family = AF_INET;
    std::memcpy(e.addr, &in.sin_addr, 4);
    e.port = in.sin_port;
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    e.port = in6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      // A dual-stack socket reports IPv4 visitors this way.
      e.family = AF_INET;
      std::memcpy(e.addr, in6.sin6_addr.s6_addr + 12, 4);
    } else {
      e.family = AF_INET6;
      std::memcpy(e.addr, &in6.sin6_addr, 16);
    }
  }
  return e;
}

// `e` as IPv6: an IPv4 address becomes IPv4-mapped.
void as6(const Endpoint& e, unsigned char out[16]) {
  if (e.family == AF_INET6) {
    std::memcpy(out, e.addr, 16);
    return;
  }
  // Ten zero bytes, two 0xff bytes and then the IPv4 address make up the IPv4-mapped form.
  std::memset(out, 0, 10);
  out[10] = out[11] = 0xff;
  std::memcpy(out + 12, e.addr, 4);
}

}  // namespace

std::string ProxyHeaderV2(const sockaddr_storage& source, const sockaddr_storage& destination) {
  std::string out(kProxySignature, kSignatureSize);
  Endpoint src = endpointOf(source), dst = endpointOf(destination);
  if (src.family == AF_UNSPEC || dst.family == AF_UNSPEC) {
    // A LOCAL command with zero family and zero length: 16 bytes in all.
    out.push_back(static_cast<char>(kVersion2 | kCommandLocal));
    out.push_back(0);
    out.append(2, '\0');
    return out;
  }
  out.push_back(static_cast<char>(kVersion2 | kCommandProxy));
  const bool v4 = src.family == AF_INET && dst.family == AF_INET;
  out.push_back(v4 ? kTCP4 : kTCP6);
  // Two addresses and two 2-byte ports: 4+4+2+2 = 12 for IPv4, 16+16+2+2 = 36 for IPv6.
  const uint16_t length = v4 ? 12 : 36;
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length & 0xff));
  if (v4) {
    out.append(reinterpret_cast<const char*>(src.addr), 4);
    out.append(reinterpret_cast<const char*>(dst.addr), 4);
  } else {
    unsigned char a[16];
    as6(src, a);
    out.append(reinterpret_cast<const char*>(a), 16);
    as6(dst, a);
    out.append(reinterpret_cast<const char*>(a), 16);
  }
  out.append(reinterpret_cast<const char*>(&src.port), 2);
  out.append(reinterpret_cast<const char*>(&dst.port), 2);
  return out;
}

}  // namespace kelvo::gateway
