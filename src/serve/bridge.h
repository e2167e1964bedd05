// Relays bytes between a connection and one end of a socket pair.
//
// The test gateway checks our HTTP/2 engine against gRPC C++, whose client
// dials only over descriptors it owns, so a connection of ours (TLS, past the
// hello) reaches it through a socket pair: gRPC gets one end, a `Bridge`
// copies between the other end and the connection. The agent itself serves on
// its own engine and uses none of this.
//
//   auto pair = serve::MakeSocketPair();
//   serve::SetNonBlocking(pair->second.get());
//   auto channel = grpc::CreateInsecureChannelFromFd("agent", pair->second.release());
//   serve::Bridge bridge(std::move(conn), std::move(pair->first), [] {});
//
// End of the connection's read side shuts the socket toward gRPC down both ways; end
// of the socket's read side (gRPC closed its end) closes the connection. Once
// both directions are over the connection is closed and `onEnd` runs, once.
//
// The relay has no threads of its own: it runs on the process's shared
// poller, without waiting, whenever either side is ready. A chunk that gRPC
// writes from the poller's thread (a send started there) is therefore
// relayed on that same thread, without a hand-over. If the poller cannot be
// had (descriptors exhausted) the bridge ends at once.
//
// Thread-safety: `close` and `done` may be called from any thread. `onEnd`
// runs on the poller's thread; the destructor must not (so not from `onEnd`).
#pragma once

#include <functional>
#include <memory>

#include "net/conn.h"
#include "net/poller.h"
#include "serve/fd.h"

namespace kelvo::serve {

class Bridge {
 public:
  Bridge(net::ConnPtr conn, Fd sock, std::function<void()> onEnd);
  // Closes both sides; the descriptors are released once no relay step is
  // running any more.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Ends both directions at once and closes the connection.
  void close();
  // Whether both directions are over.
  bool done() const;

 private:
  class Relay;
  std::shared_ptr<net::Poller> poller_;
  std::shared_ptr<Relay> relay_;
};

}  // namespace kelvo::serve
