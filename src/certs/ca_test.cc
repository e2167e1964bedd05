#include "certs/ca.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/testing/matchers.h"
#include "certs/dnsname.h"
#include "certs/pem_block.h"
#include "certs/x509.h"

namespace kelvo::certs {
namespace {

using ::kelvo::testing::ErrorIs;
using ::kelvo::testing::ErrorText;
using ::kelvo::testing::IsOk;
using ::testing::EndsWith;
using ::testing::Not;
using ::testing::StartsWith;

LoadedCA makeCA(const AuthorityOptions& opts) {
  auto pem = NewAuthority(opts);
  EXPECT_THAT(pem, IsOk());
  auto ca = ToCA(*pem);
  EXPECT_THAT(ca, IsOk());
  return std::move(*ca);
}

std::string nameDer(const X509_NAME* name) {
  unsigned char* der = nullptr;
  int len = i2d_X509_NAME(name, &der);
  EXPECT_GT(len, 0);
  OpensslBufPtr<unsigned char> owned(der);
  return std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len));
}

std::string octets(const ASN1_OCTET_STRING* s) {
  return s == nullptr ? ""
                      : std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                    static_cast<size_t>(ASN1_STRING_length(s)));
}

// ---- Tunnel names ----

TEST(TunnelNameTest, Validity) {
  const std::string long63(63, 'a'), long64(64, 'b');
  struct Case {
    std::string name;
    const Error* sentinel;  // nullptr: valid
    std::string text;
  } cases[] = {
      {"abcd123", &errTunnelNameTooShort(), "abcd123: tunnel name must be at least 8 symbols long"},
      {"", &errTunnelNameTooShort(), ": tunnel name must be at least 8 symbols long"},
      {"-a", &errTunnelNameTooShort(), "-a: tunnel name must be at least 8 symbols long"},
      {"abcd1234", nullptr, ""},
      {"My-Tunnel-01", nullptr, ""},
      {"a-b-c-d-e", nullptr, ""},
      {long63, nullptr, ""},
      {long64, &errTunnelNameTooLong(), long64 + ": tunnel name must be at most 63 symbols long"},
      {"-abcdefgh", &errInvalidTunnelName(), "invalid tunnel name"},
      {"abcdefgh-", &errInvalidTunnelName(), "invalid tunnel name"},
      {"abcd--efgh", &errInvalidTunnelName(), "invalid tunnel name"},
      {"abcd.efgh", &errInvalidTunnelName(), "invalid tunnel name"},
      {"abcd_efgh", &errInvalidTunnelName(), "invalid tunnel name"},
      {"abcd efgh", &errInvalidTunnelName(), "invalid tunnel name"},
      {"abcd\xC3\xA9"
       "fgh",
       &errInvalidTunnelName(), "invalid tunnel name"},
      {"abcdefgh\n", &errInvalidTunnelName(), "invalid tunnel name"},
      {"--------", &errInvalidTunnelName(), "invalid tunnel name"},
      {std::string("abcd\0efgh", 9), &errInvalidTunnelName(), "invalid tunnel name"},
      {"12345678", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = IsValidTunnelName(c.name);
    if (c.sentinel == nullptr) {
      EXPECT_THAT(err, IsOk());
      continue;
    }
    EXPECT_THAT(err, ErrorIs(*c.sentinel));
    EXPECT_THAT(err, ErrorText(c.text));
  }
}

TEST(TunnelNameTest, HostNameUnderTheDomainWithCaseKept) {
  LoadedCA loaded = makeCA({.commonName = "Tunnels.Example.test"});
  EXPECT_EQ(loaded.domain, "Tunnels.Example.test");
  EXPECT_EQ(loaded.ca.Domain(), "Tunnels.Example.test");
  auto subject = loaded.ca.TunnelName("My-Tunnel-01");
  ASSERT_THAT(subject, IsOk());
  EXPECT_EQ(X509_NAME_entry_count(subject->get()), 1);
  EXPECT_EQ(NameText(subject->get()), "CN=My-Tunnel-01.Tunnels.Example.test");
  EXPECT_THAT(loaded.ca.TunnelName("bad_name"), ErrorIs(errInvalidTunnelName()));
}

TEST(TunnelNameTest, AuthorityWithoutCommonName) {
  LoadedCA loaded = makeCA({.commonName = std::nullopt});
  EXPECT_EQ(loaded.domain, "");
  auto pem = loaded.ca.CreateTunnelCerts("abcdefgh");
  ASSERT_THAT(pem, IsOk());
  auto kc = pem->KeyCert();
  ASSERT_THAT(kc, IsOk());
  EXPECT_EQ(CommonName(kc->cert.get()), "abcdefgh.");
}

// ---- Issued certificates ----

class IssueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { loaded_ = new LoadedCA(makeCA({.commonName = "tunnels.test"})); }
  static void TearDownTestSuite() { delete loaded_; }
  static const CA& ca() { return loaded_->ca; }

  // Issues for `name` and decodes the bundle.
  static KeyAndCert issue(const CA& ca, const std::string& name, PEM* bundle = nullptr) {
    auto pem = ca.CreateTunnelCerts(name);
    EXPECT_THAT(pem, IsOk());
    if (!pem.ok()) {
      return {};
    }
    auto kc = pem->KeyCert();
    EXPECT_THAT(kc, IsOk());
    if (bundle != nullptr) {
      *bundle = *pem;
    }
    return kc.ok() ? std::move(*kc) : KeyAndCert{};
  }

  static int verifyClient(X509_STORE* pool, X509* cert) {
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    EXPECT_EQ(X509_STORE_CTX_init(ctx.get(), pool, cert, nullptr), 1);
    EXPECT_EQ(X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT), 1);
    int ok = X509_verify_cert(ctx.get());
    return ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
  }

 private:
  static inline LoadedCA* loaded_ = nullptr;
};

