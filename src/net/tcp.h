// TCP connections.
//
//   auto conn = net::DialTCP(ctx, "localhost:8080");
//   if (!conn.ok()) return conn.error();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/fd.h"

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

// Wraps a connected stream socket; the connection owns it from now on.
// A read or write takes its deadline when it starts: one already blocked
// without a deadline keeps waiting until data, the peer or `close` ends it.
ConnPtr NewTCPConn(Fd fd);

// A listening TCP socket. `accept` and `acceptFd` may be called from one
// thread while another calls `close`, which wakes them with errConnClosed().
class TCPListener : public Listener {
 public:
  // Listens on "host:port"; port 0 picks a free port (see `port()`).
  static Result<std::unique_ptr<TCPListener>> Listen(const std::string& address);

  Result<ConnPtr> accept() override;
  // The accepted socket itself (blocking, TCP_NODELAY set), for servers that
  // put their own protocol on it.
  Result<Fd> acceptFd();
  Error close() override;
  const Addr& addr() const override;
  uint16_t port() const;

  ~TCPListener() override;

 private:
  struct Impl;
  explicit TCPListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::net
