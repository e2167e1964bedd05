// The gateway dialer: one fresh, authenticated, hello-checked gateway connection per call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "net/conn.h"
#include "net/tls.h"
#include "reverse.pb.h"

namespace kelvo::reverse {

// Makes one gateway connection, past the TLS handshake and the hello exchange.
using Dialer = std::function<Result<net::ConnPtr>(const Context& ctx)>;

// Builds a Dialer for "hostname:port". Does no input or output; cannot fail.
Dialer GatewayDialer(std::shared_ptr<const net::TLSConfig> cfg, std::string hostname,
                     uint16_t port, ClientHello hello, Logger logger);

}  // namespace kelvo::reverse
