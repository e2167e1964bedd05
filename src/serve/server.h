// Serving gRPC over connections that a listener of ours yields.
//
//   auto server = serve::Server::create({tunnel.get()});
//   if (!server.ok()) return server.error();
//   Error err = (*server)->serve(listener);  // blocks until stopped or failed
//
// Each accepted connection is handed to gRPC through a socket pair and a
// `Bridge`. The gRPC server has no listening ports of its own and enforces the
// gateway's keepalive policy: pings are allowed without calls, at most one per
// five minutes, and the third ping too early ends the connection with GOAWAY
// ENHANCE_YOUR_CALM "too_many_pings".
//
// Thread-safety: `serve` runs on one thread; `stop` may be called from any
// thread, any number of times, also while `serve` runs. The services must
// outlive the `Server`.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "net/conn.h"
#include "serve/bridge.h"

namespace kelvo::serve {

// The error of serving on a server that has been stopped.
const Error& errServerStopped();

class Server {
 public:
  // Builds and starts the gRPC server with `services` registered.
  static Result<std::unique_ptr<Server>> create(const std::vector<grpc::Service*>& services);
  // A server whose services are registered later, before `serve` starts it;
  // it can be stopped before that, and serving then fails at once.
  static std::unique_ptr<Server> create();
  // Registers `service` (which must outlive the server); only before serving.
  void registerService(grpc::Service* service);
  // Stops the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections from `listener` and serves gRPC on each until the
  // server is stopped (success) or accept fails with an error that is not
  // temporary (that error). Temporary accept errors are retried after 5 ms,
  // doubling up to 1 s. On a stopped server it closes `listener` and returns
  // `errServerStopped()` at once.
  Error serve(net::Listener& listener);

  // Closes the listener being served, every live connection, and cancels
  // every call; returns once gRPC has let go of them.
  void stop();

  grpc::Server& grpcServer() { return *grpc_; }

 private:
  explicit Server(std::unique_ptr<grpc::ServerBuilder> builder) : builder_(std::move(builder)) {}
  // Builds and starts gRPC once; under mu_.
  Error start();
  Error handle(net::ConnPtr conn);

  std::unique_ptr<grpc::ServerBuilder> builder_;  // until started; guarded by mu_
  std::unique_ptr<grpc::Server> grpc_;            // once started; guarded by mu_
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;                        // guarded by mu_
  net::Listener* listener_ = nullptr;           // guarded by mu_
  std::list<std::unique_ptr<Bridge>> bridges_;  // guarded by mu_
};

}  // namespace kelvo::serve
