#include "certs/pem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "base/testing/matchers.h"
#include "base/text.h"
#include "certs/ca.h"
#include "certs/pem_block.h"
#include "certs/test_util.h"
#include "certs/x509.h"

namespace kelvo::certs {
namespace {

using ::kelvo::testing::ErrorText;
using ::kelvo::testing::IsOk;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::DamagedInsideKey;
using testutil::DamagedSecrets;
using testutil::LeakedKeyText;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, OpensslFree<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, OpensslFree<OSSL_PARAM_free>>;

// A real authority bundle, made once: key generation and signing are the
// slow part of these tests.
class PEMTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pem = NewAuthority({.commonName = "tunnels.example.test"});
    ASSERT_THAT(pem, IsOk());
    bundle_ = new PEM(std::move(*pem));
    auto other = NewAuthority({.commonName = "other.example.test"});
    ASSERT_THAT(other, IsOk());
    other_ = new PEM(std::move(*other));
  }
  static void TearDownTestSuite() {
    delete bundle_;
    delete other_;
  }

  static const PEM& bundle() { return *bundle_; }
  static const PEM& other() { return *other_; }

  TempDir dir_;

 private:
  static inline PEM* bundle_ = nullptr;
  static inline PEM* other_ = nullptr;
};

std::string pemKey(EVP_PKEY* key, bool pkcs8) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  int ok = pkcs8 ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                 : PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0,
                                                        nullptr, nullptr);
  EXPECT_EQ(ok, 1);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string blockBytes(const std::string& pemText) {
  auto block = decodePEMBlock(pemText);
  EXPECT_TRUE(block.has_value());
  return block ? block->bytes : "";
}

// ---- Writing and reading back ----

TEST_F(PEMTest, RoundTripKeepsBytesAndInstant) {
  PEM in = bundle();
  // A zone other than UTC and a fraction: both must survive the file.
  in.Expires = Instant{1893456000, 123456789, 2 * 3600, "CEST"};
  std::string path = dir_.file("secrets.json");
  ASSERT_THAT(in.CreateFile(path), IsOk());

  auto out = PEMFromFile(path);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->Cert, in.Cert);
  EXPECT_EQ(out->Key, in.Key);
  EXPECT_EQ(out->Expires, in.Expires);
  EXPECT_EQ(out->Expires.offsetSeconds, 2 * 3600);
  EXPECT_THAT(out->KeyCert(), IsOk());
}

TEST_F(PEMTest, WrittenFormIsCompactInMemberOrder) {
  PEM in = bundle();
  in.Expires = Instant{1893456000, 500000000, -7 * 3600, ""};
  std::string path = dir_.file("secrets.json");
  ASSERT_THAT(in.CreateFile(path), IsOk());

  std::string want = "{\"cert\":\"" + base64Encode(in.Cert) + "\",\"key\":\"" +
                     base64Encode(in.Key) + "\",\"expires\":\"2029-12-31T17:00:00.5-07:00\"}";
  EXPECT_EQ(readFile(path), want);
}

TEST_F(PEMTest, CreatedFileIsOwnerReadOnly) {
  std::string path = dir_.file("secrets.json");
  ASSERT_THAT(bundle().CreateFile(path), IsOk());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400);
}

TEST_F(PEMTest, CreateFileNeverOverwrites) {
  std::string path = dir_.file("secrets.json");
  writeFile(path, "precious");
  EXPECT_THAT(bundle().CreateFile(path), ErrorText(StartsWith("creating file: ")));
  EXPECT_EQ(readFile(path), "precious");
}

TEST_F(PEMTest, CreateFileInMissingDirectory) {
  EXPECT_THAT(bundle().CreateFile(dir_.file("no/such/dir/secrets.json")),
              ErrorText(StartsWith("creating file: ")));
}

// An unencodable expiry used to leave an empty secrets file behind, which then
// blocked the retry (creation is exclusive) and failed to decode.
TEST_F(PEMTest, FailedEncodingLeavesNoFile) {
  PEM in = bundle();
  in.Expires = Instant::utcSeconds(253402300800);  // 10000-01-01
  std::string path = dir_.file("secrets.json");
  EXPECT_THAT(in.CreateFile(path), ErrorText(StartsWith("encoding secrets to JSON: ")));
  EXPECT_FALSE(std::filesystem::exists(path));
  in.Expires = Instant::utcSeconds(253402300799);  // the last second of 9999 still encodes
  EXPECT_THAT(in.CreateFile(path), IsOk());
}

// ---- Reading rules ----

struct ReadCase {
  const char* name;
  std::string json;
  bool ok;
  std::string cert = "";
  std::string key = "";
  std::string expires = "0001-01-01T00:00:00Z";
};

