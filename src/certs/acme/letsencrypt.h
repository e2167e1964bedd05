// The public server TLS configuration of the tunnel service: certificates for
// a domain and every name one level below it, obtained and renewed by ACME
// from Let's Encrypt, and a request for a client certificate of the tunnel
// authority.
//
//   auto tls = ServerTLS(ca, {.Domain = "tunnels.example.com",
//                             .Email = "ops@example.com",
//                             .CertDir = "/var/lib/gateway/certs"});
//   if (!tls.ok()) return tls.error();          // "obtaining certs: ..."
//   SSL* ssl = SSL_new(tls->Context());          // one per accepted connection
//
// Without a ChallengeProvider the names are proved by HTTP-01 (port 80) or
// TLS-ALPN-01 (port 443); the wildcard name can only be proved by DNS-01, so
// it then fails as the ACME server refuses it.
//
// A server that holds no authority key, and serves ports 80 and 443 itself
// while certificates are obtained, builds the configuration first and obtains
// once its listeners run:
//
//   acme::ManagerOptions opts;
//   opts.http01 = responder;                      // served on its port 80
//   opts.httpListen = opts.tlsListen = "";        // the manager listens nowhere
//   opts.alpn = {"http/1.1", "acme-tls/1"};
//   auto tls = NewServerTLS(authorityCert, param, std::move(opts));
//   ... serve tls->Context() on 443; close connections for which
//       acme::IsTLSALPN01Handshake(ssl) is true (validators) ...
//   if (Error err = tls->Obtain(); !err.ok()) ...  // "obtaining certs: ..."
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "certs/acme/challenge.h"
#include "certs/acme/manager.h"
#include "certs/ca.h"

namespace kelvo::certs {

struct LetsEncryptParam {
  std::string Domain;
  std::string Email;
  std::string CertDir;
  // The DNS-01 solver; may be null.
  std::shared_ptr<acme::ChallengeProvider> ChallengeProvider;
};

// A TLS server configuration: an SSL_CTX together with the certificate
// manager that feeds it. Handshakes may use the context from any number of
// threads. The manager's renewal thread runs as long as this object (and any
// copy of it) lives.
class ServerTLSConfig {
 public:
  SSL_CTX* Context() const { return manager_->TLSContext(); }
  acme::Manager& ManagerForTest() const { return *manager_; }

  // Blocks until certificates for the domain and "*.<domain>" are loaded
  // from storage or obtained; meanwhile the context refuses handshakes for
  // names it has no certificate for. May be called again (from any thread)
  // to retry after a failure. Errors: "obtaining certs: <name>: ...".
  Error Obtain() const;

 private:
  friend Result<ServerTLSConfig> NewServerTLS(const X509*, const LetsEncryptParam&,
                                              acme::ManagerOptions);
  ServerTLSConfig(std::shared_ptr<acme::Manager> m, std::string domain)
      : manager_(std::move(m)), domain_(std::move(domain)) {}
  std::shared_ptr<acme::Manager> manager_;
  std::string domain_;
};

// Blocks until certificates for Domain and "*.<Domain>" are loaded from
// CertDir or obtained from Let's Encrypt's production directory, then returns
// the configuration that presents them and asks for (but does not require) a
// client certificate issued by `ca`. Errors: "obtaining certs: <name>: ...".
Result<ServerTLSConfig> ServerTLS(const CA& ca, const LetsEncryptParam& param);

// The configuration without obtaining anything yet (see Obtain), with the
// manager's options given: directory, trust roots, where challenges are
// answered, ALPN. Domain, Email and ChallengeProvider override their
// counterparts in `options`; a ChallengeProvider also turns HTTP-01 and
// TLS-ALPN-01 off. Errors: "obtaining certs: ..." when the manager cannot be
// made, "client certificate pool: ..." when OpenSSL refuses the certificate.
Result<ServerTLSConfig> NewServerTLS(const X509* authority, const LetsEncryptParam& param,
                                     acme::ManagerOptions options);

// The same with the manager's options given (directory, trust roots,
// listen addresses, clock); Domain, Email and ChallengeProvider override
// their counterparts in `options`.
Result<ServerTLSConfig> ServerTLSForTest(const CA& ca, const LetsEncryptParam& param,
                                         acme::ManagerOptions options);

}  // namespace kelvo::certs
