// One visitor connection relayed over one Dial stream to an agent, on the
// gateway's loop, or answered with a short response and closed.
//
//   auto relay = std::make_shared<Relay>(loop, std::move(conn), options, hooks);
//   relay->start(agentClient);                 // or: relay->respond(page503)
//
// The connection is plain TCP or TLS (net::Conn's non-waiting reads and
// writes). Each direction is back-pressured: a read from the visitor is
// sent as one Data of at most 1,000,000 bytes, no larger than the stream may
// send now, and the next read waits until that message is framed; payload
// from the agent is given back to the stream's flow control only once the
// visitor's connection has taken it. The visitor's end of stream ends the
// request stream (the local service sees a half-close) and the answer goes
// on; the stream's end closes the connection, after what was received is
// written and, on OK, after a half-close (TCP FIN or TLS close-notify) that
// lets the visitor read to the end. A connection idle for the idle limit in
// both directions is cut and its stream cancelled.
//
// Lifetime: the owner holds the relay in a shared_ptr and drops it, later in
// the loop round, when `Hooks::done` runs. The stream may outlive the relay
// (it then finds nothing) and the relay the stream. Loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "gateway/metrics.h"
#include "h2/client.h"
#include "h2/loop.h"
#include "net/conn.h"
#include "net/tls.h"
#include "tunnel/batch.h"
#include "tunnel/data.h"

namespace kelvo::gateway {

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  struct Options {
    // A connection that moves nothing either way for this long is cut.
    std::chrono::milliseconds idleTimeout{std::chrono::hours(1)};
    // Sent as the stream's first Data, before any byte of the visitor's
    // (the PROXY protocol header); empty for none.
    std::string preamble;
    // Whether the connection is TLS (reads come a record at a time and the
    // socket cannot say how much is waiting).
    bool tls = false;
  };
  struct Hooks {
    // The relay is finished and its connection closed: drop it, later in the
    // round (the relay may be on the stack).
    std::function<void()> done;
    // The stream has ended (once, if it was started): with the agent's or
    // the connection's status, or nothing when this side ended it (the
    // visitor went, was idle too long, or the relay was aborted).
    std::function<void(const h2::Status* status)> streamEnded;
  };

  Relay(h2::Loop& loop, net::ConnPtr conn, Options options, Hooks hooks, Metrics& metrics);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Opens the Dial stream on `agent` and starts relaying.
  Error start(h2::Client& agent);
  // Writes `response` (an HTTP answer, say), half-closes, reads what the
  // visitor still sends for a moment so that the answer is not lost to a
  // reset, and closes.
  Error respond(std::string response);
  // Cancels the stream and closes the connection now.
  void abort();

  bool streaming() const { return call_ != nullptr; }

 private:
  class Handler;
  friend class Handler;

  // Stream to connection.
  void onMessageBegin(size_t length);
  void onMessageData(const char* data, size_t len);
  void onMessageEnd();
  void deliver(const char* p, size_t n, size_t credit, bool stable = false);
  void flushBatch();
  void writePending();
  // Connection to stream.
  bool wantRead() const;
  void readConn();
  // The visitor's connection, on the TLS port.
  net::TLSConn& tlsConn() { return static_cast<net::TLSConn&>(*conn_); }
  void onSendDone();
  void onWindow();
  // Frames and sends `n` bytes at `payload`, in place, which has kDataHeaderRoom
  // bytes of room before it; `visitorBytes` counts them as relayed.
  void sendMessage(char* payload, size_t n, bool visitorBytes = true);
  // The end.
  void onEnd(const h2::Status& status);
  void finishConn();
  void halfClose();
  void drainInput();
  void finish();
  void fail();
  void endStreamHere();
  // Readiness.
  void onReady(uint32_t events);
  void updateInterest();
  void touch() { lastActivity_ = loop_.now(); }
  void armIdle();

  h2::Loop& loop_;
  net::ConnPtr conn_;
  const Options options_;
  Hooks hooks_;
  Metrics& metrics_;

  h2::Loop::IoId io_ = 0;
  uint32_t events_ = 0;
  h2::Loop::TimerId idleTimer_ = 0;
  h2::Loop::TimerId lingerTimer_ = 0;
  h2::Loop::Clock::time_point lastActivity_;
  h2::ClientCall* call_ = nullptr;  // until the stream ends
  bool started_ = false;
  bool ended_ = false;  // the stream is over
  bool endedOK_ = false;
  bool responding_ = false;  // a response of ours instead of a stream
  bool draining_ = false;    // half-closed; reading until the visitor's end
  bool finished_ = false;

  // Stream to connection.
  tunnel::DataReader reader_;
  tunnel::PendingBytes pending_;
  // Received bytes still in the engine's read buffer, written together with
  // one writev at the end of the engine's batch (plain TCP only).
  std::vector<tunnel::Piece> batch_;
  short writeWait_ = 0;

  // Connection to stream.
  tunnel::ReadBuffer buf_;
  bool sending_ = false;
  bool waitingWindow_ = false;
  bool readDone_ = false;  // the visitor's end of stream
  short readWait_ = 0;     // what the connection must become before reading on
};

using RelayPtr = std::shared_ptr<Relay>;

}  // namespace kelvo::gateway
