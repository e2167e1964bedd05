/*
 * Runs the Let's Encrypt server configuration end to end against a Pebble ACME test server started
 * once per suite, with DNS-01 answered by a recording challenge DNS. SetUpTestSuite obtains one
 * configuration for example.test. Most tests then run real TLS handshakes against its SSL_CTX
 * through handshake(), which runs the server side on a thread over a socket pair and reports what
 * each side saw. The cases cover certificate choice by server name, optional client certificates
 * from the authority, protocol versions, ALPN, cipher suites and groups, loading from storage, and
 * a configuration built before anything is obtained. The final pair of tests reruns this binary in
 * a child process with AES hidden from OpenSSL.
 */
#include "certs/acme/letsencrypt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/testing/matchers.h"
#include "certs/acme/pebble_fixture.h"
#include "certs/test_util.h"
#include "certs/x509.h"

extern char** environ;

namespace kelvo::certs {
namespace {

using ::kelvo::testing::ErrorText;
using ::kelvo::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The suite's configuration holds certificates for this name and for "*.example.test".
constexpr char kDomain[] = "example.test";

// A zero or empty field keeps OpenSSL's client default, so cases set only the fields they need
// with designated initializers.
struct ClientSpec {
  std::string sni = {};
  const TLSCertificate* cert = nullptr;
  int minVersion = 0;
  int maxVersion = 0;
  std::string ciphers = {};  // TLS 1.2 list; empty for OpenSSL's default
  std::vector<std::string> alpn = {};
  std::string groups = {};  // empty for OpenSSL's default
};

// clientOk ends true only if the client's handshake completed and the server's one-byte acceptance
// arrived; serverOk reflects SSL_accept alone.
struct Outcome {
  bool clientOk = false;
  bool serverOk = false;
  std::string clientError;
  X509Ptr served;  // the leaf the server presented
  uint16_t cipher = 0;
  std::string alpn;
  bool validator = false;  // the server took the client for a TLS-ALPN-01 validator
  std::vector<std::string> acceptableIssuers;
  bool clientCertVerified = false;
  int group = 0;  // NID of the key exchange group
};

// Drains this thread's OpenSSL error queue into one ";"-separated string so that a failed
// expectation shows the reason.
std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += std::string(buf) + ";";
  }
  return out;
}

