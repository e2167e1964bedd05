/*
 * Tests the server context by running real TLS handshakes against it in memory. handshake joins a
 * client SSL and a server SSL over a BIO pair and steps the two sides in turn. It stops when both
 * have finished or when one fails for a reason other than needing more input. It then reports the
 * selected ALPN, the cipher, and whether the server verified a client certificate. Before each
 * test the fixture makes a new test authority and a server certificate for tunnels.test and its
 * wildcard.
 */
#include "gateway/server_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "testing/test_ca.h"

namespace kelvo::gateway {
namespace {

using ::testing::HasSubstr;

// What a client saw of one handshake with the gateway's context, run over
// an in-memory pair of BIOs.
struct Outcome {
  // True only when both sides completed the handshake.
  bool done = false;
  // Empty when no protocol was selected.
  std::string alpn;
  bool clientCertVerified = false;
  // Set only when the handshake completed.
  std::string cipher;
};

// A null `id` sends no client certificate, as a visitor would; an empty `alpnWire` offers no ALPN.
Outcome handshake(SSL_CTX* server, const std::string& alpnWire, const testing::IssuedCert* id) {
  SslCtxPtr cctx(SSL_CTX_new(TLS_client_method()));
  // Only the server side is under test, so the client accepts any server certificate.
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_NONE, nullptr);
  if (id != nullptr) {
    SSL_CTX_use_certificate(cctx.get(), id->cert.get());
    SSL_CTX_use_PrivateKey(cctx.get(), id->key.get());
  }
  SslPtr c(SSL_new(cctx.get())), s(SSL_new(server));
  if (!alpnWire.empty()) {
    SSL_set_alpn_protos(c.get(), reinterpret_cast<const unsigned char*>(alpnWire.data()),
                        static_cast<unsigned>(alpnWire.size()));
  }
  SSL_set_tlsext_host_name(c.get(), "my-app-01.tunnels.test");
  BIO *cb, *sb;
  // Zero sizes take the pair's default buffer size; SSL_set_bio then hands each end to its SSL,
  // which frees it.
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(c.get(), cb, cb);
  SSL_set_bio(s.get(), sb, sb);
  SSL_set_connect_state(c.get());
  SSL_set_accept_state(s.get());
  Outcome out;
  // Each round lets each side read what the other wrote last. The 100-round cap bounds a handshake
  // that never settles.
  for (int i = 0; i < 100; ++i) {
    int rc = SSL_do_handshake(c.get());
    int rs = SSL_do_handshake(s.get());
    if (rc == 1 && rs == 1) {
      out.done = true;
      break;
    }
    // Any error other than WANT_READ, such as a refused certificate, ends the loop with done left
    // false.
    bool stuckC = rc != 1 && SSL_get_error(c.get(), rc) != SSL_ERROR_WANT_READ;
    bool stuckS = rs != 1 && SSL_get_error(s.get(), rs) != SSL_ERROR_WANT_READ;
    if (stuckC || stuckS) {
      break;
    }
  }
  // Errors left by a failed handshake are cleared so they cannot show up in a later handshake of
  // the same test.
  ERR_clear_error();
  const unsigned char* p = nullptr;
  unsigned len = 0;
  // With nothing selected, len stays 0 and alpn comes out empty.
  SSL_get0_alpn_selected(c.get(), &p, &len);
  out.alpn.assign(reinterpret_cast<const char*>(p), len);
  if (out.done) {
    out.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(c.get()));
  }
  // Both checks are needed because the verify result reads X509_V_OK when no certificate was sent
  // at all.
  out.clientCertVerified =
      SSL_get0_peer_certificate(s.get()) != nullptr && SSL_get_verify_result(s.get()) == X509_V_OK;
  return out;
}

class ServerContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testing::TestCA::create("tunnels.test authority");
    ASSERT_TRUE(ca.ok());
    ca_ = std::move(*ca);
    auto server = ca_->issueServer({"*.tunnels.test", "tunnels.test"});
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
  }
  std::unique_ptr<testing::TestCA> ca_;
  testing::IssuedCert server_;
};

