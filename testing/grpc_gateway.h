// The gRPC client side of the test gateway.
//
// After the hello the gateway is the gRPC client on the agent's connection:
//
//   auto gw = testing::GrpcGateway::create(std::move(serverSideConn));
//   ::tunnel::Data in, out;
//   grpc::ClientContext ctx;
//   (*gw)->stub().Echo(&ctx, in, &out);
//
// `RawH2` speaks HTTP/2 by hand on such a connection, for what a gRPC client
// never does on its own (pings in quick succession). `PublicPort` turns every
// TCP connection accepted on loopback into one `Dial` stream.
// `ConnQueueListener` is a `net::Listener` that yields connections a test
// pushes into it, and `ConnPair` a connected pair of plain connections.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "net/conn.h"
#include "serve/bridge.h"
#include "tunnel.grpc.pb.h"

namespace kelvo::net {
class Poller;
}  // namespace kelvo::net

namespace kelvo::testing {

// Two connected plain connections (a socket pair).
std::pair<net::ConnPtr, net::ConnPtr> ConnPair();

// The error of accepting from a closed `ConnQueueListener`.
const Error& errQueueListenerClosed();

// Yields pushed connections (or pushed errors) in order. Thread-safe.
class ConnQueueListener : public net::Listener {
 public:
  void push(net::ConnPtr conn);
  // Makes the next accept fail with `err` (after earlier pushes).
  void pushError(Error err);
  Result<net::ConnPtr> accept() override;
  Error close() override;
  const net::Addr& addr() const override;
  bool closed() const;
  // How many accepts have returned.
  int accepted() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  struct Entry {
    net::ConnPtr conn;
    Error err;
  };
  std::deque<Entry> queue_;
  bool closed_ = false;
  int accepted_ = 0;
};

class GrpcGateway {
 public:
  // Bridges `conn` to a fresh gRPC channel.
  static Result<std::unique_ptr<GrpcGateway>> create(net::ConnPtr conn);
  ~GrpcGateway();

  ::tunnel::Tunnel::Stub& stub() { return *stub_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  // Whether the bridge has ended (the agent or the gateway closed).
  bool closed() const { return bridge_->done(); }

 private:
  GrpcGateway() = default;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::tunnel::Tunnel::Stub> stub_;
  std::unique_ptr<serve::Bridge> bridge_;
};

// One HTTP/2 frame.
struct H2Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

inline constexpr uint8_t kH2Data = 0x0, kH2Headers = 0x1, kH2RstStream = 0x3, kH2Settings = 0x4,
                         kH2Ping = 0x6, kH2GoAway = 0x7;
inline constexpr uint8_t kH2FlagAck = 0x1, kH2FlagEndStream = 0x1, kH2FlagEndHeaders = 0x4;

inline constexpr std::string_view kH2ClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// One frame's bytes: header and payload.
std::string H2FrameBytes(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload);

// The header block of a gRPC request to `path` (HPACK literals, no
// compression), with one more header when `extraName` is not empty.
std::string GrpcRequestHeaders(const std::string& path, const std::string& extraName = "",
                               const std::string& extraValue = "");

// HTTP/2 spoken by hand as the client on a connection to a gRPC server.
// One thread at a time.
class RawH2 {
 public:
  explicit RawH2(net::ConnPtr conn) : conn_(std::move(conn)) {}
  ~RawH2() { (void)conn_->close(); }

  // Client preface and an empty SETTINGS frame.
  Error start();
  Error writeFrame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload);
  // Reads the next frame, acknowledging the server's SETTINGS on the way.
  Result<H2Frame> readFrame();
  Error ping(uint64_t opaque);
  // Sends a unary call to `path` with `message` (already encoded) on the
  // next stream, then reads frames until that stream's trailers; the grpc-status
  // value is returned ("0" for OK). Pings acks and other frames are skipped;
  // GOAWAY or the end of the connection is an error.
  Result<std::string> unaryCall(const std::string& path, const std::string& message);
  // The stream number the next call would take, taken now for a stream the
  // test opens by hand.
  uint32_t takeStream() {
    uint32_t s = nextStream_;
    nextStream_ += 2;
    return s;
  }

 private:
  net::ConnPtr conn_;
  uint32_t nextStream_ = 1;
};

// The payload of a GOAWAY frame, decoded.
struct GoAway {
  uint32_t lastStream = 0;
  uint32_t code = 0;
  std::string debug;
};
GoAway ParseGoAway(const std::string& payload);

// A loopback TCP listener whose every connection becomes one `Dial` stream on
// `stub`: bytes are pumped both ways; the end of the TCP read side ends the
// request stream (WritesDone), the end of the call closes the TCP connection.
//
// A connection owns no thread: its pumps run on whichever thread completed
// their last step (a gRPC reaction, or the port's poller when the socket was
// not ready). Only accepting has a thread of its own.
//
// Thread-safety: `port` may be called from any thread. `stub` must outlive the
// port; destroy the port first.
class PublicPort {
 public:
  // `port` 0 picks a free one.
  static Result<std::unique_ptr<PublicPort>> create(::tunnel::Tunnel::Stub& stub,
                                                    uint16_t port = 0);
  // Stops accepting, cancels every stream and returns once every connection is
  // closed and freed.
  ~PublicPort();
  uint16_t port() const { return port_; }
  // Blocks until every connection accepted so far has ended and been freed.
  void waitIdleForTest();

 private:
  class Exchange;
  PublicPort(::tunnel::Tunnel::Stub& stub, int fd, uint16_t port,
             std::shared_ptr<net::Poller> poller);
  void acceptLoop();
  void start(int tcp);
  // From an exchange's OnDone: the port's reference goes.
  void retire(Exchange* e);
  // Once an exchange is destroyed.
  void gone();

  ::tunnel::Tunnel::Stub& stub_;
  int fd_;
  uint16_t port_;
  std::shared_ptr<net::Poller> poller_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  // Calls not done yet.
  std::unordered_map<Exchange*, std::shared_ptr<Exchange>> live_;  // guarded by mu_
  // Exchanges made and not yet destroyed (live or not).
  size_t exchanges_ = 0;  // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace kelvo::testing