// One handshake over a socket pair: the server side with `server`, the client
// side as `spec` says. Both sides time out after 5 s of silence.
Outcome handshake(SSL_CTX* server, const ClientSpec& spec) {
  // The client side runs on the calling thread and the server side on srv; each writes different
  // fields of out, and the join below makes the server's fields visible before out is returned.
  Outcome out;
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Five-second receive and send timeouts stop a side that waits on a refused peer from hanging
  // the test.
  timeval tv{5, 0};
  for (int fd : sv) {
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  std::jthread srv([&] {
    SslPtr ssl(SSL_new(server));
    SSL_set_fd(ssl.get(), sv[1]);
    out.serverOk = SSL_accept(ssl.get()) == 1;
    if (out.serverOk) {
      X509Ptr peer(SSL_get1_peer_certificate(ssl.get()));
      // Verified only when a certificate was sent and its chain checked out; under SSL_VERIFY_PEER
      // alone a client that sends none still completes the handshake.
      out.clientCertVerified = peer && SSL_get_verify_result(ssl.get()) == X509_V_OK;
      out.validator = acme::IsTLSALPN01Handshake(ssl.get());
      // One byte tells the client the server accepted it; TLS 1.3 clients
      // finish before the server has judged their certificate.
      SSL_write(ssl.get(), "k", 1);
      SSL_shutdown(ssl.get());
    }
    ERR_clear_error();
    // Shutting the socket wakes a client still blocked in a read, so a refused handshake fails at
    // once instead of after the timeout.
    shutdown(sv[1], SHUT_RDWR);
  });
  SslCtxPtr cctx(SSL_CTX_new(TLS_client_method()));
  // Willing to speak old versions, so that a refusal is the server's.
  SSL_CTX_set_security_level(cctx.get(), 0);
  if (spec.minVersion != 0) {
    SSL_CTX_set_min_proto_version(cctx.get(), spec.minVersion);
  }
  if (spec.maxVersion != 0) {
    SSL_CTX_set_max_proto_version(cctx.get(), spec.maxVersion);
  }
  if (!spec.ciphers.empty()) {
    SSL_CTX_set_cipher_list(cctx.get(), spec.ciphers.c_str());
  }
  if (!spec.groups.empty()) {
    SSL_CTX_set1_groups_list(cctx.get(), spec.groups.c_str());
  }
  SslPtr ssl(SSL_new(cctx.get()));
  if (!spec.sni.empty()) {
    SSL_set_tlsext_host_name(ssl.get(), spec.sni.c_str());
  }
  if (spec.cert != nullptr) {
    SSL_use_certificate(ssl.get(), spec.cert->chain.front().get());
    SSL_use_PrivateKey(ssl.get(), spec.cert->key.get());
  }
  if (!spec.alpn.empty()) {
    std::string wire;
    for (const auto& p : spec.alpn) {
      // ALPN wire format prefixes each name with its length byte: {"h2", "http/1.1"} becomes
      // "\x02h2\x08http/1.1".
      wire += char(p.size()) + p;
    }
    SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                        unsigned(wire.size()));
  }
  SSL_set_fd(ssl.get(), sv[0]);
  out.clientOk = SSL_connect(ssl.get()) == 1;
  if (out.clientOk) {
    out.served.reset(SSL_get1_peer_certificate(ssl.get()));
    // The low 16 bits of OpenSSL's cipher id are the two-byte TLS suite code that the tests
    // compare.
    out.cipher = uint16_t(SSL_CIPHER_get_id(SSL_get_current_cipher(ssl.get())) & 0xffff);
    out.group = SSL_get_negotiated_group(ssl.get());
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl.get(), &proto, &len);
    // With no protocol selected, len is 0 and alpn stays empty, which the cases expect as "".
    out.alpn.assign(reinterpret_cast<const char*>(proto), len);
    // The issuer names the server listed in its certificate request, as the client received them.
    if (STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl.get())) {
      for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
        out.acceptableIssuers.push_back(NameText(sk_X509_NAME_value(names, i)));
      }
    }
    char b = 0;
    // Reading the byte turns a server-side refusal after a TLS 1.3 client has finished into a
    // client failure as well.
    out.clientOk = SSL_read(ssl.get(), &b, 1) == 1 && b == 'k';
    if (!out.clientOk) {
      out.clientError = sslErrors();
    }
  } else {
    out.clientError = sslErrors();
  }
  ERR_clear_error();
  // The client side is shut first so the server thread cannot block on it; both descriptors are
  // closed only after the join, so neither is closed while srv still uses it.
  shutdown(sv[0], SHUT_RDWR);
  srv.join();
  close(sv[0]);
  close(sv[1]);
  return out;
}

// False when no leaf was served; X509_check_host returns 1 only on a match.
bool servedFor(const Outcome& o, const std::string& name, bool wildcardCert) {
  if (!o.served) {
    return false;
  }
  // The wildcard certificate matches a host one level below; the domain
  // certificate only its own name.
  unsigned flags = wildcardCert ? 0 : X509_CHECK_FLAG_NO_WILDCARDS;
  // Example: "tunnel-one.example.test" matches a "*.example.test" certificate only when wildcards
  // are allowed; with NO_WILDCARDS the certificate must name the host itself.
  return X509_check_host(o.served.get(), name.c_str(), name.size(), flags, nullptr) == 1;
}

struct Authority {
  std::unique_ptr<CA> ca;
  TLSCertificate tunnel;
};

// ours_ and other_ are both made with kDomain as their common name, so they differ only in keys
// and certificates. The "another authority" cases therefore test the certificate itself, not its
// name.
Authority makeAuthority(const std::string& domain) {
  Authority a;
  auto pem = NewAuthority({.commonName = domain});
  EXPECT_THAT(pem, IsOk());
  auto loaded = ToCA(*pem);
  EXPECT_THAT(loaded, IsOk());
  a.ca = std::make_unique<CA>(std::move(loaded->ca));
  auto bundle = a.ca->CreateTunnelCerts("tunnel-one");
  EXPECT_THAT(bundle, IsOk());
  auto tls = bundle->TLS();
  EXPECT_THAT(tls, IsOk());
  a.tunnel = std::move(*tls);
  return a;
}