TEST_F(IssueTest, VerifiesForClientAuthAgainstThePool) {
  KeyAndCert kc = issue(ca(), "tunnel-01");
  ASSERT_TRUE(kc.cert);
  EXPECT_EQ(verifyClient(ca().CertPool(), kc.cert.get()), X509_V_OK);
  // The check has teeth: another authority's pool refuses it.
  LoadedCA stranger = makeCA({.commonName = "tunnels.test"});
  EXPECT_NE(verifyClient(stranger.ca.CertPool(), kc.cert.get()), X509_V_OK);
}

TEST_F(IssueTest, BundleKeyBelongsToTheCertificate) {
  KeyAndCert kc = issue(ca(), "tunnel-01");
  ASSERT_TRUE(kc.cert);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(kc.cert.get()), kc.key.get()), 1);
  char group[64];
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(kc.key.get(), group, sizeof group, &len), 1);
  EXPECT_STREQ(group, "prime256v1");
}

TEST_F(IssueTest, CertificateFields) {
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  PEM bundle;
  KeyAndCert kc = issue(ca(), "tunnel-01", &bundle);
  auto after = std::chrono::system_clock::now();
  X509* cert = kc.cert.get();
  ASSERT_NE(cert, nullptr);

  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  const X509_NAME* subject = X509_get_subject_name(cert);
  EXPECT_EQ(X509_NAME_entry_count(subject), 1);
  EXPECT_EQ(CommonName(cert), "tunnel-01.tunnels.test");
  EXPECT_EQ(nameDer(X509_get_issuer_name(cert)), nameDer(X509_get_subject_name(ca().Cert())));
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);

  // Lifetime of exactly 720 hours, starting at the issue.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  EXPECT_EQ(days * 86400 + secs, 720 * 3600);
  Instant notBefore = NotBefore(cert);
  EXPECT_GE(notBefore.unixSeconds, before.time_since_epoch().count());
  EXPECT_LE(notBefore, Instant::utc(after));

  // The bundle's expiry is the unrounded end, in the local zone.
  Instant notAfter = NotAfter(cert);
  EXPECT_GE(bundle.Expires, notAfter);
  EXPECT_LT(bundle.Expires, Instant::utcSeconds(notAfter.unixSeconds + 1));
  EXPECT_EQ(bundle.Expires.offsetSeconds, Instant::local(bundle.Expires.sysTime()).offsetSeconds);

  // Extensions: key usage, extended key usage, basic constraints and the
  // authority key identifier, nothing else.
  EXPECT_EQ(X509_get_ext_count(cert), 4);
  auto critical = [&](int nid) {
    int at = X509_get_ext_by_NID(cert, nid, -1);
    EXPECT_GE(at, 0) << OBJ_nid2sn(nid);
    return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, at)) == 1;
  };
  EXPECT_TRUE(critical(NID_key_usage));
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_FALSE(critical(NID_ext_key_usage));
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<uint32_t>(XKU_SSL_CLIENT));
  EXPECT_TRUE(critical(NID_basic_constraints));
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_LT(X509_get_ext_by_NID(cert, NID_subject_alt_name, -1), 0);
  EXPECT_LT(X509_get_ext_by_NID(cert, NID_subject_key_identifier, -1), 0);
  EXPECT_FALSE(critical(NID_authority_key_identifier));
  std::string caSki = octets(X509_get0_subject_key_id(const_cast<X509*>(ca().Cert())));
  EXPECT_FALSE(caSki.empty());
  EXPECT_EQ(octets(X509_get0_authority_key_id(cert)), caSki);
}

// Sets TZ for one test, so the machine's own zone (often UTC) cannot hide a
// bundle that ignores the local zone.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) {
      old_ = old;
    }
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(IssueTest, BundleExpiryInTheLocalZone) {
  ScopedTZ tz("XYZ-3");  // three hours east of UTC, no tz database needed
  auto pem = ca().CreateTunnelCerts("tunnel-01");
  ASSERT_THAT(pem, IsOk());
  EXPECT_EQ(pem->Expires.offsetSeconds, 3 * 3600);
  EXPECT_THAT(formatRFC3339(pem->Expires), ::kelvo::testing::HasValue(EndsWith("+03:00")));
  auto kc = pem->KeyCert();
  ASSERT_THAT(kc, IsOk());
  // The certificate itself stays in UTC.
  EXPECT_EQ(X509_get0_notAfter(kc->cert.get())->type, V_ASN1_UTCTIME);
  EXPECT_GE(pem->Expires, NotAfter(kc->cert.get()));
}

