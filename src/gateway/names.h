// Tunnel host names under the gateway's domain: which tunnel a visitor's
// server name selects, and whether an agent's certificate names a tunnel.
//
//   auto tunnel = TunnelOfHost("My-App-01.tunnels.test", "tunnels.test");   // "my-app-01"
//   auto agent = AgentTunnel(commonName, serverName, domain);
//   if (!agent.ok()) log.warn("agent refused", {Field::error(agent.error())});
//
// Host names compare without regard to ASCII case, as DNS does; the tunnel
// names returned are lower-cased so that they can key a table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::gateway {

// ASCII lower case.
std::string LowerASCII(std::string_view s);

// The tunnel that `host` names: its first label when the rest is `domain`
// and that label is a valid tunnel name; nothing otherwise.
std::optional<std::string> TunnelOfHost(std::string_view host, std::string_view domain);

// The tunnel of an agent whose verified certificate has the common name
// `commonName` and who sent the server name `serverName`: the common name
// must be "<tunnel>.<domain>" with a valid tunnel name, and the server name
// the same host. The error says which rule failed.
Result<std::string> AgentTunnel(std::string_view commonName, std::string_view serverName,
                                std::string_view domain);

}  // namespace kelvo::gateway
