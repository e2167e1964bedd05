/*
 * Tests FetchOCSPStaple against a fake HTTP responder that builds a real signed OCSP answer for
 * each request it receives. Each case varies the certificate status, the responder status, the
 * signer, or the HTTP layer. A second test stores certificates on disk, lets a Manager load them,
 * and then runs real TLS handshakes over a socket pair to check that the staple the client
 * receives matches the one the Manager holds. The helpers build a throwaway CA, leaves issued by
 * it, and PEM text in the layout the Manager's storage expects.
 */
#include "certs/acme/ocsp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <thread>

#include "base/testing/matchers.h"
#include "certs/acme/fake_acme.h"
#include "certs/acme/jws.h"
#include "certs/acme/manager.h"
#include "certs/ca.h"
#include "certs/test_util.h"

namespace kelvo::certs::acme {
namespace {

using ::kelvo::testing::ErrorText;
using ::kelvo::testing::HasValue;
using ::kelvo::testing::IsOk;
using testing::FakeACME;
using testing::FakeReply;
using testing::FakeRequest;

// Owns both halves, so a pair can be moved out of a helper and freed when it goes out of scope.
struct KeyCertPair {
  EvpPkeyPtr key;
  X509Ptr cert;
};

// Each call makes a fresh CA, so two calls give two unrelated authorities; this is how the test
// gets a "stranger".
KeyCertPair authority() {
  auto pem = NewAuthority({.commonName = "ocsp test CA"});
  EXPECT_THAT(pem, IsOk());
  auto kc = pem->KeyCert();
  EXPECT_THAT(kc, IsOk());
  return {std::move(kc->key), std::move(kc->cert)};
}

// A server certificate for `name` issued by `ca`, naming `ocspURL` (if any)
// as its responder.
KeyCertPair leafFor(const KeyCertPair& ca, const std::string& name, const std::string& ocspURL) {
  auto key = NewP256Key();
  EXPECT_THAT(key, IsOk());
  X509Ptr cert(X509_new());
  // The value 2 means an X.509 v3 certificate, which is needed for the SAN and AIA extensions
  // added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
  // The validity starts an hour in the past, so small clock differences cannot make the leaf not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 90 * 24 * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get()));
  X509_set_pubkey(cert.get(), key->get());
  X509ExtensionPtr san(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + name).c_str()));
  X509_add_ext(cert.get(), san.get(), -1);
  // With no URL the leaf has no AIA extension, which is the case FetchOCSPStaple answers with an
  // empty string.
  if (!ocspURL.empty()) {
    X509ExtensionPtr aia(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_info_access, ("OCSP;URI:" + ocspURL).c_str()));
    X509_add_ext(cert.get(), aia.get(), -1);
  }
  EXPECT_GT(X509_sign(cert.get(), ca.key.get(), EVP_sha256()), 0);
  return {std::move(*key), std::move(cert)};
}

// The responder's answer about the certificate the request asks for.
std::string ocspAnswer(const std::string& requestDer, const KeyCertPair& signer, int certStatus,
                       int responseStatus = OCSP_RESPONSE_STATUS_SUCCESSFUL) {
  // Decodes the exact request FetchOCSPStaple posted, so the answer can name the same certificate
  // ID.
  auto* p = reinterpret_cast<const unsigned char*>(requestDer.data());
  std::unique_ptr<OCSP_REQUEST, OpensslFree<OCSP_REQUEST_free>> req(
      d2i_OCSP_REQUEST(nullptr, &p, long(requestDer.size())));
  EXPECT_NE(req, nullptr);
  OCSP_CERTID* id = OCSP_onereq_get0_id(OCSP_request_onereq_get0(req.get(), 0));
  std::unique_ptr<OCSP_BASICRESP, OpensslFree<OCSP_BASICRESP_free>> basic(OCSP_BASICRESP_new());
  Asn1TimePtr now(X509_gmtime_adj(nullptr, 0));
  Asn1TimePtr next(X509_gmtime_adj(nullptr, 3600));
  // Only a revoked status carries a reason and a revocation time; other statuses pass 0 and null.
  bool revoked = certStatus == V_OCSP_CERTSTATUS_REVOKED;
  // thisUpdate is now and nextUpdate is one hour ahead, which falls within the validity window
  // that FetchOCSPStaple checks.
  OCSP_basic_add1_status(basic.get(), id, certStatus,
                         revoked ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : 0,
                         revoked ? now.get() : nullptr, now.get(), next.get());
  EXPECT_EQ(
      OCSP_basic_sign(basic.get(), signer.cert.get(), signer.key.get(), EVP_sha256(), nullptr, 0),
      1);
  // A non-successful response status carries no basic response, so the signed body is dropped.
  std::unique_ptr<OCSP_RESPONSE, OpensslFree<OCSP_RESPONSE_free>> resp(OCSP_response_create(
      responseStatus, responseStatus == OCSP_RESPONSE_STATUS_SUCCESSFUL ? basic.get() : nullptr));
  unsigned char* der = nullptr;
  int len = i2d_OCSP_RESPONSE(resp.get(), &der);
  OpensslBufPtr<unsigned char> owned(der);
  return std::string(reinterpret_cast<char*>(der), size_t(len));
}

