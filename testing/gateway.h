// The test gateway: a TLS server on loopback that requires client
// certificates from a TestCA and answers each connection's hello as the test
// scripts it.
//
//   auto ca = testing::TestCA::create();
//   auto gw = testing::TestGateway::start(**ca);             // 127.0.0.1, free port,
//                                                            // certificate for "localhost"
//   (*gw)->setScript(testing::HelloScript::refuse(2, "go away"));
//   ... dial "localhost:" + std::to_string((*gw)->port()) ...
//   auto c = (*gw)->nextConnection(5s);   // c->hello: the ClientHello bytes read
//   c->conn->write(...);                  // server side of the TLS connection
//
// Per connection, the gateway: accepts TCP, runs the TLS server handshake
// (requiring a client certificate that chains to the CA), reads the
// ClientHello with exactly one read of up to 1024 bytes, answers as the
// script for that connection says, then hands the connection to the test
// through `nextConnection`. A connection whose handshake or hello read fails
// is counted and dropped, never handed over.
//
// Thread-safety: every method may be called from any thread. Destruction
// closes the listener, every connection the gateway still holds (handed-over
// ones belong to the test) and joins all its threads.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/openssl_ptr.h"
#include "net/conn.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "testing/test_ca.h"

namespace kelvo::testing {

// How the gateway answers one hello.
struct HelloScript {
  enum class Kind {
    Accept,   // writes 08 01 (grpc = true), one record
    Refuse,   // writes a ServerHello.Error with `code` and `message`, one record
    Raw,      // writes `bytes` in one write (one record; may exceed 1024 bytes)
    Split,    // writes `bytes` in two writes (two records), cut at `splitAt`
    Silence,  // writes nothing; the connection is handed over as it is
    Close,    // closes the connection (close-notify, then FIN) without answering
  };
  Kind kind = Kind::Accept;
  int code = 0;
  std::string message;
  std::string bytes;
  size_t splitAt = 0;

  static HelloScript accept() { return {}; }
  static HelloScript refuse(int code, std::string message) {
    return {Kind::Refuse, code, std::move(message), {}, 0};
  }
  static HelloScript raw(std::string bytes) { return {Kind::Raw, 0, {}, std::move(bytes), 0}; }
  static HelloScript split(std::string bytes, size_t at) {
    return {Kind::Split, 0, {}, std::move(bytes), at};
  }
  static HelloScript silence() { return {Kind::Silence, 0, {}, {}, 0}; }
  static HelloScript close() { return {Kind::Close, 0, {}, {}, 0}; }
};

struct GatewayOptions {
  // Where to listen; port 0 picks a free one (see TestGateway::port()).
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // Subject alternative names of the gateway's certificate.
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses;
  // TLS1_2_VERSION or TLS1_3_VERSION caps the protocol; 0 leaves OpenSSL's default.
  int maxVersion = 0;
  // The answer for every connection that has no queued script.
  HelloScript script;
  // More authorities (PEM certificates) whose client certificates are
  // accepted, besides the TestCA's: a real tunnel authority, for instance.
  std::string clientCAPEM;
  // Bounds the handshake and the hello read of each connection.
  std::chrono::milliseconds helloTimeout{10'000};
};

// A connection whose hello the gateway has answered.
struct GatewayConn {
  std::string hello;  // the ClientHello bytes of the one read
  net::ConnPtr conn;  // the server side; null when the script closed it
};

class TestGateway {
 public:
  // Listens and starts accepting. `ca` issues the gateway's certificate and
  // is the only authority it accepts client certificates from; it is not
  // used after start returns.
  static Result<std::unique_ptr<TestGateway>> start(const TestCA& ca, GatewayOptions options = {});
  ~TestGateway();

  uint16_t port() const { return port_; }

  // The answer for every later connection that has no queued script.
  void setScript(HelloScript script);
  // The answer for one later connection; queued scripts are used in order,
  // before the default.
  void queueScript(HelloScript script);

  // The next connection whose hello was answered, in order of answering;
  // an error after `timeout`.
  Result<GatewayConn> nextConnection(std::chrono::milliseconds timeout);

  // Closes every connection still held (not yet taken by nextConnection).
  void dropAll();

  // Counters: TCP connections accepted, TLS handshakes completed, handshakes
  // failed (e.g. a rejected client certificate), hellos read.
  int connections() const;
  int handshakes() const;
  int handshakeFailures() const;
  // Every ClientHello read so far, in order.
  std::vector<std::string> hellos() const;

  // Waits until `pred(*this)` holds or `timeout` passes; returns the last value.
  template <class Pred>
  bool waitUntil(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      lock.unlock();
      bool ok = pred(*this);
      lock.lock();
      return ok;
    });
  }

 private:
  TestGateway(std::unique_ptr<net::TCPListener> listener, SslCtxPtr ctx, GatewayOptions options);
  void acceptLoop();
  void serve(net::Fd fd);
  HelloScript takeScript();
  void changed();

  std::unique_ptr<net::TCPListener> listener_;
  SslCtxPtr ctx_;
  const GatewayOptions options_;
  const uint16_t port_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;           // guarded by mu_
  HelloScript script_;              // guarded by mu_
  std::deque<HelloScript> queued_;  // guarded by mu_
  std::deque<GatewayConn> ready_;   // guarded by mu_
  // Duplicates of the sockets still in handshake or hello, for shutting them
  // down on stop; each stays open until its worker removes it.
  std::set<int> active_;             // guarded by mu_
  std::vector<std::string> hellos_;  // guarded by mu_
  int connections_ = 0;              // guarded by mu_
  int handshakes_ = 0;               // guarded by mu_
  int handshakeFailures_ = 0;        // guarded by mu_
  std::list<std::jthread> workers_;  // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace kelvo::testing
