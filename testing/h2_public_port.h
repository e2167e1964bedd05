// A public port on our own engine: every TCP connection accepted on it
// becomes one `Dial` stream to the current agent, relayed on the engine's
// loop both ways.
//
//   auto port = testing::H2PublicPort::create(loop, "127.0.0.1", 8080);
//   loop.post([&] { (*port)->setAgent(client.get()); });   // an h2::Client
//
// Each direction is back-pressured: a TCP read is sent as one `Data` of at
// most 1,000,000 bytes, no larger than the stream may send now, and the next
// read waits until that message is framed; received payload is acknowledged
// to the agent only once the socket has taken it. The public client's end of
// stream ends the request stream (the agent's local service sees a
// half-close); the stream's end closes the socket, after what was received
// is written and, on OK, after a TCP half-close that lets the client read to
// the end. A reset from the client, or a socket error, cancels the stream.
// When descriptors run out, accepting pauses and resumes a moment later.
// Sockets get TCP_NODELAY: small exchanges must not wait for delayed ACKs.
//
// `testing::PublicPort` is the same on gRPC C++, the independent reference;
// this one is for kelvo-devgw, which must not link gRPC.
//
// Thread-safety: `create`, the destructor and the ForTest counters from any
// thread but the loop's; `setAgent` on the loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "h2/client.h"
#include "h2/loop.h"
#include "net/fd.h"

namespace kelvo::testing {

class H2PublicPort {
 public:
  // Listens on `host:port` (port 0 picks a free one) and accepts on `loop`.
  static Result<std::unique_ptr<H2PublicPort>> create(h2::Loop& loop, const std::string& host,
                                                      uint16_t port = 0);
  // Stops accepting, cancels every stream and closes every connection;
  // returns once they are gone.
  ~H2PublicPort();
  H2PublicPort(const H2PublicPort&) = delete;
  H2PublicPort& operator=(const H2PublicPort&) = delete;

  uint16_t port() const { return port_; }

  // Where new connections go; null refuses them (closed at once). Streams
  // already open stay on the agent they started on.
  void setAgent(h2::Client* agent) { agent_ = agent; }

  // Connections open now, and accepted so far.
  size_t connectionsForTest();
  uint64_t acceptedForTest();

 private:
  class Exchange;
  class Relay;
  friend class Exchange;
  friend class Relay;

  H2PublicPort(h2::Loop& loop, net::Fd listener, uint16_t port);
  void onAcceptable();
  void pauseAccepting();
  void removeExchange(uint64_t id);

  h2::Loop& loop_;
  net::Fd listener_;
  const uint16_t port_;

  // Loop thread only.
  h2::Loop::IoId io_ = 0;
  h2::Loop::TimerId resume_ = 0;
  h2::Client* agent_ = nullptr;
  uint64_t nextId_ = 1;
  uint64_t accepted_ = 0;
  std::unordered_map<uint64_t, std::unique_ptr<Exchange>> live_;
  // Lets relays still held by a client know that the port is gone.
  std::shared_ptr<H2PublicPort*> self_;
};

}  // namespace kelvo::testing
