// The tunnel service: `tunnel.Tunnel` relaying each `Dial` stream to a fresh
// connection to the local service.
//
//   auto tunnel = tunnel::NewTunnel("127.0.0.1:8080", nullptr, log);
//   auto server = serve::Server::create({tunnel.get()});
//
// `Echo` answers its request's bytes. `Dial` opens the local connection (TLS
// without verification when `tlsCfg` is set) and runs two pumps: `rx` writes
// every received `Data` to it, `tx` sends every read from it as one `Data`.
// The first pump to end decides: an end of stream on either side is success
// (OK), any other error ends the call with UNKNOWN and its text. The local
// connection is closed when the exchange ends.
//
// Thread-safety: the record is immutable once made and shared by all calls.
// Destroy it only after the gRPC server serving it has been shut down; the
// destructor joins the threads of finished exchanges.
#pragma once

#include <grpcpp/grpcpp.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "net/conn.h"
#include "net/tls.h"
#include "tunnel.grpc.pb.h"

namespace kelvo::tunnel {

// The server side of one `Dial` call, as the pumps see it. `recv` and `send`
// may run at the same time on two threads; each on one thread at a time.
class DialStream {
 public:
  virtual ~DialStream() = default;
  // The next message; `errEOF()` when the gateway's request stream has ended
  // (or the call is over).
  virtual Error recv(::tunnel::Data& out) = 0;
  // One message holding `len` bytes of `data`; the bytes may be reused once
  // this returns.
  virtual Error send(const char* data, size_t len) = 0;
  // Wakes a blocked `recv` or `send`, which then fail, as do later calls.
  virtual void abandon() = 0;
};

class Tunnel : public ::tunnel::Tunnel::CallbackService {
 public:
  Tunnel(std::string host, std::shared_ptr<const net::TLSConfig> tlsCfg, Logger log);
  ~Tunnel() override;

  grpc::ServerUnaryReactor* Echo(grpc::CallbackServerContext* ctx, const ::tunnel::Data* request,
                                 ::tunnel::Data* response) override;
  grpc::ServerBidiReactor<::tunnel::Data, ::tunnel::Data>* Dial(
      grpc::CallbackServerContext* ctx) override;

  // One whole exchange over `stream` until either side ends; `callCtx` ends
  // when the gateway cancels, the connection is lost or the server stops.
  Error exchange(const Context& callCtx, DialStream& stream) const;

  const std::string& host() const { return host_; }

 private:
  class Call;
  Result<net::ConnPtr> dial(const Context& ctx) const;
  // Starts `fn` on a thread owned by this record; finished threads are joined
  // by later starts and by the destructor.
  void spawn(std::function<void()> fn);

  const std::string host_;
  const std::shared_ptr<const net::TLSConfig> tlsCfg_;
  const Logger log_;

  struct Worker {
    bool done = false;
    // Last, so that destroying a worker joins its thread before `done` goes.
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<Worker> workers_;  // guarded by mu_
};

std::unique_ptr<Tunnel> NewTunnel(std::string host, std::shared_ptr<const net::TLSConfig> tlsCfg,
                                  Logger log);

// The pumps. `rx`: gateway to local service; `tx`: local service to gateway.
Error rx(const Context& ctx, net::Conn& conn, DialStream& stream);
Error tx(const Context& ctx, net::Conn& conn, DialStream& stream);

// Success → OK; any other error → UNKNOWN with its full text.
grpc::Status ToStatus(const Error& err);

}  // namespace kelvo::tunnel