class ServerTLSTest : public ::testing::Test {
 protected:
  // Shared state is heap-allocated into static pointers and freed in TearDownTestSuite. A missing
  // Pebble or a failed ServerTLS is recorded in skip_, and each test's SetUp reports it.
  static void SetUpTestSuite() {
    // Handshakes that are refused close sockets under the other side's writes.
    signal(SIGPIPE, SIG_IGN);
    std::string why;
    pebble_ = acme::testing::Pebble::Start(&why).release();
    if (pebble_ == nullptr) {
      skip_ = new std::string(why);
      return;
    }
    dir_ = new testutil::TempDir();
    ours_ = new Authority(makeAuthority(kDomain));
    other_ = new Authority(makeAuthority(kDomain));
    dns_ = new std::shared_ptr<acme::testing::ChallTestDNS>(
        std::make_shared<acme::testing::ChallTestDNS>(pebble_->MgmtURL()));
    // This configuration proves names by DNS-01, so the wildcard can be obtained as well.
    LetsEncryptParam param{kDomain, "ops@example.test", dir_->file("certs"), *dns_};
    // Blocks until both certificates exist, the same path ServerTLS takes but with Pebble's
    // options.
    auto cfg = ServerTLSForTest(*ours_->ca, param, pebble_->Options());
    if (cfg.ok()) {
      config_ = new ServerTLSConfig(std::move(*cfg));
    } else {
      skip_ = new std::string("ServerTLS failed: " + cfg.error().text());
    }
  }
  // The configuration, and with it the manager, is deleted before the DNS fake, the directory and
  // Pebble it was built on.
  static void TearDownTestSuite() {
    delete config_;
    delete dns_;
    delete ours_;
    delete other_;
    delete dir_;
    delete pebble_;
    delete skip_;
    config_ = nullptr;
    pebble_ = nullptr;
    skip_ = nullptr;
  }
  // Without Pebble every test is skipped. If Pebble is present but config_ is null, the test fails
  // with skip_'s text instead.
  void SetUp() override {
    if (!acme::testing::havePebble()) {
      GTEST_SKIP() << *skip_;
    }
    ASSERT_NE(config_, nullptr) << *skip_;
  }

  static inline acme::testing::Pebble* pebble_ = nullptr;
  static inline std::string* skip_ = nullptr;
  static inline testutil::TempDir* dir_ = nullptr;
  static inline Authority* ours_ = nullptr;
  static inline Authority* other_ = nullptr;
  static inline std::shared_ptr<acme::testing::ChallTestDNS>* dns_ = nullptr;
  static inline ServerTLSConfig* config_ = nullptr;
};

// The wildcard is proved through the base name, so both present/cleanup pairs name example.test:
// the first pair for the domain, the second for "*.example.test".
TEST_F(ServerTLSTest, ObtainsDomainThenWildcardThroughTheProvider) {
  EXPECT_THAT((*dns_)->Calls(), ElementsAre("present example.test", "cleanup example.test",
                                            "present example.test", "cleanup example.test"));
  auto& m = config_->ManagerForTest();
  ASSERT_NE(m.Cached("example.test"), nullptr);
  ASSERT_NE(m.Cached("*.example.test"), nullptr);
  EXPECT_NE(m.Cached("example.test"), m.Cached("*.example.test")) << "a certificate per name";
}