TEST_F(PEMTest, ReadingRules) {
  const std::string a = base64Encode("AAA-cert"), b = base64Encode("BBB-key");
  const ReadCase cases[] = {
      {"empty object", "{}", true},
      {"top-level null", "null", true},
      {"exact names", "{\"cert\":\"" + a + "\",\"key\":\"" + b + "\"}", true, "AAA-cert",
       "BBB-key"},
      {"other letter case",
       "{\"Cert\":\"" + a + "\",\"KEY\":\"" + b + "\",\"ExPiReS\":\"2030-01-02T03:04:05Z\"}", true,
       "AAA-cert", "BBB-key", "2030-01-02T03:04:05Z"},
      {"kelvin sign folds to k",
       "{\"\xE2\x84\xAA"
       "ey\":\"" +
           b + "\"}",
       true, "", "BBB-key"},
      {"later duplicate wins", "{\"cert\":\"" + a + "\",\"CERT\":\"" + b + "\"}", true, "BBB-key"},
      {"exact name then folded", "{\"CERT\":\"" + b + "\",\"cert\":\"" + a + "\"}", true,
       "AAA-cert"},
      {"null clears bytes", "{\"cert\":\"" + a + "\",\"cert\":null,\"key\":null}", true},
      {"null keeps the instant", "{\"expires\":\"2030-01-02T03:04:05Z\",\"expires\":null}", true,
       "", "", "2030-01-02T03:04:05Z"},
      {"unknown members ignored",
       "{\"certs\":1,\"x\":{\"cert\":\"!!\"},\"y\":[\"key\",2],\"cert\":\"" + a + "\"}", true,
       "AAA-cert"},
      {"line breaks inside base64", "{\"cert\":\"QUFB\\r\\nLWNl\\ncnQ=\"}", true, "AAA-cert"},
      {"zone and fraction kept", "{\"expires\":\"2030-01-02T03:04:05.123456789-07:00\"}", true, "",
       "", "2030-01-02T03:04:05.123456789-07:00"},
      {"white space after the object", "{} \r\n\t", true},
      {"missing padding", "{\"cert\":\"QUFBLWNlcnQ\"}", false},
      {"not base64", "{\"key\":\"QU*B\"}", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"trailing garbage", "{} x", false},
      {"second object", "{}{}", false},
      {"bad date", "{\"expires\":\"2030-13-01T00:00:00Z\"}", false},
      {"not a date", "{\"expires\":\"tomorrow\"}", false},
      {"ten fraction digits", "{\"expires\":\"2030-01-02T03:04:05.1234567891Z\"}", false},
      {"number for bytes", "{\"cert\":5}", false},
      {"object for bytes", "{\"key\":{}}", false},
      {"number for the instant", "{\"expires\":5}", false},
      {"array at the top", "[]", false},
      {"string at the top", "\"cert\"", false},
      {"truncated", "{\"cert\":", false},
      {"empty file", "", false},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.file(std::string(c.name) + ".json");
    writeFile(path, c.json);
    auto pem = PEMFromFile(path);
    if (!c.ok) {
      EXPECT_THAT(pem, ErrorText(StartsWith("decode: ")));
      continue;
    }
    ASSERT_THAT(pem, IsOk());
    EXPECT_EQ(pem->Cert, c.cert);
    EXPECT_EQ(pem->Key, c.key);
    EXPECT_THAT(formatRFC3339(pem->Expires), ::kelvo::testing::HasValue(c.expires));
  }
}

// The reader's errors say where and what went wrong, never what it read:
// inside "key", what it read is the private key.
TEST_F(PEMTest, DamagedKeyIsNeverQuoted) {
  for (const DamagedSecrets& c : DamagedInsideKey(bundle())) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.file("damaged.json");
    writeFile(path, c.json);
    auto pem = PEMFromFile(path);
    ASSERT_FALSE(pem.ok());
    EXPECT_THAT(pem.error().text(), StartsWith("decode: "));
    EXPECT_EQ(LeakedKeyText(bundle(), pem.error().text()), "");
    EXPECT_EQ(LeakedKeyText(bundle(), pem.error().verbose()), "");
  }
}

