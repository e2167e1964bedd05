// Feeds arbitrary first bytes of a visitor to the gateway's TLS port as it
// is configured (our context: its ALPN choice, the client certificate
// request), then what the gateway does with the server name it got: the
// routing by name and the 503 page. In memory, one input per connection.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/names.h"
#include "gateway/page.h"
#include "gateway/server_context.h"
#include "testing/test_ca.h"

namespace {

SSL_CTX* gatewayContext() {
  static SSL_CTX* ctx = [] {
    auto ca = kelvo::testing::TestCA::create("tunnels.test");
    if (!ca.ok()) {
      std::abort();
    }
    auto server = (*ca)->issueServer({"*.tunnels.test", "tunnels.test"});
    if (!server.ok()) {
      std::abort();
    }
    auto c = kelvo::gateway::ServerContextFromPEM(server->certPEM, server->keyPEM, (*ca)->cert());
    if (!c.ok()) {
      std::abort();
    }
    return c->release();
  }();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SSL* ssl = SSL_new(gatewayContext());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  BIO_write(in, data, static_cast<int>(size));
  BIO_set_mem_eof_return(in, -1);  // no more yet: the handshake waits
  SSL_set_bio(ssl, in, out);
  SSL_set_accept_state(ssl);
  (void)SSL_do_handshake(ssl);
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::string name = sni != nullptr ? sni : "";
  auto tunnel = kelvo::gateway::TunnelOfHost(name, "tunnels.test");
  std::string page = kelvo::gateway::UnavailablePage(name, "is not connected.");
  if (page.find("\r\n\r\n") == std::string::npos) {
    std::abort();
  }
  if (tunnel && tunnel->empty()) {
    std::abort();
  }
  SSL_free(ssl);
  ERR_clear_error();
  return 0;
}
