// A loopback TCP service for tests: every accepted connection runs `handler`
// on a thread of its own, and the service ends its side when the handler
// returns.
//
//   testing::LocalService svc(testing::EchoHandler);
//   ... dial svc.address() ...
//   EXPECT_LE(svc.maxOpen(), 64u);      // connections open at once, at most
//
// Thread-safety: every method from any thread. Destruction shuts every
// connection down, which ends handlers blocked on their socket, and joins
// their threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "net/fd.h"

namespace kelvo::testing {

class LocalService {
 public:
  using Handler = std::function<void(int fd)>;
  // `rcvbuf`, when set, is the receive buffer of every accepted connection
  // (set on the listener, so that it holds from the handshake on).
  explicit LocalService(Handler handler, int rcvbuf = 0);
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;

  // Connections accepted so far, open now (handler still running), and the
  // most that were open at once.
  size_t accepted() const;
  size_t open() const;
  size_t maxOpen() const;

 private:
  Handler handler_;
  net::Fd fd_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::list<net::Fd> conns_;         // guarded by mu_
  std::list<std::jthread> threads_;  // guarded by mu_
  size_t accepted_ = 0;              // guarded by mu_
  size_t open_ = 0;                  // guarded by mu_
  size_t maxOpen_ = 0;               // guarded by mu_
  std::jthread acceptor_;
};

// Writes back everything it reads until the peer ends its side.
void EchoHandler(int fd);

// Reads until the peer ends its side; returns what was read.
std::string ReadToEnd(int fd);

// Writes all of `data`; false on an error.
bool WriteAll(int fd, const std::string& data);

}  // namespace kelvo::testing
