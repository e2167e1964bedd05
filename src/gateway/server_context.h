// The TLS configuration of the gateway's port, shared by agents and
// visitors: the gateway's certificate for <domain> and *.<domain>, and a
// request (not a requirement) for a client certificate of the tunnel
// authority.
//
//   auto ctx = ServerContextFromFiles("gw.crt", "gw.key", authority.cert.get());
//   ConfigurePort(ctx->get(), certs::acme::HasAESNI());
//   Gateway::create(loop, options, ctx->get(), ...);
//
// A context made elsewhere (by the certificate manager) gets the client
// certificate request with RequestAgentCertificates, and ConfigurePort too.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/openssl_ptr.h"

namespace kelvo::gateway {

// What the port's context gets whoever made it (from files, the certificate
// manager): read-ahead, idle connections giving their buffers back, and the
// TLS 1.3 cipher suite chosen by our order, not the client's. With AES
// instructions AES-128-GCM comes first: as sound for this traffic and a
// third cheaper per byte than AES-256-GCM, which OpenSSL's clients list
// first. Without them ChaCha20-Poly1305 comes first.
Error ConfigurePort(SSL_CTX* ctx, bool aesni);

// Asks clients for a certificate issued by `authority` and verifies one that
// is sent against a store that holds the authority alone, so that nothing
// else in the context's store can admit an agent. A client without a
// certificate is let through (a visitor); one whose certificate does not
// verify fails the handshake.
Error RequestAgentCertificates(SSL_CTX* ctx, const X509* authority);

// A server context from a PEM certificate chain (leaf first) and its key,
// with RequestAgentCertificates applied, TLS 1.2 at least, and ALPN that
// selects "http/1.1" when the visitor offers it and nothing otherwise:
// never "h2", since the bytes go unchanged to a service that usually speaks
// HTTP/1.1.
Result<SslCtxPtr> ServerContextFromFiles(const std::string& certFile, const std::string& keyFile,
                                         const X509* authority);

// The same from the files' text; `certName` and `keyName` name them in
// errors.
Result<SslCtxPtr> ServerContextFromPEM(std::string_view certPEM, std::string_view keyPEM,
                                       const X509* authority,
                                       const std::string& certName = "certificate",
                                       const std::string& keyName = "key");

}  // namespace kelvo::gateway
