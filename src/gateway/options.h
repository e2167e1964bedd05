// What a gateway is told: its domain, its ports and its limits.
//
//   GatewayOptions o;
//   o.domain = "tunnels.example.com";
//   auto port = ParseTCPPort("127.0.0.1:2222=my-app-01");
//   if (port.ok()) o.tcpPorts.push_back(*port);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvo::gateway {

// A plain TCP port whose every connection is one stream of `tunnel`.
struct TCPPort {
  std::string host;  // empty: every address
  uint16_t port = 0;
  std::string tunnel;  // lower-cased
};

struct GatewayOptions {
  // Agents and visitors use <tunnel>.<domain>.
  std::string domain;
  // The TLS port; an empty host listens on every address (IPv6 and IPv4).
  std::string listenHost;
  uint16_t listenPort = 443;
  std::vector<TCPPort> tcpPorts;
  // A PROXY protocol v2 header opens every visitor stream.
  bool proxyProtocol = false;

  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds helloTimeout{std::chrono::seconds(10)};
  // TLS handshakes in progress at once; at the cap the oldest makes room.
  size_t maxHandshakes = 512;
  size_t maxAgents = 1000;
  size_t maxStreamsPerTunnel = 10000;
  std::chrono::milliseconds visitorIdleTimeout{std::chrono::hours(1)};
  std::chrono::milliseconds echoInterval{std::chrono::seconds(30)};
  std::chrono::milliseconds echoTimeout{std::chrono::seconds(15)};
};

// "[HOST:]PORT=TUNNEL" as --tcp takes it; the tunnel must be a valid tunnel
// name. IPv6 hosts go in brackets: "[::1]:2222=my-app-01".
Result<TCPPort> ParseTCPPort(std::string_view text);

// "HOST:PORT" or ":PORT" as --listen takes it.
Result<std::pair<std::string, uint16_t>> ParseListenAddress(std::string_view text);

}  // namespace kelvo::gateway