TEST_F(IssueTest, EachIssueIsFresh) {
  KeyAndCert a = issue(ca(), "tunnel-01");
  KeyAndCert b = issue(ca(), "tunnel-01");
  ASSERT_TRUE(a.cert && b.cert);
  EXPECT_NE(
      ASN1_INTEGER_cmp(X509_get0_serialNumber(a.cert.get()), X509_get0_serialNumber(b.cert.get())),
      0);
  EXPECT_NE(EVP_PKEY_eq(a.key.get(), b.key.get()), 1);
}

TEST_F(IssueTest, ShortNameCarriesTheStep) {
  auto pem = ca().CreateTunnelCerts("short");
  EXPECT_THAT(pem, ErrorText("ca.TunnelName: short: tunnel name must be at least 8 symbols long"));
  EXPECT_THAT(pem, ErrorIs(errTunnelNameTooShort()));
}

TEST_F(IssueTest, IssuesOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  std::vector<Result<PEM>> results(kThreads, Result<PEM>(Error::make("not run")));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back(
          [&, i] { results[i] = ca().CreateTunnelCerts("tunnel-0" + std::to_string(i)); });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_THAT(results[i], IsOk());
    auto kc = results[i]->KeyCert();
    ASSERT_THAT(kc, IsOk());
    EXPECT_EQ(verifyClient(ca().CertPool(), kc->cert.get()), X509_V_OK);
  }
}

TEST(SignatureTest, HashFollowsTheAuthorityCurve) {
  struct Case {
    int curve;
    int signature;
  } cases[] = {
      {NID_secp224r1, NID_ecdsa_with_SHA256},
      {NID_X9_62_prime256v1, NID_ecdsa_with_SHA256},
      {NID_secp384r1, NID_ecdsa_with_SHA384},
      {NID_secp521r1, NID_ecdsa_with_SHA512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(OBJ_nid2sn(c.curve));
    LoadedCA loaded = makeCA({.commonName = "tunnels.test", .curve = c.curve});
    auto pem = loaded.ca.CreateTunnelCerts("tunnel-01");
    ASSERT_THAT(pem, IsOk());
    auto kc = pem->KeyCert();
    ASSERT_THAT(kc, IsOk());
    EXPECT_EQ(X509_get_signature_nid(kc->cert.get()), c.signature);
    EXPECT_EQ(X509_verify(kc->cert.get(), X509_get0_pubkey(loaded.ca.Cert())), 1);
  }
}

TEST(SignatureTest, NoAuthorityKeyIdWithoutSubjectKeyId) {
  LoadedCA loaded = makeCA({.commonName = "tunnels.test", .subjectKeyId = false});
  auto pem = loaded.ca.CreateTunnelCerts("tunnel-01");
  ASSERT_THAT(pem, IsOk());
  auto kc = pem->KeyCert();
  ASSERT_THAT(kc, IsOk());
  EXPECT_LT(X509_get_ext_by_NID(kc->cert.get(), NID_authority_key_identifier, -1), 0);
  EXPECT_EQ(X509_get_ext_count(kc->cert.get()), 3);
}

// ---- The authority's own bundle ----

TEST(ToCATest, OwnBundleRoundTrip) {
  auto in = NewAuthority({.commonName = "tunnels.test"});
  ASSERT_THAT(in, IsOk());
  auto loaded = ToCA(*in);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->domain, "tunnels.test");

  auto out = loaded->ca.PEM();
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(decodePEMBlock(out->Cert)->bytes, decodePEMBlock(in->Cert)->bytes);
  EXPECT_EQ(out->Expires, NotAfter(loaded->ca.Cert()));
  EXPECT_EQ(out->Expires.offsetSeconds, 0);
  auto text = formatRFC3339(out->Expires);
  ASSERT_THAT(text, IsOk());
  EXPECT_THAT(*text, EndsWith("Z"));
  EXPECT_EQ(text->find('.'), std::string::npos);
  EXPECT_EQ(EVP_PKEY_eq(loaded->ca.Key(), X509_get0_pubkey(loaded->ca.Cert())), 1);
}

TEST(ToCATest, UndecodableBundle) {
  auto loaded = ToCA(PEM{});
  EXPECT_THAT(loaded, ErrorText("decode key, cert: parse PEM key"));
}

TEST(SerialTest, VersionFourUUIDBits) {
  for (int i = 0; i < 32; ++i) {
    auto serial = newSerial();
    ASSERT_THAT(serial, IsOk());
    unsigned char bytes[16];
    ASSERT_EQ(BN_bn2binpad(serial->get(), bytes, sizeof bytes), 16);
    EXPECT_EQ(bytes[6] >> 4, 4);
    EXPECT_EQ(bytes[8] >> 6, 2);
    EXPECT_FALSE(BN_is_negative(serial->get()));
  }
}

}  // namespace
}  // namespace kelvo::certs
