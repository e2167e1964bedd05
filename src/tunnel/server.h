// The tunnel service: `tunnel.Tunnel` relaying each `Dial` stream to a fresh
// connection to the local service.
//
//   auto tunnel = tunnel::NewTunnel("127.0.0.1:8080", nullptr, log);
//   auto server = serve::Server::create({tunnel.get()});
//
// `Echo` answers its request's bytes. `Dial` opens the local connection (TLS
// without verification when `tlsCfg` is set) and runs two pumps: `rx` writes
// every received `Data` to it before receiving the next, `tx` sends every read
// from it as one `Data` and reads again once that message is accepted. The
// first pump to end decides: an end of stream on either side is success (OK),
// any other error ends the call with UNKNOWN and its text. The local
// connection is closed when the exchange ends.
//
// The pumps do not own threads: they run on whichever thread completes their
// last step (a gRPC reaction, or the tunnel's poller when the local socket
// was not ready). Connecting to an IP address needs no thread either; a dial
// that must look a name up or shake hands over TLS runs on a thread of its
// own while it lasts.
//
// Thread-safety: the record is immutable once made, apart from the poller and
// the dial threads it starts on first use, and shared by all calls. Destroy
// it only after the gRPC server serving it has been shut down; the destructor
// joins the poller and the dial threads.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "net/conn.h"
#include "net/poller.h"
#include "net/tls.h"
#include "tunnel.grpc.pb.h"

namespace kelvo::tunnel {

class Tunnel : public ::tunnel::Tunnel::CallbackService {
 public:
  Tunnel(std::string host, std::shared_ptr<const net::TLSConfig> tlsCfg, Logger log);
  ~Tunnel() override;

  grpc::ServerUnaryReactor* Echo(grpc::CallbackServerContext* ctx, const ::tunnel::Data* request,
                                 ::tunnel::Data* response) override;
  grpc::ServerBidiReactor<::tunnel::Data, ::tunnel::Data>* Dial(
      grpc::CallbackServerContext* ctx) override;

  const std::string& host() const { return host_; }

 private:
  class Exchange;
  Result<net::ConnPtr> dial(const Context& ctx) const;
  // The poller of all exchanges, taken on first use.
  Result<net::Poller*> poller();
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
  std::list<Worker> workers_;            // guarded by mu_
  std::shared_ptr<net::Poller> poller_;  // guarded by mu_

  // Exchanges alive; when it drops to zero, freed memory goes back to the
  // system (see fellIdle).
  void fellIdle() const;
  mutable std::atomic<int> live_{0};
  mutable std::atomic<int64_t> lastTrim_{0};
};

std::unique_ptr<Tunnel> NewTunnel(std::string host, std::shared_ptr<const net::TLSConfig> tlsCfg,
                                  Logger log);

// Success → OK; any other error → UNKNOWN with its full text.
grpc::Status ToStatus(const Error& err);

}  // namespace kelvo::tunnel