TEST_F(PEMTest, SyntaxErrorsNameThePlaceAndKind) {
  struct Case {
    const char* json;
    const char* err;
  } cases[] = {
      {"{\"key\":\"abc", "syntax error at line 1, column 12: unterminated string"},
      {"{\n\"key\":\"a\x01\"}", "syntax error at line 2, column 9: invalid character in string"},
      {"{\"key\":\"a\\q\"}", "syntax error at line 1, column 11: invalid escape in string"},
      {"{\"key\":nope}", "syntax error at line 1, column 9: invalid character"},
      {"{\"key\":", "syntax error at line 1, column 8: unexpected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_THAT(PEMFromJSON(c.json), ErrorText(c.err));
  }
}

TEST_F(PEMTest, OversizedFileIsRefused) {
  std::string path = dir_.file("big.json");
  writeFile(path, "{\"cert\":\"" + std::string(2 << 20, 'A') + "\"}");
  EXPECT_THAT(PEMFromFile(path), ErrorText("readfile: read " + path + ": file larger than 1 MiB"));
  EXPECT_THAT(PEMFromFile("/dev/zero"), ErrorText(EndsWith("file larger than 1 MiB")));
}

TEST_F(PEMTest, UnreadableFile) {
  std::string missing = dir_.file("missing.json");
  EXPECT_THAT(PEMFromFile(missing),
              ErrorText("readfile: open " + missing + ": no such file or directory"));
  EXPECT_THAT(PEMFromFile(dir_.file("")), ErrorText(StartsWith("readfile: ")));
}

// ---- Keys ----

// The SEC 1 form is written by hand, so it is held against OpenSSL's own
// encoder for every supported curve.
TEST(ToPEMTest, KeyIsSEC1OnEverySupportedCurve) {
  for (int nid : {NID_secp224r1, NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1}) {
    SCOPED_TRACE(OBJ_nid2sn(nid));
    auto key = newECKey(nid);
    ASSERT_THAT(key, IsOk());
    auto pem = ToPEM(key->get(), "cert-der", Instant{});
    ASSERT_THAT(pem, IsOk());
    EXPECT_EQ(pem->Key, pemKey(key->get(), false));
    EXPECT_EQ(pem->Cert, "-----BEGIN CERTIFICATE-----\nY2VydC1kZXI=\n-----END CERTIFICATE-----\n");
  }
}

// OpenSSL compresses the point of a key that was parsed compressed; the file
// must hold it uncompressed all the same, and the scalar at full width.
TEST(ToPEMTest, ScalarPaddedAndPointUncompressed) {
  EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  unsigned char gen[33];
  ASSERT_EQ(EC_POINT_point2oct(group.get(), EC_GROUP_get0_generator(group.get()),
                               POINT_CONVERSION_COMPRESSED, gen, sizeof gen, nullptr),
            sizeof gen);
  BignumPtr one(BN_new());
  ASSERT_EQ(BN_one(one.get()), 1);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  ASSERT_EQ(OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0),
            1);
  ASSERT_EQ(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, one.get()), 1);
  ASSERT_EQ(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, gen, sizeof gen),
            1);
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()), 1);
  EvpPkeyPtr key(raw);

  auto pem = ToPEM(key.get(), "", Instant{});
  ASSERT_THAT(pem, IsOk());
  std::string der = blockBytes(pem->Key);
  std::string scalar = std::string(31, '\0') + '\x01';
  EXPECT_EQ(der.substr(5, 2), "\x04\x20");
  EXPECT_EQ(der.substr(7, 32), scalar);
  // [1] { BIT STRING { 0 unused bits, 0x04, X, Y } }
  EXPECT_EQ(der.substr(der.size() - 66, 2), std::string("\x00\x04", 2));
  EXPECT_EQ(der.substr(der.size() - 64, 32), std::string(reinterpret_cast<char*>(gen) + 1, 32));
}

TEST(ToPEMTest, RejectsKeysWithoutAStandardCurve) {
  auto k1 = newECKey(NID_secp256k1);
  ASSERT_THAT(k1, IsOk());
  EXPECT_THAT(ToPEM(k1->get(), "", Instant{}),
              ErrorText(StartsWith("Unable to marshal ECDSA private key: ")));
  EvpPkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  ASSERT_TRUE(rsa);
  EXPECT_THAT(ToPEM(rsa.get(), "", Instant{}),
              ErrorText(StartsWith("Unable to marshal ECDSA private key: ")));
}

TEST_F(PEMTest, KeyCertDecodesABundle) {
  auto kc = bundle().KeyCert();
  ASSERT_THAT(kc, IsOk());
  EXPECT_EQ(CommonName(kc->cert.get()), "tunnels.example.test");
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(kc->cert.get()), kc->key.get()), 1);
}

