// The gateway dialer: one fresh, authenticated, hello-checked gateway connection per call.
//
//   Dialer dial = GatewayDialer(cfg, "t1.example.com", 443, hello, log);
//   auto conn = dial(ctx);   // TLS connection past the hello, ready for gRPC
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "net/conn.h"
#include "net/tls.h"
#include "reverse.pb.h"

namespace kelvo::reverse {

// Makes one gateway connection, past the TLS handshake and the hello exchange.
using Dialer = std::function<Result<net::ConnPtr>(const Context& ctx)>;

// Longer than a few keep-alive probes (15 s apart), far shorter than the
// kernel's retransmission limit.
inline constexpr std::chrono::milliseconds kGatewayUserTimeout = std::chrono::seconds(45);

// Time limits of one dial. A gateway that accepts TCP and then stays silent
// would otherwise hold the caller (the listener's reconnect loop) for ever.
struct GatewayDialerOptions {
  // Bounds the TCP connect and the TLS handshake together.
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(30);
  // Bounds the wait for the gateway's hello answer.
  std::chrono::nanoseconds helloTimeout = std::chrono::seconds(30);
  // How long data sent to the gateway may stay unacknowledged before the
  // connection fails (so the listener dials again). Keep-alive only probes an
  // idle connection; without this a path that died with data in flight
  // would go unnoticed for the kernel's ~15 minutes of retransmissions.
  std::chrono::milliseconds userTimeout = kGatewayUserTimeout;
};

// Builds a Dialer for "hostname:port". Does no input or output; cannot fail.
//
// Each call: checks there is exactly one client certificate (that error is
// returned unwrapped, before any network activity); dials TCP + TLS ("tcp.dial");
// confirms the handshake ("tls handshake") and the gateway's certificate for
// `hostname` ("verify hostname"); runs clientHello ("clientHello"). Any failure
// after the connect closes the connection. Cancelling the context ends a dial
// in progress promptly with an error. Safe to call from several threads.
Dialer GatewayDialer(std::shared_ptr<const net::TLSConfig> cfg, std::string hostname, uint16_t port,
                     ::reverse::ClientHello hello, Logger logger,
                     GatewayDialerOptions options = {});

// Fails with "don't know which cert to check: length=<n>" unless `cfg` holds
// exactly one client certificate.
Error checkCertificateValid(const net::TLSConfig& cfg);

// The dialled address: `hostname` unchanged, a colon, `port` in decimal.
std::string gatewayAddress(std::string_view hostname, uint16_t port);

}  // namespace kelvo::reverse
