// The PROXY protocol (version 2) header that tells a local service who the
// visitor is: the binary form that nginx, HAProxy and others read with
// `proxy_protocol`, sent as the first bytes of a stream.
//
//   std::string h = ProxyHeaderV2(visitorAddr, gatewayAddr);   // 28 bytes for IPv4
#pragma once

#include <sys/socket.h>

#include <string>

namespace kelvo::gateway {

// The 12-byte signature that opens every version 2 header.
inline constexpr char kProxySignature[] = "\r\n\r\n\0\r\nQUIT\n";

// A PROXY command header for a TCP connection from `source` (the visitor) to
// `destination` (the gateway's address it reached): TCP over IPv4 when both
// are IPv4 (IPv4-mapped IPv6 addresses count as IPv4), over IPv6 otherwise.
// A LOCAL header, with no addresses, when either is neither.
std::string ProxyHeaderV2(const sockaddr_storage& source, const sockaddr_storage& destination);

}  // namespace kelvo::gateway
