// A gRPC server of our own on HTTP/2 (nghttp2), serving connections that a
// listener of ours yields, all of them on one event-loop thread.
//
//   auto server = h2::Server::create();
//   server->registerService({"tunnel.Tunnel", {{"Echo", echo, nullptr},
//                                              {"Dial", nullptr, newDial}}});
//   Error err = server->serve(listener);   // blocks until stopped or failed
//
// The loop thread does everything for a connection: TLS (through the
// connection's non-waiting reads and writes), HTTP/2 and the gRPC framing,
// and it runs every method's handler. Flow control is back-pressure: bytes a
// streaming call receives are acknowledged to the client only when its
// handler says it is done with them (`ServerCall::consume`).
//
// What a client sees beyond its calls: pings are allowed without calls, at
// most one per `minPingInterval` (a ping after we wrote headers, data or a
// status is not judged; the first is never a strike); the third strike ends
// the connection with GOAWAY ENHANCE_YOUR_CALM "too_many_pings". After
// `keepaliveTime` without receiving anything the server pings and closes the
// connection when nothing arrives within `keepaliveTimeout`. A connection
// must send its preface and settings within `settingsTimeout`.
//
// Thread-safety: `registerService` before `serve`; `serve` on one thread;
// `stop` from any thread but the loop's, any number of times, also while
// `serve` runs. Handlers run on the loop thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "h2/grpc.h"
#include "h2/loop.h"
#include "net/conn.h"

namespace kelvo::h2 {

class Session;
class Stream;

// The error of serving on a server that has been stopped.
const Error& errServerStopped();

// Every call may hold a local connection, so a server of ten thousand idle
// calls needs far more descriptors than the usual soft limit of 1024: raises
// the soft limit of open files to the hard one. Returns the new soft limit.
uint64_t RaiseOpenFileLimit();

// The server's side of one call, for its handler. Loop thread only; not to
// be used once the handler's `onEnd` has run.
class ServerCall {
 public:
  // Sends one message: `data` is the whole framed message (prefix first) and
  // must stay untouched until `onSendDone`. One message at a time.
  void send(const char* data, size_t len);
  // The same for a message whose buffer is the engine's to overwrite until
  // `onSendDone`, along with the kFrameHeaderRoom bytes before `data`: each
  // frame goes out from where its bytes lie, with no copy.
  void sendInPlace(char* data, size_t len);
  // Ends the call with `status` once everything sent before is on its way.
  // Later calls do nothing.
  void finish(Status status);
  // Hands `n` bytes of received messages back to the client's flow control.
  void consume(size_t n);
  // Bytes the call may send now without waiting for the client's window.
  size_t sendWindow() const;
  // The window a stream of this client starts with.
  size_t initialSendWindow() const;
  // Asks for one `onWindow` when the client's window grows.
  void waitForWindow();

  Loop& loop() const;
  const std::string& method() const;

 private:
  friend class Stream;
  explicit ServerCall(Stream& stream) : stream_(stream) {}
  Stream& stream_;
};

// What a streaming method does with its call. Every method runs on the loop
// thread; none may throw past the engine without ending the call (a throw
// ends it with INTERNAL and the exception's text).
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // A request message of `length` bytes begins; its bytes follow in order
  // through `onMessageData`, then `onMessageEnd`.
  virtual void onMessageBegin(size_t length) = 0;
  virtual void onMessageData(const char* data, size_t len) = 0;
  virtual void onMessageEnd() = 0;
  // The client ended its request stream (after its last message).
  virtual void onHalfClose() = 0;
  // The message given to `send` has been framed; its buffer is free.
  virtual void onSendDone() = 0;
  // The client's window grew after `waitForWindow`.
  virtual void onWindow() {}
  // The bytes given to `onMessageData` since the last call point into the
  // engine's read buffer, which the engine is about to reuse: whatever the
  // handler kept pointers to must be written or copied now. Runs after every
  // batch of input in which the call received data.
  virtual void onDataBatchEnd() {}
  // The call is over: finished, reset or cancelled by the client, past its
  // deadline, or its connection is gone. Runs once, last; the handler is
  // destroyed right after.
  virtual void onEnd() = 0;
};

struct Method {
  std::string name;
  // A unary method: the request message's bytes to a status, and on OK the
  // response message's bytes.
  std::function<Status(std::string_view request, std::string& response)> unary;
  // A streaming method: the handler of a new call.
  std::function<std::unique_ptr<StreamHandler>(ServerCall& call)> stream;
};

struct Service {
  std::string name;  // full name, "tunnel.Tunnel"
  std::vector<Method> methods;
};

struct ServerOptions {
  // Keepalive enforcement of the client's pings.
  std::chrono::nanoseconds minPingInterval = std::chrono::minutes(5);
  int maxPingStrikes = 2;
  // The server's own keepalive.
  std::chrono::nanoseconds keepaliveTime = std::chrono::hours(2);
  std::chrono::nanoseconds keepaliveTimeout = std::chrono::seconds(20);
  std::chrono::nanoseconds settingsTimeout = std::chrono::seconds(120);
  // Streams one connection may have open at once: room for ten thousand
  // idle visitors and some to spare; each idle call costs a few hundred bytes.
  uint32_t maxConcurrentStreams = 16384;
  // A request's headers, counted as HTTP/2 does (name + value + 32 each).
  uint32_t maxHeaderListSize = 16 * 1024;
  // What one stream may have in flight toward us, which bounds one stream
  // over a long link: 32 MiB measured 2.4 Gbit/s over a 50 ms round trip
  // (16 MiB 1.25 Gbit/s, 4 MiB 330 Mbit/s). Memory stays bounded by
  // maxHeldBytes below, not by this.
  uint32_t streamWindow = 32 * 1024 * 1024;
  // Received bytes that handlers still hold, over all streams of a
  // connection, before the connection's window stops growing.
  size_t maxHeldBytes = 32 * 1024 * 1024;
};

class Server {
 public:
  static std::unique_ptr<Server> create(ServerOptions options = {});
  // Stops the server and ends its loop.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a service; only before serving.
  void registerService(Service service);

  // Accepts connections from `listener` and serves each until the server is
  // stopped (success) or accept fails with an error that is not temporary
  // (that error). Temporary accept errors are retried after 5 ms, doubling
  // up to 1 s. On a stopped server it closes `listener` and returns
  // `errServerStopped()` at once.
  Error serve(net::Listener& listener);

  // Closes the listener being served and every connection, ending every
  // call; returns once they are closed. Not from the loop thread.
  void stop();

  // Connections being served now (for tests).
  size_t connectionsForTest();

  Loop& loop() { return *loop_; }

 private:
  friend class Session;
  friend class Stream;
  Server(std::unique_ptr<Loop> loop, ServerOptions options);
  // Finds the method for a request's path; nothing and the status otherwise.
  const Method* route(std::string_view path, Status& status) const;
  void ended(Session* session);
  Session* session(uint64_t id);

  std::unique_ptr<Loop> loop_;
  const ServerOptions options_;
  std::vector<Service> services_;  // fixed once serving starts

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;               // guarded by mu_
  net::Listener* listener_ = nullptr;  // guarded by mu_

  // Loop thread only.
  uint64_t nextSession_ = 1;
  std::unordered_map<uint64_t, Session*> sessions_;
};

}  // namespace kelvo::h2