// Always HTTP 200, so every failure must come from the OCSP content itself.
FakeReply ocspReply(std::string body) {
  return {200, std::move(body), "application/ocsp-response"};
}

TEST(FetchOCSPStaple, KeepsOnlyAGoodSignedAnswer) {
  KeyCertPair ca = authority();
  KeyCertPair stranger = authority();
  struct Case {
    const char* what;
    std::function<FakeReply(const FakeRequest&)> responder;
    const char* error;  // nullptr: a staple is returned
  };
  const Case kCases[] = {
      {"good",
       [&](const FakeRequest& r) {
         return ocspReply(ocspAnswer(r.body, ca, V_OCSP_CERTSTATUS_GOOD));
       },
       nullptr},
      {"revoked",
       [&](const FakeRequest& r) {
         return ocspReply(ocspAnswer(r.body, ca, V_OCSP_CERTSTATUS_REVOKED));
       },
       "ocsp: certificate status revoked"},
      {"responder busy",
       [&](const FakeRequest& r) {
         // The certificate status 0 does not matter here, because a "trylater" response carries no
         // basic response.
         return ocspReply(ocspAnswer(r.body, ca, 0, OCSP_RESPONSE_STATUS_TRYLATER));
       },
       "ocsp: responder says trylater"},
      {"signed by a stranger",
       [&](const FakeRequest& r) {
         // The answer is well-formed but signed by another CA's key, so only signature
         // verification can reject it.
         return ocspReply(ocspAnswer(r.body, stranger, V_OCSP_CERTSTATUS_GOOD));
       },
       "ocsp: response signature"},
      {"not DER", [](const FakeRequest&) { return ocspReply("<html>"); },
       "ocsp: malformed response"},
      {"http error",
       [](const FakeRequest&) {
         return FakeReply{503, "", "text/plain"};
       },
       "ocsp: http 503"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own fake responder, and a new leaf points at it, so request counts never
    // mix between cases.
    FakeACME responder(FakeACME::Scheme::kHTTP);
    responder.On("POST /ocsp", c.responder);
    KeyCertPair leaf = leafFor(ca, "ocsp.example.test", responder.Base() + "/ocsp");
    auto staple = FetchOCSPStaple(HttpClient(), leaf.cert.get(), ca.cert.get());
    if (c.error == nullptr) {
      ASSERT_THAT(staple, IsOk());
      EXPECT_FALSE(staple->empty());
    } else {
      EXPECT_THAT(staple, ErrorText(::testing::StartsWith(c.error)));
    }
    // Exactly one POST per call, on success and failure alike, so nothing is retried.
    EXPECT_EQ(responder.Requests("POST /ocsp").size(), 1u);
  }
}

TEST(FetchOCSPStaple, NothingToDoWithoutAResponder) {
  KeyCertPair ca = authority();
  // The empty URL means no HTTP exchange is even possible, and the result is an empty value, not
  // an error.
  KeyCertPair leaf = leafFor(ca, "plain.example.test", "");
  EXPECT_THAT(FetchOCSPStaple(HttpClient(), leaf.cert.get(), ca.cert.get()),
              HasValue(std::string()));
}

std::string pemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

std::string pemOf(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The key is written unencrypted, so the Manager can load it without a passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

// The OCSP response a client asking for one receives, or empty.
std::string stapleReceived(SSL_CTX* server, const std::string& sni) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The receive timeout makes a stalled handshake fail after 5 s instead of hanging the test.
  timeval tv{5, 0};
  for (int fd : sv) {
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  std::jthread srv([&] {
    SslPtr ssl(SSL_new(server));
    SSL_set_fd(ssl.get(), sv[1]);
    if (SSL_accept(ssl.get()) == 1) {
      SSL_shutdown(ssl.get());
    }
    // OpenSSL's error queue is per thread, so each side clears its own after the handshake.
    ERR_clear_error();
  });
  SslCtxPtr cctx(SSL_CTX_new(TLS_client_method()));
  SslPtr ssl(SSL_new(cctx.get()));
  SSL_set_tlsext_host_name(ssl.get(), sni.c_str());
  // The client asks for a status response, since without this request a server sends no staple.
  SSL_set_tlsext_status_type(ssl.get(), TLSEXT_STATUSTYPE_ocsp);
  SSL_set_fd(ssl.get(), sv[0]);
  std::string out;
  if (SSL_connect(ssl.get()) == 1) {
    const unsigned char* p = nullptr;
    long n = SSL_get_tlsext_status_ocsp_resp(ssl.get(), &p);
    // The length is -1 when the server stapled nothing, which leaves `out` empty.
    if (n > 0) {
      out.assign(reinterpret_cast<const char*>(p), size_t(n));
    }
  }
  ERR_clear_error();
  // Shutting down the client end unblocks the server thread if it is still reading, so the join
  // cannot hang.
  shutdown(sv[0], SHUT_RDWR);
  srv.join();
  close(sv[0]);
  close(sv[1]);
  return out;
}

TEST(OCSPStapling, HandshakesCarryTheStapleOfCertificatesThatNameAResponder) {
  // A write to a peer that has already closed then returns an error instead of killing the test
  // process.
  signal(SIGPIPE, SIG_IGN);
  KeyCertPair ca = authority();
  FakeACME responder(FakeACME::Scheme::kHTTP);
  responder.On("POST /ocsp", [&](const FakeRequest& r) {
    return ocspReply(ocspAnswer(r.body, ca, V_OCSP_CERTSTATUS_GOOD));
  });
  struct Case {
    const char* name;
    bool withResponder;
  };
  constexpr Case kCases[] = {{"stapled.example.test", true}, {"unstapled.example.test", false}};

  testutil::TempDir dir;
  ManagerOptions opts;
  opts.client.directoryURL = responder.DirectoryURL();
  opts.logger = Logger::discard();
  opts.defaultServerName = kCases[0].name;
  auto m = Manager::Create(dir.file("certs"), opts);
  ASSERT_THAT(m, IsOk());
  FileStorage store(dir.file("certs"));
  // Stored as if obtained earlier, so ManageSync loads them.
  for (const auto& c : kCases) {
    KeyCertPair leaf = leafFor(ca, c.name, c.withResponder ? responder.Base() + "/ocsp" : "");
    // The leaf is followed by the CA in the chain, which gives the Manager the issuer that
    // FetchOCSPStaple requires.
    ASSERT_THAT(store.Store((*m)->CertKeyForTest(c.name, ".crt"),
                            pemOf(leaf.cert.get()) + pemOf(ca.cert.get()), 0644),
                IsOk());
    ASSERT_THAT(store.Store((*m)->CertKeyForTest(c.name, ".key"), pemOf(leaf.key.get()), 0600),
                IsOk());
  }
  ASSERT_THAT((*m)->ManageSync({kCases[0].name, kCases[1].name}), IsOk());
  EXPECT_TRUE(responder.Requests("POST /account").empty()) << "loaded, not obtained";

  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto staple = (*m)->Staple(c.name);
    // Only the certificate that names a responder should have a staple held.
    EXPECT_EQ(staple != nullptr, c.withResponder);
    std::string received = stapleReceived((*m)->TLSContext(), c.name);
    // What the handshake delivers must be byte-for-byte the held staple, or empty when none is
    // held.
    EXPECT_EQ(received, staple ? *staple : std::string());
  }
}

}  // namespace
}  // namespace kelvo::certs::acme
