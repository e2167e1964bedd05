// TCP connections.
//
//   auto conn = net::DialTCP(ctx, "localhost:8080");
//   if (!conn.ok()) return conn.error();
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"

namespace kelvo::net {

struct DialOptions {
  // Bounds the whole connect; zero means only the operating system's limit.
  std::chrono::nanoseconds timeout{0};
  // TCP keep-alive period; zero leaves keep-alive off.
  std::chrono::seconds keepAlive{15};
};

// Connects to "host:port" ("[v6]:port" for IPv6 literals), trying every
// resolved address in turn. TCP_NODELAY is set. Cancelling `ctx` ends a
// connect in progress promptly with the context's error.
Result<ConnPtr> DialTCP(const Context& ctx, const std::string& address, DialOptions options = {});

// Splits "host:port" / "[host]:port" at the last colon, brackets removed.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address);

}  // namespace kelvo::net
