// Relays bytes between a connection and one end of a socket pair.
//
// gRPC serves (and dials) only over descriptors it owns, so a connection of
// ours reaches it through a socket pair: gRPC gets one end, a `Bridge` copies
// between the other end and the connection.
//
//   auto pair = serve::MakeSocketPair();
//   serve::SetNonBlocking(pair->second.get());
//   grpc::AddInsecureChannelFromFd(server, pair->second.release());
//   serve::Bridge bridge(std::move(conn), std::move(pair->first), [] {});
//
// End of the connection's read side shuts the socket toward gRPC down both ways; end
// of the socket's read side (gRPC closed its end) closes the connection. Once
// both directions are over the connection is closed and `onEnd` runs, once,
// on a bridge thread.
//
// Thread-safety: `close` and `done` may be called from any thread. The
// destructor closes and joins both relay threads; it must not run on a relay
// thread (so not from `onEnd`).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "net/conn.h"
#include "serve/fd.h"

namespace kelvo::serve {

class Bridge {
 public:
  Bridge(net::ConnPtr conn, Fd sock, std::function<void()> onEnd);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Ends both directions at once and closes the connection.
  void close();
  // Whether both directions are over (the relay threads are finishing).
  bool done() const { return ended_.load() == 2; }

 private:
  void connToSock();
  void sockToConn();
  void finishOne();

  net::ConnPtr conn_;
  Fd sock_;
  std::function<void()> onEnd_;
  std::atomic<int> ended_{0};
  std::jthread up_;
  std::jthread down_;
};

}  // namespace kelvo::serve
