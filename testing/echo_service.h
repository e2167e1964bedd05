// A local service for end-to-end tests: on each connection it writes an
// optional greeting, then echoes every byte back until the peer's end.
//
//   testing::EchoService local("one:");
//   startAgent(..., local.url());
//   EXPECT_EQ(local.accepted(), 1);
//
// Thread-safety: every method from any thread. The destructor stops
// accepting and closes every connection still open.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.h"

namespace kelvo::testing {

class EchoService {
 public:
  explicit EchoService(std::string greeting = "");
  ~EchoService();
  EchoService(const EchoService&) = delete;
  EchoService& operator=(const EchoService&) = delete;

  std::string url() const;
  uint16_t port() const { return listener_->port(); }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  const std::string greeting_;
  std::unique_ptr<net::TCPListener> listener_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::list<std::shared_ptr<net::Conn>> conns_;  // guarded by mu_
  std::list<std::jthread> workers_;              // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace kelvo::testing
