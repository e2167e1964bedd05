// TCP connections.
//
//   auto conn = net::DialTCP(ctx, "localhost:8080");
//   if (!conn.ok()) return conn.error();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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
  // How long sent data may stay unacknowledged (TCP_USER_TIMEOUT) before the
  // kernel fails the connection; zero leaves the kernel's retransmission
  // limit (about 15 minutes), which keep-alive does not shorten while data is
  // in flight.
  std::chrono::milliseconds userTimeout{0};
};

// Connects to "host:port" ("[v6]:port" for IPv6 literals), trying every
// resolved address in turn. TCP_NODELAY is set. Cancelling `ctx` ends a
// connect in progress promptly with the context's error.
Result<ConnPtr> DialTCP(const Context& ctx, const std::string& address, DialOptions options = {});

// A TCP connect under way, for code that waits on its socket itself.
class PendingDial {
 public:
  // The socket to wait on until it is writable (or reports an error).
  int fd() const { return fd_.get(); }
  // Once the socket is ready: the connection, or the connect's error as
  // DialTCP words it. Call once.
  Result<ConnPtr> finish();

 private:
  friend std::optional<Result<PendingDial>> StartDialTCP(const std::string&, DialOptions);
  PendingDial(Fd fd, std::string target, DialOptions options)
      : fd_(std::move(fd)), target_(std::move(target)), options_(options) {}
  Fd fd_;
  std::string target_;
  DialOptions options_;
};

// Starts connecting to `address` without waiting when its host is an IP
// address; nothing when it is a name, whose lookup could wait on the network
// (use DialTCP then). The options' timeout does not apply.
std::optional<Result<PendingDial>> StartDialTCP(const std::string& address,
                                                DialOptions options = {});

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
