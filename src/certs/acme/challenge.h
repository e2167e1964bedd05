// Proving control of a name: the DNS-01 provider interface, and the HTTP-01
// and TLS-ALPN-01 responders the manager runs itself.
//
//   class MyDNS : public ChallengeProvider { ... };       // DNS-01
//   HTTP01Responder http;                                   // HTTP-01
//   http.Set(token, keyAuth); auto srv = http.Listen("0.0.0.0:80");
//   auto cert = TLSALPN01Certificate(domain, keyAuth);      // TLS-ALPN-01
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "base/openssl_ptr.h"
#include "base/tls_certificate.h"

namespace kelvo::certs::acme {

// Publishes, for a domain, the DNS record that answers an ACME DNS-01
// challenge, and removes it afterwards. `domain` is the authorization's name
// without any "*." prefix. The manager calls Present and CleanUp on its own
// thread, one challenge at a time.
class ChallengeProvider {
 public:
  virtual ~ChallengeProvider() = default;
  virtual Error Present(const std::string& domain, const std::string& token,
                        const std::string& keyAuth) = 0;
  virtual Error CleanUp(const std::string& domain, const std::string& token,
                        const std::string& keyAuth) = 0;
};

// The TXT record a DNS-01 provider publishes.
struct DNS01Record {
  std::string fqdn;   // "_acme-challenge.<domain>." (trailing point included)
  std::string value;  // base64url(SHA-256(keyAuth))
};
DNS01Record DNS01RecordFor(const std::string& domain, const std::string& keyAuth);

// The self-signed certificate a TLS-ALPN-01 validator must receive: one
// subject alternative name `domain` and the critical acmeIdentifier extension
// holding SHA-256(keyAuth) (RFC 8737).
Result<TLSCertificate> TLSALPN01Certificate(const std::string& domain, const std::string& keyAuth);

// Whether a finished server handshake selected ALPN "acme-tls/1": the peer is
// a TLS-ALPN-01 validator, which wanted the challenge certificate and nothing
// else. A server that answers validators on its own port 443 closes such a
// connection instead of serving it.
bool IsTLSALPN01Handshake(const SSL* ssl);

// The key authorizations of pending HTTP-01 challenges, by token; serves
// GET /.well-known/acme-challenge/<token>. Set/Remove/Lookup are safe from
// any thread.
class HTTP01Responder {
 public:
  void Set(const std::string& token, const std::string& keyAuth);
  void Remove(const std::string& token);
  // The answer to a request path, or nullopt for 404.
  std::optional<std::string> Lookup(std::string_view path) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> tokens_;  // ABSL_GUARDED_BY(mu_)
};

// A small TCP server with one accept thread, for the challenge responders.
// Stops (closing the socket and joining the thread) when destroyed.
class ChallengeServer {
 public:
  using Handler = std::function<void(int fd)>;

  // Listens on "host:port" and runs `handler` for each accepted connection,
  // one at a time, on the accept thread; the handler must bound its own time
  // (the socket has 5-second receive and send timeouts) and the server closes
  // the descriptor afterwards.
  static Result<std::unique_ptr<ChallengeServer>> Listen(const std::string& hostPort,
                                                         Handler handler);
  ~ChallengeServer();
  ChallengeServer(const ChallengeServer&) = delete;
  ChallengeServer& operator=(const ChallengeServer&) = delete;

  uint16_t Port() const { return port_; }

 private:
  ChallengeServer(Fd fd, uint16_t port, Handler handler);
  void run(std::stop_token stop);

  Fd fd_;
  uint16_t port_;
  Handler handler_;
  std::jthread thread_;
};

// Serves HTTP-01 answers from `responder` (which must outlive the server).
Result<std::unique_ptr<ChallengeServer>> ListenHTTP01(const std::string& hostPort,
                                                      const HTTP01Responder& responder);

// Runs TLS handshakes with `ctx` (which must outlive the server) and closes:
// enough for a TLS-ALPN-01 validator, which looks only at the certificate.
Result<std::unique_ptr<ChallengeServer>> ListenTLSALPN01(const std::string& hostPort, SSL_CTX* ctx);

}  // namespace kelvo::certs::acme
