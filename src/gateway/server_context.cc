#include "gateway/server_context.h"

#include <openssl/ssl.h>

#include <cstring>

#include "net/tls.h"

namespace kelvo::gateway {

namespace {

using certs::opensslError;

int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
                   unsigned int inLen, void*) {
  static constexpr unsigned char kHTTP11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned int i = 0; i < inLen;) {
    unsigned int len = in[i];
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

Error RequestAgentCertificates(SSL_CTX* ctx, const X509* authority) {
  X509* cert = const_cast<X509*>(authority);
  certs::X509StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), cert) != 1) {
    return opensslError("client certificate store");
  }
  SSL_CTX_set_cert_store(ctx, store.release());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_add_client_CA(ctx, cert) != 1) {
    return opensslError("client certificate authorities");
  }
  return {};
}

Result<certs::SslCtxPtr> ServerContextFromFiles(const std::string& certFile,
                                                const std::string& keyFile, const X509* authority) {
  certs::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    return opensslError("tls: new context");
  }
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return opensslError("tls: protocol version");
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1) {
    return opensslError("--cert " + certFile);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return opensslError("--key " + keyFile);
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return opensslError("--key " + keyFile + " does not belong to --cert " + certFile);
  }
  // Agent connections carry every byte of their tunnel: read many records
  // per system call. Idle connections give their buffers back, which is
  // what most visitors are most of the time.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), net::kReadAheadBuffer);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(ctx.get(), &selectProtocol, nullptr);
  if (Error err = RequestAgentCertificates(ctx.get(), authority); !err.ok()) {
    return err;
  }
  return ctx;
}

}  // namespace kelvo::gateway
