// The gateway: one TLS port where agents connect (with a tunnel certificate)
// and visitors arrive (without one), and plain TCP ports bound to tunnels;
// every visitor connection becomes one Dial stream to an agent of its
// tunnel. Everything runs on one loop thread: listeners, handshakes, hellos,
// agent connections (our HTTP/2 client) and visitor relays.
//
//   auto loop = h2::Loop::create();
//   auto gw = Gateway::create(**loop, options, ctx.get(), log);
//   ...                                    // until SIGTERM
//   (*gw)->drain(30s);                     // then destroy it
//
// Agents: a client certificate that verifies against the authority (the
// SSL_CTX's business) and whose common name is "<tunnel>.<domain>", equal to
// the server name sent; a ClientHello read within the hello limit, in a
// version this gateway speaks (see agent_hello.h); FATAL otherwise, and
// TRY_LATER while draining or at the agent limit. An admitted agent gets
// ServerHello grpc=true and is then called as a gRPC server; an Echo every
// echo interval must come back within the echo timeout, or the agent is
// dropped and its streams end. A tunnel keeps every agent that connects;
// a new stream goes to the one with the fewest open streams (see pick.h).
//
// Visitors: the server name "<tunnel>.<domain>" selects the tunnel; with no
// agent (or no such tunnel, or the tunnel at its stream limit) the visitor
// gets a 503 page naming the tunnel. On a TCP port the tunnel is fixed, and
// a visitor that cannot be served is closed.
//
// Handshakes: each has the handshake limit; at most maxHandshakes run at
// once, and one more makes the oldest give way (closed, counted as
// "evicted"). An honest handshake takes a round trip or two, so what is old
// is what is slow: a flood of visitors that never finish cannot keep an
// agent (or anybody) waiting in the kernel's backlog, and costs one
// descriptor and one timer each while it lasts.
//
// Thread-safety: `create`, `drain` and the destructor from any thread but
// the loop's; `metricsText` and `metrics` from any thread; the ForTest
// methods from any thread but the loop's.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "gateway/metrics.h"
#include "gateway/options.h"
#include "gateway/relay.h"
#include "h2/client.h"
#include "h2/loop.h"
#include "net/fd.h"
#include "net/tls.h"

namespace kelvo::gateway {

class Gateway {
 public:
  // Binds every port (so that errors such as a port in use come back here)
  // and starts serving on `loop`. `ctx` must outlive the gateway.
  static Result<std::unique_ptr<Gateway>> create(h2::Loop& loop, GatewayOptions options,
                                                 SSL_CTX* ctx, Logger log);
  // Closes everything at once.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Stops accepting (every listener closes), refuses hellos still to come
  // with TRY_LATER, lets open streams finish for at most `timeout`, then
  // closes everything. Returns when it is done.
  void drain(std::chrono::milliseconds timeout);

  // The counters in the Prometheus text format.
  std::string metricsText() const { return metrics_.text(); }
  const Metrics& metrics() const { return metrics_; }

  // The bound ports, in the order given (useful with port 0).
  uint16_t tlsPort() const { return tlsPort_; }
  const std::vector<uint16_t>& tcpPorts() const { return tcpBound_; }

  // Agents connected to `tunnel` and their open streams.
  std::vector<size_t> agentStreamsForTest(const std::string& tunnel);

 private:
  struct Listener;
  struct Pending;
  struct Agent;

  Gateway(h2::Loop& loop, GatewayOptions options, SSL_CTX* ctx, Logger log);
  Error listenAll();
  void acceptOn(Listener& l);
  void pauseAccepting();
  // Handshake and hello, by connection number.
  void beginHandshake(net::Fd fd, const sockaddr_storage& peer);
  void stepPending(uint64_t id);
  void handshakeDone(Pending& p);
  void readHello(Pending& p);
  void judgeHello(Pending& p, std::string_view bytes);
  void sendAnswer(Pending& p);
  void admit(uint64_t id);
  void dropPending(uint64_t id, HandshakeFailure why, const Error& err);
  void watchPending(Pending& p, short wait);
  void evictOldestHandshake();
  // Visitors.
  void routeVisitor(uint64_t pendingId);
  void acceptTCPVisitor(const Listener& l, net::Fd fd, const sockaddr_storage& peer);
  Agent* pickAgent(const std::string& tunnel);
  void startRelay(net::ConnPtr conn, Agent& agent, const std::string& tunnel, bool tls,
                  const sockaddr_storage& peer, const sockaddr_storage& local);
  void respond(net::ConnPtr conn, std::string answer, bool tls);
  // Agents.
  void scheduleEcho(uint64_t agentId);
  void removeAgent(uint64_t agentId, const Error& why);
  // Drain and stop.
  void checkDrained();
  void closeAll();
  template <class F>
  void later(F&& task);

  h2::Loop& loop_;
  const GatewayOptions options_;
  SSL_CTX* const ctx_;
  const Logger log_;
  Metrics metrics_;

  uint16_t tlsPort_ = 0;
  std::vector<uint16_t> tcpBound_;

  // Loop thread only.
  std::vector<std::unique_ptr<Listener>> listeners_;
  h2::Loop::TimerId resumeAccept_ = 0;
  uint64_t nextId_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Pending>> pending_;
  std::list<uint64_t> handshaking_;  // oldest first
  std::unordered_map<uint64_t, std::unique_ptr<Agent>> agents_;
  std::unordered_map<std::string, std::vector<uint64_t>> tunnels_;
  std::unordered_map<std::string, size_t> tunnelStreams_;
  std::unordered_map<uint64_t, RelayPtr> relays_;
  uint64_t pickSeq_ = 0;
  bool draining_ = false;
  bool closed_ = false;
  std::promise<void>* drained_ = nullptr;
  h2::Loop::TimerId drainTimer_ = 0;
  // Lets work deferred to later in a round know that the gateway is gone.
  std::shared_ptr<Gateway*> self_;
};

}  // namespace kelvo::gateway
