/*
 * Builds P-256 certificates with OpenSSL. makeCert assembles and signs one certificate, either
 * self-signed or under an issuer, and TestCA wraps a CA certificate made this way to issue server
 * and client certificates from it. Each result carries both the OpenSSL objects and their PEM
 * texts. Trust is set for the whole process through SSL_CERT_FILE, which points at a CA file in a
 * temporary directory that the TestCA removes when it is destroyed.
 */
#include "testing/test_ca.h"

#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/instant.h"
#include "certs/pem.h"

namespace kelvo::testing {

namespace {

using Clock = std::chrono::system_clock;

Result<EvpPkeyPtr> newKey() {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    return opensslError("gen key");
  }
  return key;
}

// Writes through a memory BIO and copies its bytes out before the BIO is freed; the function
// pointer lets one path serve both certificates and keys.
Result<std::string> pemOf(int (*write)(BIO*, const void*), const void* obj) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), obj) != 1) {
    return opensslError("pem encode");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Adapts the typed PEM writer to the const void* signature that pemOf expects.
int writeCert(BIO* bio, const void* cert) {
  return PEM_write_bio_X509(bio, static_cast<X509*>(const_cast<void*>(cert)));
}

int writeKey(BIO* bio, const void* key) {
  // The traditional form of an EC key is SEC 1, "EC PRIVATE KEY".
  return PEM_write_bio_PrivateKey_traditional(bio, static_cast<EVP_PKEY*>(const_cast<void*>(key)),
                                              nullptr, nullptr, 0, nullptr, nullptr);
}

Error addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Both issuer and subject are set so that values such as "hash" and "keyid:always" can be
  // computed from the certificates' keys; this needs the subject's public key to be set already.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return opensslError("extension " + std::string(OBJ_nid2sn(nid)) + "=" + value);
  }
  return {};
}

struct Extension {
  int nid;
  std::string value;
};

// Signs a new certificate for `key`. `issuer`/`issuerKey` null: self-signed.
Result<IssuedCert> makeCert(const std::string& commonName, EvpPkeyPtr key,
                            Clock::time_point notAfter, X509* issuer, EVP_PKEY* issuerKey,
                            const std::vector<Extension>& extensions) {
  X509Ptr cert(X509_new());
  if (!cert) {
    return opensslError("new cert");
  }
  // Version field 2 means an X.509 v3 certificate, which extensions require.
  X509_set_version(cert.get(), 2);

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) {
    return opensslError("serial");
  }
  // Serials are DER integers in two's complement; clearing the top bit keeps the 16 random bytes
  // from reading as negative.
  serial[0] &= 0x7f;  // positive
  BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return opensslError("serial");
  }

  // An empty common name leaves the subject without one, as a broken issuer might.
  X509NamePtr name(X509_NAME_new());
  if (!name || (!commonName.empty() &&
                X509_NAME_add_entry_by_txt(
                    name.get(), "CN", MBSTRING_UTF8,
                    reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) != 1)) {
    return opensslError("subject");
  }
  X509_set_subject_name(cert.get(), name.get());
  // When self-signed, the issuer name is the certificate's own subject.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name.get());

  auto now = Clock::now();
  // Example: a notAfter a day ahead gives a notBefore of an hour ago; a notAfter two days ago
  // gives two days and an hour ago, so an expired certificate still has notBefore before notAfter.
  auto notBefore = std::min(now - std::chrono::hours(1), notAfter - std::chrono::hours(1));
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), Clock::to_time_t(notBefore)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), Clock::to_time_t(notAfter)) == nullptr) {
    return opensslError("validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) {
    return opensslError("public key");
  }
  // Extensions come after X509_set_pubkey because the subject key identifier is hashed from the
  // public key; a self-signed certificate acts as its own issuer here.
  X509* issuerCert = issuer != nullptr ? issuer : cert.get();
  for (const auto& ext : extensions) {
    if (Error err = addExtension(cert.get(), issuerCert, ext.nid, ext.value); !err.ok()) {
      return err;
    }
  }
  // Signing comes last because the signature covers every field set above; PEM is taken only from
  // the signed certificate.
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key.get(), EVP_sha256()) == 0) {
    return opensslError("sign cert");
  }

  IssuedCert out;
  auto certPEM = pemOf(writeCert, cert.get());
  auto keyPEM = pemOf(writeKey, key.get());
  if (!certPEM.ok()) {
    return certPEM.error();
  }
  if (!keyPEM.ok()) {
    return keyPEM.error();
  }
  out.certPEM = std::move(*certPEM);
  out.keyPEM = std::move(*keyPEM);
  // The round trip through time_t truncates to whole seconds, the precision the certificate
  // stores.
  out.notAfter = Clock::from_time_t(Clock::to_time_t(notAfter));
  out.cert = std::move(cert);
  out.key = std::move(key);
  return out;
}

}  // namespace

