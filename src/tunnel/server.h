// The tunnel service: `tunnel.Tunnel` relaying each `Dial` stream to a fresh
// connection to the local service.
//
//   auto server = h2::Server::create();
//   auto tunnel = tunnel::NewTunnel("127.0.0.1:8080", nullptr, log);
//   tunnel::RegisterTunnelServer(*server, *tunnel);
//
// `Echo` answers its request's bytes. `Dial` opens the local connection (TLS
// without verification when `tlsCfg` is set) and relays both ways: every
// received `Data` is written to it before the next is taken in (flow control
// holds the gateway back meanwhile), and every read from it becomes one
// `Data` of at most 1,000,000 bytes, the next read starting once that
// message is on its way. The local service's end of stream ends the call
// with OK; any other error ends it with UNKNOWN and its text. When the
// gateway ends its request stream, the local service is told (a TCP
// half-close, or close-notify over TLS) and what it still sends is relayed
// until it ends too, or until it has been silent for `halfCloseIdle`. The
// local connection is closed when the exchange ends.
//
// Everything runs on the engine's loop thread: no thread per exchange. A
// host name is looked up on one resolver thread; at most `maxDials` local
// dials (lookup, connect, TLS handshake) are under way at once, the others
// wait their turn.
//
// Thread-safety: the record is shared by all calls of the server it is
// registered with and used on its loop thread. Destroy it after stopping the
// server and before destroying it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/logger.h"
#include "h2/server.h"
#include "net/tls.h"
#include "tunnel/resolver.h"

namespace kelvo::tunnel {

struct TunnelOptions {
  // Local dials under way at once.
  int maxDials = 64;
  // The TLS handshake with an https local service.
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(10);
  // How long a local service may stay silent once the gateway has ended its
  // side, before the exchange is cut off.
  std::chrono::nanoseconds halfCloseIdle = std::chrono::minutes(2);
};

class Tunnel {
 public:
  Tunnel(std::string host, std::shared_ptr<const net::TLSConfig> tlsCfg, Logger log,
         TunnelOptions options = {});
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // The service for `server`; the tunnel runs on that server's loop.
  h2::Service service(h2::Server& server);

  const std::string& host() const { return host_; }

  // Exchanges alive, local dials under way and dials waiting for a slot;
  // from any thread but the loop's.
  struct Counts {
    size_t exchanges = 0;
    int dialing = 0;
    size_t waiting = 0;
    // Local sockets open now, and the most that were open at once.
    size_t sockets = 0;
    size_t maxSockets = 0;
  };
  Counts countsForTest();

 private:
  class Exchange;
  friend class Exchange;

  h2::Status echo(std::string_view request, std::string& response) const;
  std::unique_ptr<h2::StreamHandler> dial(h2::ServerCall& call);
  // Dial slots: `start` runs now or when a slot frees up.
  void queueDial(uint64_t id);
  void dialDone();
  // The last exchange has ended: freed memory goes back to the system.
  void fellIdle();

  const std::string host_;
  std::string hostName_, port_;  // host_ split
  const std::shared_ptr<const net::TLSConfig> tlsCfg_;
  const Logger log_;
  const TunnelOptions options_;
  h2::Loop* loop_ = nullptr;

  // Loop thread only.
  uint64_t nextId_ = 1;
  std::unordered_map<uint64_t, Exchange*> live_;
  std::deque<uint64_t> waiting_;
  int dialing_ = 0;
  size_t sockets_ = 0;
  size_t maxSockets_ = 0;
  int64_t lastTrim_ = 0;

  Resolver resolver_;
};

std::unique_ptr<Tunnel> NewTunnel(std::string host, std::shared_ptr<const net::TLSConfig> tlsCfg,
                                  Logger log, TunnelOptions options = {});

// Registers `tunnel` as the service "tunnel.Tunnel" of `server`.
void RegisterTunnelServer(h2::Server& server, Tunnel& tunnel);

}  // namespace kelvo::tunnel