// Failures in the order the steps run: the key's block, the certificate's
// block, the key's bytes, the certificate's bytes.
TEST_F(PEMTest, KeyCertFailureOrder) {
  const std::string junkKey =
      "-----BEGIN EC PRIVATE KEY-----\nanVuaw==\n-----END EC PRIVATE KEY-----\n";
  const std::string junkCert = "-----BEGIN CERTIFICATE-----\nanVuaw==\n-----END CERTIFICATE-----\n";
  auto k1 = newECKey(NID_secp256k1);
  ASSERT_THAT(k1, IsOk());
  auto kc = bundle().KeyCert();
  ASSERT_THAT(kc, IsOk());
  struct Case {
    const char* name;
    std::string key, cert;
    ::testing::Matcher<std::string> text;
  } cases[] = {
      {"both empty", "", "", "parse PEM key"},
      {"no block in key", "just text", bundle().Cert, "parse PEM key"},
      {"no block in cert", bundle().Key, "", "parse PEM cert"},
      {"both blocks broken", junkKey, junkCert, StartsWith("parse key: ")},
      {"key bytes broken", junkKey, bundle().Cert, StartsWith("parse key: ")},
      {"cert bytes broken", bundle().Key, junkCert, StartsWith("parse cert: ")},
      {"PKCS #8 key", pemKey(kc->key.get(), true), bundle().Cert, StartsWith("parse key: ")},
      {"unsupported curve", pemKey(k1->get(), false), bundle().Cert, StartsWith("parse key: ")},
      {"cert with trailing bytes", bundle().Key,
       encodePEMBlock("CERTIFICATE", blockBytes(bundle().Cert) + "x"), StartsWith("parse cert: ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT((PEM{c.cert, c.key, Instant{}}.KeyCert()), ErrorText(c.text));
  }
}

TEST_F(PEMTest, KeyCertIgnoresBlockTypesAndSurroundingText) {
  PEM pem = bundle();
  std::string key = pem.Key;
  key.replace(key.find("EC PRIVATE KEY"), 14, "PRIVATE KEY");
  key.replace(key.rfind("EC PRIVATE KEY"), 14, "PRIVATE KEY");
  pem.Key = "leading text\n" + key + "-----BEGIN OTHER-----\nanVuaw==\n-----END OTHER-----\n";
  pem.Cert = "comment\n" + pem.Cert;
  EXPECT_THAT(pem.KeyCert(), IsOk());
}

TEST_F(PEMTest, EmptyBundleFailsOnTheKey) {
  std::string path = dir_.file("empty.json");
  writeFile(path, "{}");
  auto pem = PEMFromFile(path);
  ASSERT_THAT(pem, IsOk());
  EXPECT_THAT(pem->KeyCert(), ErrorText("parse PEM key"));
}

// ---- TLS ----

TEST_F(PEMTest, TLSAcceptsSEC1AndPKCS8) {
  auto kc = bundle().KeyCert();
  ASSERT_THAT(kc, IsOk());
  for (bool pkcs8 : {false, true}) {
    SCOPED_TRACE(pkcs8 ? "PKCS #8" : "SEC 1");
    PEM pem = bundle();
    pem.Key = pemKey(kc->key.get(), pkcs8);
    auto tls = pem.TLS();
    ASSERT_THAT(tls, IsOk());
    ASSERT_EQ(tls->chain.size(), 1u);
    EXPECT_EQ(X509_cmp(tls->chain[0].get(), kc->cert.get()), 0);
    EXPECT_EQ(EVP_PKEY_eq(tls->key.get(), kc->key.get()), 1);
  }
}

TEST_F(PEMTest, TLSChainInOrder) {
  PEM pem = bundle();
  pem.Cert = bundle().Cert + "-----BEGIN X-----\nanVuaw==\n-----END X-----\n" + other().Cert;
  auto tls = pem.TLS();
  ASSERT_THAT(tls, IsOk());
  ASSERT_EQ(tls->chain.size(), 2u);
  EXPECT_EQ(CommonName(tls->chain[0].get()), "tunnels.example.test");
  EXPECT_EQ(CommonName(tls->chain[1].get()), "other.example.test");
}

TEST_F(PEMTest, TLSFailures) {
  struct Case {
    const char* name;
    std::string cert, key;
    const char* text;
  } cases[] = {
      {"key of another certificate", bundle().Cert, other().Key,
       "tls: private key does not match public key"},
      {"no certificate", "", bundle().Key, "tls: failed to find any PEM data in certificate input"},
      {"inputs switched", bundle().Key, bundle().Cert,
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"no key", bundle().Cert, "", "tls: failed to find any PEM data in key input"},
      {"certificate as key", bundle().Cert, bundle().Cert,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"junk key", bundle().Cert,
       "-----BEGIN PRIVATE KEY-----\nanVuaw==\n-----END PRIVATE KEY-----\n",
       "tls: failed to parse private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT((PEM{c.cert, c.key, Instant{}}.TLS()), ErrorText(std::string(c.text)));
  }
}

}  // namespace
}  // namespace kelvo::certs