TLSCertificate IssuedCert::tls() const {
  TLSCertificate out;
  // The up_refs give the result its own references, because its holders are reset with pointers
  // this object keeps owning.
  X509_up_ref(cert.get());
  out.chain.emplace_back(cert.get());
  EVP_PKEY_up_ref(key.get());
  out.key.reset(key.get());
  return out;
}

Result<std::unique_ptr<TestCA>> TestCA::create(const std::string& commonName) {
  auto key = newKey();
  if (!key.ok()) {
    return key.error();
  }
  auto ca =
      makeCert(commonName, std::move(*key), Clock::now() + std::chrono::hours(24), nullptr, nullptr,
               {{NID_basic_constraints, "critical,CA:TRUE"},
                {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
                {NID_subject_key_identifier, "hash"}});
  if (!ca.ok()) {
    return ca.error().wrap("test ca");
  }
  return std::unique_ptr<TestCA>(new TestCA(std::move(*ca)));
}

Result<IssuedCert> TestCA::issueServer(const std::vector<std::string>& dnsNames,
                                       const std::vector<std::string>& ipAddresses,
                                       Clock::time_point notAfter) const {
  std::string sans;
  for (const auto& n : dnsNames) {
    sans += (sans.empty() ? "DNS:" : ",DNS:") + n;
  }
  for (const auto& ip : ipAddresses) {
    sans += (sans.empty() ? "IP:" : ",IP:") + ip;
  }
  std::vector<Extension> exts = {{NID_basic_constraints, "critical,CA:FALSE"},
                                 {NID_key_usage, "critical,digitalSignature"},
                                 {NID_ext_key_usage, "serverAuth"},
                                 {NID_authority_key_identifier, "keyid:always"}};
  // With no names at all, no alternative-name extension is added, rather than an empty one.
  if (!sans.empty()) {
    exts.push_back({NID_subject_alt_name, sans});
  }
  auto key = newKey();
  if (!key.ok()) {
    return key.error();
  }
  std::string cn = dnsNames.empty() ? "kelvo test server" : dnsNames.front();
  // The CA's key signs, and the new key becomes the subject's.
  return makeCert(cn, std::move(*key), notAfter, ca_.cert.get(), ca_.key.get(), exts);
}

Result<IssuedCert> TestCA::issueClient(const std::string& hostName,
                                       Clock::time_point notAfter) const {
  auto key = newKey();
  if (!key.ok()) {
    return key.error();
  }
  return makeCert(hostName, std::move(*key), notAfter, ca_.cert.get(), ca_.key.get(),
                  {{NID_basic_constraints, "critical,CA:FALSE"},
                   {NID_key_usage, "critical,digitalSignature"},
                   {NID_ext_key_usage, "clientAuth"},
                   {NID_authority_key_identifier, "keyid:always"}});
}

Error TestCA::writeCertFile(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << ca_.certPEM;
  out.close();
  // Checked after close() so that a failed final flush is reported too.
  if (!out) {
    return Error::make("write " + path + ": failed");
  }
  return {};
}

Error TestCA::trustForProcess() {
  // A second call reuses the directory and rewrites the file in it.
  if (trustDir_.empty()) {
    char tmpl[] = "/tmp/kelvo-test-ca-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      return Error::make("mkdtemp: failed");
    }
    trustDir_ = tmpl;
  }
  std::string file = trustDir_ + "/ca.pem";
  if (Error err = writeCertFile(file); !err.ok()) {
    return err;
  }
  UseTrustRoots(file);
  return {};
}

TestCA::~TestCA() {
  if (!trustDir_.empty()) {
    std::error_code ec;
    // Failures are swallowed through the error_code, so destruction never throws.
    std::filesystem::remove_all(trustDir_, ec);
  }
}

// The last argument makes this replace a value already set.
void UseTrustRoots(const std::string& caFile) { ::setenv("SSL_CERT_FILE", caFile.c_str(), 1); }

Error WriteSecretsFile(const std::string& path, const IssuedCert& cert) {
  // With a null output, i2d_X509 only returns the DER length; the second call fills the buffer and
  // advances p.
  int n = i2d_X509(cert.cert.get(), nullptr);
  if (n <= 0) {
    return opensslError("encode cert");
  }
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert.cert.get(), &p);
  auto pem = certs::ToPEM(
      cert.key.get(), der,
      Instant::utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(cert.notAfter)));
  if (!pem.ok()) {
    return pem.error();
  }
  return pem->CreateFile(path);
}

const TestCA& ProcessTestCA() {
  // A function-local static is initialized once, even when first used from several threads; any
  // failure aborts the process.
  static const std::unique_ptr<TestCA> kCA = [] {
    auto ca = TestCA::create();
    Error err = ca.ok() ? (*ca)->trustForProcess() : ca.error();
    if (!err.ok()) {
      std::fprintf(stderr, "test CA: %s\n", err.text().c_str());
      std::abort();
    }
    return std::move(*ca);
  }();
  return *kCA;
}

}  // namespace kelvo::testing
