// The gateway's counters, and their rendering in the Prometheus text format.
//
//   metrics.visitorStreams.fetch_add(1);
//   metrics.count(HandshakeFailure::Timeout);
//   std::string page = metrics.text();   // for /metrics
//
// Every counter is atomic: the loop thread updates them and any thread may
// read them, without a lock. Values read while the loop works may be from
// slightly different moments; each one on its own is exact.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "h2/grpc.h"

namespace kelvo::gateway {

enum class HandshakeFailure : int {
  Timeout,            // no finished handshake within the limit
  Evicted,            // made room for a newer connection at the cap
  ClientCertificate,  // a client certificate that does not verify
  TLS,                // any other TLS failure
  HelloTimeout,       // an agent that sent no hello in time
  HelloRead,          // an agent whose connection failed before its hello
  kCount,
};

enum class HelloRefused : int {
  Malformed,   // does not decode, or no version
  Version,     // a version this gateway does not speak
  Name,        // certificate name and server name do not fit the domain
  Draining,    // the gateway is shutting down
  AgentLimit,  // too many agents
  kCount,
};

// Visitors answered without a stream.
enum class Unrouted : int {
  UnknownTunnel,  // the server name names no tunnel of the domain
  NoAgent,        // no agent of that tunnel is connected
  StreamLimit,    // the tunnel has as many streams open as it may
  Draining,       // the gateway is shutting down
  kCount,
};

struct Metrics {
  std::atomic<int64_t> agents{0};
  std::atomic<int64_t> tunnels{0};
  std::atomic<int64_t> handshakes{0};  // in progress
  std::atomic<int64_t> visitorStreams{0};
  std::atomic<uint64_t> visitorStreamsTotal{0};
  std::atomic<uint64_t> bytesToAgents{0};
  std::atomic<uint64_t> bytesFromAgents{0};
  std::atomic<uint64_t> agentsAdmitted{0};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(HandshakeFailure::kCount)>
      handshakeFailures{};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(HelloRefused::kCount)> helloRefusals{};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Unrouted::kCount)> unrouted{};
  // By gRPC status code, 0 to 16.
  std::array<std::atomic<uint64_t>, 17> dialErrors{};

  void count(HandshakeFailure f) { handshakeFailures[static_cast<size_t>(f)].fetch_add(1); }
  void count(HelloRefused r) { helloRefusals[static_cast<size_t>(r)].fetch_add(1); }
  void count(Unrouted u) { unrouted[static_cast<size_t>(u)].fetch_add(1); }
  void countDialError(h2::Code code);

  // The Prometheus text exposition of every counter. Any thread.
  std::string text() const;
};

// The gRPC name of a status code ("UNAVAILABLE"); the number for others.
std::string CodeName(int code);

}  // namespace kelvo::gateway