TEST_F(ServerTLSTest, HandshakesByClientCertificateAndServerName) {
  struct Case {
    const char* what;
    const char* sni;
    const TLSCertificate* cert;
    bool accepted;
    const char* servedName;
    bool wildcard;
  };
  // With no SNI the domain's certificate is served; SNI in capitals still matches the wildcard
  // certificate. A certificate from the other authority is refused even though the host name fits.
  const Case kCases[] = {
      {"no certificate, no name", "", nullptr, true, "example.test", false},
      {"no certificate, domain", "example.test", nullptr, true, "example.test", false},
      {"tunnel certificate, tunnel host", "tunnel-one.example.test", &ours_->tunnel, true,
       "tunnel-one.example.test", true},
      {"tunnel host in capitals", "TUNNEL-ONE.example.test", nullptr, true,
       "tunnel-one.example.test", true},
      {"certificate of another authority", "tunnel-one.example.test", &other_->tunnel, false, "",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Outcome o = handshake(config_->Context(), {.sni = c.sni, .cert = c.cert});
    EXPECT_EQ(o.serverOk, c.accepted) << o.clientError;
    if (c.accepted) {
      EXPECT_TRUE(o.clientOk) << o.clientError;
      EXPECT_TRUE(servedFor(o, c.servedName, c.wildcard));
      // Accepted handshakes report a verified client certificate exactly when one was sent, so a
      // client without one is let in unverified.
      EXPECT_EQ(o.clientCertVerified, c.cert != nullptr);
    }
  }
}

TEST_F(ServerTLSTest, UnknownServerNameIsRefused) {
  // "a.b.other.test" is neither the domain nor a name one level below it, so no certificate
  // applies and both sides fail.
  Outcome o = handshake(config_->Context(), {.sni = "a.b.other.test"});
  EXPECT_FALSE(o.clientOk);
  EXPECT_FALSE(o.serverOk);
}

TEST_F(ServerTLSTest, RequestNamesTheAuthorityAsTheOnlyIssuer) {
  Outcome o = handshake(config_->Context(), {.sni = kDomain});
  ASSERT_TRUE(o.clientOk) << o.clientError;
  // The request lists exactly one acceptable issuer, the authority's subject, because the store
  // built in NewServerTLS holds that certificate alone.
  EXPECT_THAT(o.acceptableIssuers, ElementsAre(NameText(X509_get_subject_name(ours_->ca->Cert()))));
}

TEST_F(ServerTLSTest, RefusesTLS10And11) {
  struct Case {
    const char* what;
    int version;
    bool accepted;
  };
  // Each case pins the client to a single version. Because the client runs at security level 0, a
  // failure for 1.0 or 1.1 comes from the server, and the client's error carries "protocol
  // version".
  constexpr Case kCases[] = {
      {"TLS 1.0", TLS1_VERSION, false},
      {"TLS 1.1", TLS1_1_VERSION, false},
      {"TLS 1.2", TLS1_2_VERSION, true},
      {"TLS 1.3", TLS1_3_VERSION, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Outcome o = handshake(config_->Context(),
                          {.sni = kDomain, .minVersion = c.version, .maxVersion = c.version});
    EXPECT_EQ(o.clientOk, c.accepted) << o.clientError;
    EXPECT_EQ(o.serverOk, c.accepted);
    if (!c.accepted) {
      EXPECT_THAT(o.clientError, HasSubstr("protocol version"));
    }
  }
}

TEST_F(ServerTLSTest, ApplicationProtocolsInServerOrder) {
  struct Case {
    std::vector<std::string> offered;
    bool accepted;
    const char* chosen;
  };
  // The server picks h2 although the client lists http/1.1 first. An unknown protocol still
  // connects with none selected, and acme-tls/1 is refused.
  const Case kCases[] = {
      {{"http/1.1", "h2"}, true, "h2"},
      {{"http/1.1"}, true, "http/1.1"},
      {{"spdy/3"}, true, ""},
      // No challenge is pending, so a validator's handshake gets nothing.
      {{"acme-tls/1"}, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.offered));
    Outcome o = handshake(config_->Context(), {.sni = kDomain, .alpn = c.offered});
    EXPECT_EQ(o.clientOk, c.accepted) << o.clientError;
    EXPECT_EQ(o.alpn, c.chosen);
  }
}

// A gateway holds the authority's certificate only, serves ports 80 and 443
// itself and never speaks HTTP/2 to visitors.
TEST_F(ServerTLSTest, FromTheAuthorityCertificateAloneObtainingWhenAsked) {
  testutil::TempDir dir;
  auto dns = std::make_shared<acme::testing::ChallTestDNS>(pebble_->MgmtURL());
  LetsEncryptParam param{"gw.example.test", "ops@example.test", dir.file("certs"), dns};
  acme::ManagerOptions opts = pebble_->Options();
  // Empty listen addresses keep the manager off every port. The ALPN list leaves out h2, so a
  // client offering only h2 connects with no protocol selected.
  opts.httpListen = "";
  opts.tlsListen = "";
  opts.alpn = {"http/1.1", "acme-tls/1"};
  // The duplicate is freed right after NewServerTLS returns, so later handshakes show the
  // configuration does not rely on the caller's certificate.
  X509Ptr authority(X509_dup(const_cast<X509*>(ours_->ca->Cert())));
  ASSERT_NE(authority, nullptr);
  auto cfg = NewServerTLS(authority.get(), param, opts);
  ASSERT_THAT(cfg, IsOk());
  authority.reset();  // the configuration keeps its own copy

  Outcome before = handshake(cfg->Context(), {.sni = "gw.example.test"});
  EXPECT_FALSE(before.clientOk) << "no certificate before Obtain";
  // NewServerTLS alone obtains nothing: there is no certificate to serve and the DNS fake has seen
  // no call.
  EXPECT_TRUE(dns->Calls().empty());

  ASSERT_THAT(cfg->Obtain(), IsOk());
  EXPECT_THAT(dns->Calls(), ElementsAre("present gw.example.test", "cleanup gw.example.test",
                                        "present gw.example.test", "cleanup gw.example.test"));

  struct Case {
    const char* what;
    const char* sni;
    const TLSCertificate* cert;
    std::vector<std::string> alpn;
    bool accepted;
    const char* chosen;
  };
  // A browser offering h2 first gets http/1.1 because h2 is absent from the server's list. Each
  // accepted case must be served a certificate matching its SNI.
  const Case kCases[] = {
      {"browser offering h2 first",
       "app-one.gw.example.test",
       nullptr,
       {"h2", "http/1.1"},
       true,
       "http/1.1"},
      {"h2 alone", "app-one.gw.example.test", nullptr, {"h2"}, true, ""},
      {"no ALPN", "gw.example.test", nullptr, {}, true, ""},
      {"agent of the authority", "tunnel-one.gw.example.test", &ours_->tunnel, {}, true, ""},
      {"agent of another authority", "tunnel-one.gw.example.test", &other_->tunnel, {}, false, ""},
      // No challenge is pending, so a validator's handshake gets nothing.
      {"validator", "gw.example.test", nullptr, {"acme-tls/1"}, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Outcome o = handshake(cfg->Context(), {.sni = c.sni, .cert = c.cert, .alpn = c.alpn});
    EXPECT_EQ(o.serverOk, c.accepted) << o.clientError;
    EXPECT_EQ(o.clientOk, c.accepted) << o.clientError;
    EXPECT_EQ(o.alpn, c.chosen);
    // No case, not even the one offering acme-tls/1, is taken for a validator, since no challenge
    // is pending.
    EXPECT_FALSE(o.validator);
    if (c.accepted) {
      // Every name except the domain itself must be matched by the wildcard certificate.
      EXPECT_TRUE(servedFor(o, c.sni, std::string(c.sni) != "gw.example.test"));
      EXPECT_EQ(o.clientCertVerified, c.cert != nullptr);
    }
  }
}

// Both expected suite codes are among the three the client offers; HasAESNI decides which one the
// server must pick.
TEST_F(ServerTLSTest, ServerChoosesTheTLS12SuiteByAESInstructions) {
  // The client lists ChaCha20 last, so only the server's order can put it first.
  Outcome o = handshake(config_->Context(),
                        {.sni = kDomain,
                         .maxVersion = TLS1_2_VERSION,
                         .ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                    "ECDHE-ECDSA-CHACHA20-POLY1305"});
  ASSERT_TRUE(o.clientOk) << o.clientError;
  EXPECT_EQ(o.cipher, acme::HasAESNI() ? 0xC02C : 0xCCA9);
}

TEST_F(ServerTLSTest, KeyExchangeCurvesInServerOrder) {
  struct Case {
    const char* offered;
    bool accepted;
    int group;
  };
  // The server takes X25519 over P-256 even though the client lists P-256 first. A client offering
  // only P-384 and P-521 shares no group, so it fails and reports group 0.
  constexpr Case kCases[] = {
      {"P-256:X25519", true, NID_X25519},
      {"P-256", true, NID_X9_62_prime256v1},
      {"P-384:P-521", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.offered);
    // TLS 1.2: the server picks from the client's list by its own order.
    Outcome o = handshake(config_->Context(),
                          {.sni = kDomain, .maxVersion = TLS1_2_VERSION, .groups = c.offered});
    EXPECT_EQ(o.clientOk, c.accepted) << o.clientError;
    EXPECT_EQ(o.group, c.group);
  }
}

TEST_F(ServerTLSTest, SecondCallLoadsFromStorageWithoutTheServer) {
  acme::ManagerOptions opts = pebble_->Options();
  // An empty roots file means no ACME server can be trusted, and there is no DNS provider either,
  // so success shows that both certificates were loaded from the suite's certificate directory.
  opts.client.http.caFile = dir_->file("empty-roots.pem");
  testutil::writeFile(opts.client.http.caFile, "");
  LetsEncryptParam param{kDomain, "ops@example.test", dir_->file("certs"), nullptr};
  auto again = ServerTLSForTest(*ours_->ca, param, opts);
  ASSERT_THAT(again, IsOk());
  Outcome o = handshake(again->Context(), {.sni = "x1.example.test"});
  // "x1.example.test" is served by the stored wildcard certificate.
  EXPECT_TRUE(servedFor(o, "x1.example.test", true));
}

// Without a provider the domain is proved by HTTP-01 or TLS-ALPN-01, but the wildcard cannot be.
// The error names the wildcard, and the domain's certificate remains on disk.
TEST_F(ServerTLSTest, WildcardWithoutProviderFailsAfterTheDomain) {
  testutil::TempDir dir;
  LetsEncryptParam param{"plain.example.test", "ops@example.test", dir.file("certs"), nullptr};
  auto cfg = ServerTLSForTest(*ours_->ca, param, pebble_->Options());
  EXPECT_THAT(cfg, ErrorText(StartsWith("obtaining certs: *.plain.example.test: ")));
  // The domain itself was proved by HTTP-01 or TLS-ALPN-01 and stored.
  bool stored = false;
  // The directory is searched recursively because only the file name of the domain's certificate
  // is fixed, not its place inside it.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.file("certs"))) {
    stored = stored || e.path().filename() == "plain.example.test.crt";
  }
  EXPECT_TRUE(stored);
}

// The first TLS 1.2 suite of a context built where OpenSSL sees no AES
// instructions. Runs in a child process (below) because OpenSSL reads the
// OPENSSL_ia32cap mask once, at start.
TEST(AESMaskedChild, ChaChaComesFirst) {
  // The variable is set only by AESMasked.FirstTLS12SuiteIsChaCha, so in a normal run this test is
  // skipped.
  if (std::getenv("KELVO_AES_MASKED_CHILD") == nullptr) {
    GTEST_SKIP() << "runs only as the child of AESMasked.FirstTLS12SuiteIsChaCha";
  }
  EXPECT_FALSE(acme::HasAESNI());
  acme::ManagerOptions opts;
  opts.logger = Logger::discard();
  testutil::TempDir dir;
  auto m = acme::Manager::Create(dir.file("certs"), opts);
  ASSERT_THAT(m, IsOk());
  // Walks the context's cipher list in order, skipping TLS 1.3 suites, and stops at the first TLS
  // 1.2 suite.
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers((*m)->TLSContext());
  uint16_t first = 0;
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers) && first == 0; ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    if (std::string_view(SSL_CIPHER_get_version(c)) != "TLSv1.3") {
      first = uint16_t(SSL_CIPHER_get_id(c) & 0xffff);
    }
  }
  EXPECT_EQ(first, 0xCCA9);
}

TEST(AESMasked, FirstTLS12SuiteIsChaCha) {
  // Reruns the current executable, found through /proc/self/exe, with a filter that selects only
  // the child test.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // These two variables are the child's entire environment; the mask has to be present when
  // OpenSSL starts in the child.
  std::vector<std::string> env = {"OPENSSL_ia32cap=~0x200000000000000", "KELVO_AES_MASKED_CHILD=1"};
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=AESMaskedChild.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // gtest exits non-zero when a test fails, so only a normal exit with status 0 counts as the
  // child passing.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
}  // namespace kelvo::certs
