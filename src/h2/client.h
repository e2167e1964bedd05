// A gRPC client of our own on HTTP/2 (nghttp2): the calling side of one
// connection, run on an event loop.
//
//   // on the loop's thread
//   auto client = h2::Client::start(loop, std::move(conn), {}, [](const Error& why) { ... });
//   (*client)->unary("/tunnel.Tunnel/Echo", request, [](Status st, std::string response) {});
//   ClientCall& call = (*client)->stream("/tunnel.Tunnel/Dial", std::move(handler));
//
// The connection is one a listener of ours accepted and on which we are the
// HTTP/2 client (the gateway's side of an agent connection after its hello);
// its non-waiting reads and writes are driven from the loop. Flow control is
// back-pressure, as in the server: bytes a streaming call receives are
// acknowledged to the server only when its handler says it is done with
// them (`ClientCall::consume`). Response messages over 4 MiB are refused
// from their prefix (RESOURCE_EXHAUSTED). Pings from the server are
// answered.
//
// Thread-safety: everything, the factory and the destructor included, on the
// loop's thread only; other threads hand work over with `Loop::post`. Handlers
// run on the loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "h2/grpc.h"
#include "h2/loop.h"
#include "h2/transport.h"
#include "net/conn.h"

namespace kelvo::h2 {

class ClientStream;
class Client;

// The client's side of one streaming call, for its handler. Loop thread
// only; not to be used once the handler's `onEnd` has run.
class ClientCall {
 public:
  // Sends one message: `data` is the whole framed message (prefix first) and
  // must stay untouched until `onSendDone`. One message at a time.
  void send(const char* data, size_t len);
  // The same for a message whose buffer is the engine's to overwrite until
  // `onSendDone`, along with the kFrameHeaderRoom bytes before `data`: each
  // frame goes out from where its bytes lie, with no copy.
  void sendInPlace(char* data, size_t len);
  // Ends the request stream once the message being sent is out. Later calls
  // do nothing.
  void closeSend();
  // Resets the stream (CANCEL); the call ends with CANCELLED. Does nothing
  // once the call has ended.
  void cancel();
  // Hands `n` bytes of received messages back to the server's flow control.
  void consume(size_t n);
  // Bytes the call may send now without waiting for the server's window.
  size_t sendWindow() const;
  // Asks for one `onWindow` when the server's window grows.
  void waitForWindow();

  Loop& loop() const;

 private:
  friend class ClientStream;
  explicit ClientCall(ClientStream& stream) : stream_(stream) {}
  ClientStream& stream_;
};

// What a streaming call does with its responses. Every method runs on the
// loop thread, never from inside a `ClientCall` method.
class ClientStreamHandler {
 public:
  virtual ~ClientStreamHandler() = default;
  // A response message of `length` bytes begins; its bytes follow in order
  // through `onMessageData`, then `onMessageEnd`.
  virtual void onMessageBegin(size_t length) = 0;
  virtual void onMessageData(const char* data, size_t len) = 0;
  virtual void onMessageEnd() = 0;
  // The message given to `send` has been framed; its buffer is free.
  virtual void onSendDone() = 0;
  // The server's window grew after `waitForWindow`.
  virtual void onWindow() {}
  // The bytes given to `onMessageData` since the last call point into the
  // engine's read buffer, which the engine is about to reuse: whatever the
  // handler kept pointers to must be written or copied now. Runs after every
  // batch of input in which the call received data.
  virtual void onDataBatchEnd() {}
  // The call is over: with the status of the server's trailers, of a reset,
  // of a local refusal (cancel, an oversized message) or of the connection's
  // end. Runs once, last; the handler is destroyed right after.
  virtual void onEnd(const Status& status) = 0;
};

struct ClientOptions {
  // The :authority of every request.
  std::string authority = "localhost";
  // What one stream may have in flight toward us, which bounds one stream
  // from an agent far away: 32 MiB measured 2.4 Gbit/s over a 50 ms round
  // trip (16 MiB 1.25 Gbit/s), where HTTP/2's 64 KiB default would hold it
  // near 10 Mbit/s. Memory stays bounded by maxHeldBytes below, not by this.
  uint32_t streamWindow = 32 * 1024 * 1024;
  // Received bytes that handlers still hold, over all streams, before the
  // connection's window stops growing: what bounds memory when many streams
  // are slow readers.
  size_t maxHeldBytes = 64 * 1024 * 1024;
  // Response headers and trailers, counted as HTTP/2 does.
  uint32_t maxHeaderListSize = 64 * 1024;
};

class Client : private Transport {
 public:
  using UnaryDone = std::function<void(Status status, std::string response)>;
  using Closed = std::function<void(const Error& why)>;

  // Starts the HTTP/2 client session on `conn`. `closed` runs once when the
  // connection has ended (after every call's `onEnd`), later in the loop
  // round, so it may destroy the client.
  static Result<std::unique_ptr<Client>> start(Loop& loop, net::ConnPtr conn,
                                               ClientOptions options = {}, Closed closed = {});
  // Closes the connection; every call still open ends with CANCELLED.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls the unary method `path` with the request message's bytes; `done`
  // gets the status and, on OK, the response message's bytes. A `timeout`
  // above zero is sent as grpc-timeout and enforced here too.
  void unary(std::string_view path, std::string_view request, UnaryDone done,
             std::chrono::nanoseconds timeout = {});

  // Starts a streaming call to `path` run by `handler`. The call exists until
  // the handler's `onEnd`; on a closed connection that comes later in this
  // round with UNAVAILABLE.
  ClientCall& stream(std::string_view path, std::unique_ptr<ClientStreamHandler> handler,
                     std::chrono::nanoseconds timeout = {});

  // Whether the connection has ended, and why.
  bool closed() const { return closed_; }
  const Error& closeReason() const { return closeReason_; }
  // Streams open now (for tests).
  size_t streamsForTest() const { return streams_.size(); }

  Loop& loop() { return loop_; }

 private:
  friend class ClientStream;
  friend class ClientCall;
  struct Callbacks;

  Client(Loop& loop, net::ConnPtr conn, ClientOptions options, Closed closed);
  Error init();
  void close(Error why);
  // What the transport asks of a client.
  void ended(Error why) override;
  bool takePayload(int32_t id, size_t length, const char*& data, bool& inPlace) override;
  void inputDone() override;
  ClientStream* streamOf(int32_t id);
  ClientStream* streamBySerial(uint64_t serial);
  // Ends `s` with its own verdict if it has one, `status` otherwise, and
  // frees it.
  void endStream(ClientStream* s, Status status);
  void onData(ClientStream& s, const char* data, size_t len);
  void refuse(ClientStream& s, Status status);
  template <class F>
  void deferFor(uint64_t serial, F&& task);

  const ClientOptions options_;
  Closed onClosed_;

  uint64_t nextSerial_ = 1;
  // Every call until its handler has ended, by serial number, and those
  // submitted to nghttp2 by stream id.
  std::unordered_map<uint64_t, ClientStream*> streams_;
  std::unordered_map<int32_t, ClientStream*> byId_;
  Error closeReason_;

  std::unordered_set<uint64_t> waitingWindow_;
  std::vector<uint64_t> batch_;  // calls given data from the current read
};

}  // namespace kelvo::h2