// OpenSSL's clients list AES-256-GCM first; the port decides, by whether
// the processor has AES instructions.
TEST_F(ServerContextTest, ThePortChoosesTheTLS13CipherSuite) {
  const struct {
    bool aesni;
    const char* want;
  } cases[] = {{true, "TLS_AES_128_GCM_SHA256"}, {false, "TLS_CHACHA20_POLY1305_SHA256"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Each case gets a new context, since ConfigurePort changes the one it is given.
    auto ctx = ServerContextFromPEM(server_.certPEM, server_.keyPEM, ca_->cert());
    ASSERT_TRUE(ctx.ok()) << ctx.error().text();
    ASSERT_TRUE(ConfigurePort(ctx->get(), c.aesni).ok());
    // The client offers its default suite list, so only the server's order decides the result.
    Outcome out = handshake(ctx->get(), "", nullptr);
    ASSERT_TRUE(out.done);
    EXPECT_EQ(out.cipher, c.want);
  }
}

TEST_F(ServerContextTest, OffersHTTP1AndNeverH2) {
  auto ctx = ServerContextFromPEM(server_.certPEM, server_.keyPEM, ca_->cert());
  ASSERT_TRUE(ctx.ok()) << ctx.error().text();
  const struct {
    const char* name;
    std::string offered;  // ALPN wire form
    const char* selected;
  } cases[] = {
      {"browser", std::string("\x02h2\x08http/1.1", 12), "http/1.1"},
      {"http/1.1 alone", std::string("\x08http/1.1", 9), "http/1.1"},
      {"h2 alone: no protocol", std::string("\x02h2", 3), ""},
      {"none offered", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = handshake(ctx->get(), c.offered, nullptr);
    // Even an offer of h2 alone completes, because selectProtocol answers NOACK instead of failing
    // the handshake.
    EXPECT_TRUE(o.done);
    EXPECT_EQ(o.alpn, c.selected);
  }
}

TEST_F(ServerContextTest, VerifiesClientCertificatesOfTheAuthorityAlone) {
  auto ctx = ServerContextFromPEM(server_.certPEM, server_.keyPEM, ca_->cert());
  ASSERT_TRUE(ctx.ok());
  auto agent = ca_->issueClient("my-app-01.tunnels.test",
                                std::chrono::system_clock::now() + std::chrono::hours(1));
  // A second authority with the same name; its client certificate must still fail, since only ca_
  // is in the server's store.
  auto other = testing::TestCA::create("tunnels.test authority");
  ASSERT_TRUE(agent.ok() && other.ok());
  auto stranger = (*other)->issueClient("my-app-01.tunnels.test",
                                        std::chrono::system_clock::now() + std::chrono::hours(1));
  // Issued by the right authority but already expired an hour ago, so verification fails on time
  // alone.
  auto expired = ca_->issueClient("my-app-01.tunnels.test",
                                  std::chrono::system_clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(stranger.ok() && expired.ok());

  Outcome ours = handshake(ctx->get(), "", &*agent);
  EXPECT_TRUE(ours.done);
  EXPECT_TRUE(ours.clientCertVerified);
  EXPECT_FALSE(handshake(ctx->get(), "", &*stranger).done);
  EXPECT_FALSE(handshake(ctx->get(), "", &*expired).done);
  // No certificate at all: the handshake completes, but nothing counts as verified.
  Outcome visitor = handshake(ctx->get(), "", nullptr);
  EXPECT_TRUE(visitor.done);
  EXPECT_FALSE(visitor.clientCertVerified);
}

TEST_F(ServerContextTest, ReportsACertificateAndKeyThatDoNotBelongTogether) {
  auto another = ca_->issueServer({"x.test"});
  ASSERT_TRUE(another.ok());
  const struct {
    std::string cert, key;
    const char* says;
  } cases[] = {
      {server_.certPEM, another->keyPEM, "key does not belong to certificate"},
      {"", server_.keyPEM, "certificate: no certificate"},
      {server_.certPEM, "", "key: no private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    auto ctx = ServerContextFromPEM(c.cert, c.key, ca_->cert());
    ASSERT_FALSE(ctx.ok());
    EXPECT_THAT(ctx.error().text(), HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace kelvo::gateway
