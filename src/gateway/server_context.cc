/*
 * Builds the OpenSSL server context for the gateway's port from PEM text or files, and tunes a
 * context for the port. ServerContextFromFiles reads both files whole and passes their text to
 * ServerContextFromPEM. That function loads the leaf, the chain and the key, checks that the key
 * matches, installs the ALPN callback selectProtocol and then applies RequestAgentCertificates.
 * ConfigurePort is separate and is left to the caller, so it can also tune a context made
 * elsewhere. Each failure returns an Error that names the file or the step, and the smart pointer
 * frees the partly built context.
 */
#include "gateway/server_context.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace kelvo::gateway {

namespace {

// The client's ALPN list is a run of entries, each a length byte followed by that many bytes. For
// example "\x02h2\x08http/1.1" is read as "h2" (skipped, i advances by 3) and then "http/1.1",
// which is selected by pointing into the client's own buffer.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
                   unsigned int inLen, void*) {
  static constexpr unsigned char kHTTP11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned int i = 0; i < inLen;) {
    unsigned int len = in[i];
    // An entry whose length runs past inLen ends the walk, so nothing past the list is read, and
    // the result falls through to no ALPN.
    if (i + 1 + len > inLen) {
      break;
    }
    if (len == sizeof kHTTP11 && std::memcmp(in + i + 1, kHTTP11, len) == 0) {
      *out = in + i + 1;
      *outLen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // Nothing we would speak: go on without ALPN rather than fail; a client
  // that offered only h2 then talks HTTP/1.1 or gives up by itself.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// Read-ahead and buffer release are set without a check; only the cipher suite list can make this
// fail.
Error ConfigurePort(SSL_CTX* ctx, bool aesni) {
  // Agent connections carry every byte of their tunnel: read many records
  // per system call. Idle connections give their buffers back, which is
  // what most visitors are most of the time.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // The list is an order of preference, and it beats the client's order only because
  // SSL_OP_CIPHER_SERVER_PREFERENCE is set below; both take effect at handshake time, so the order
  // of these two calls does not matter.
  const char* suites = aesni ? "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                               "TLS_CHACHA20_POLY1305_SHA256"
                             : "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:"
                               "TLS_AES_256_GCM_SHA384";
  if (SSL_CTX_set_ciphersuites(ctx, suites) != 1) {
    return opensslError("tls: TLS 1.3 cipher suites");
  }
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  return {};
}

// Replacing the context's store means a client certificate can chain only to the authority.
// SSL_VERIFY_PEER without SSL_VERIFY_FAIL_IF_NO_PEER_CERT lets a client that sends no certificate
// through.
Error RequestAgentCertificates(SSL_CTX* ctx, const X509* authority) {
  X509* cert = const_cast<X509*>(authority);
  X509StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), cert) != 1) {
    return opensslError("client certificate store");
  }
  // The context takes ownership of the store, so the smart pointer lets go of it here.
  SSL_CTX_set_cert_store(ctx, store.release());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The authority's name goes into the CertificateRequest, which lets a client pick the
  // certificate it issued.
  if (SSL_CTX_add_client_CA(ctx, cert) != 1) {
    return opensslError("client certificate authorities");
  }
  return {};
}

Result<SslCtxPtr> ServerContextFromPEM(std::string_view certPEM, std::string_view keyPEM,
                                       const X509* authority, const std::string& certName,
                                       const std::string& keyName) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    return opensslError("tls: new context");
  }
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return opensslError("tls: protocol version");
  }
  // BIO_new_mem_buf reads the caller's memory in place, so the PEM text only has to outlive this
  // call.
  BioPtr certs(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  X509Ptr leaf(certs ? PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
    return opensslError(certName + ": no certificate");
  }
  // The rest of the file is the chain toward the root, in order.
  for (;;) {
    X509Ptr next(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
    if (!next) {
      // Running out of PEM blocks leaves an error on OpenSSL's queue; clearing it keeps a later,
      // unrelated call from reporting it.
      ERR_clear_error();
      break;
    }
    if (SSL_CTX_add1_chain_cert(ctx.get(), next.get()) != 1) {
      return opensslError(certName + ": chain");
    }
  }
  BioPtr keyBio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  EvpPkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)
                        : nullptr);
  if (!key) {
    return opensslError(keyName + ": no private key");
  }
  // The check compares the key with the leaf's public key, so a key from another certificate ends
  // here with the "does not belong to" message.
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return opensslError(keyName + " does not belong to " + certName);
  }
  SSL_CTX_set_alpn_select_cb(ctx.get(), &selectProtocol, nullptr);
  if (Error err = RequestAgentCertificates(ctx.get(), authority); !err.ok()) {
    return err;
  }
  return ctx;
}

Result<SslCtxPtr> ServerContextFromFiles(const std::string& certFile, const std::string& keyFile,
                                         const X509* authority) {
  // Index 0 is the certificate and index 1 the key, in text, names and the flag named in the
  // error.
  std::string text[2];
  const std::string* names[2] = {&certFile, &keyFile};
  for (int i = 0; i < 2; ++i) {
    std::ifstream in(*names[i], std::ios::binary);
    if (!in) {
      return Error::make((i == 0 ? "--cert " : "--key ") + *names[i] + ": cannot read the file");
    }
    std::stringstream s;
    // Copies the whole file through rdbuf, binary mode keeping the bytes unchanged.
    s << in.rdbuf();
    text[i] = s.str();
  }
  return ServerContextFromPEM(text[0], text[1], authority, "--cert " + certFile,
                              "--key " + keyFile);
}

}  // namespace kelvo::gateway
