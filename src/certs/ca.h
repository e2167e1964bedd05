// The tunnel certificate authority: checks tunnel names and issues the client
// certificates that identify tunnels, each as a bundle ready for CreateFile.
//
//   auto loaded = ToCA(*PEMFromFile("ca.json"));
//   if (!loaded.ok()) return loaded.error();
//   auto bundle = loaded->ca.CreateTunnelCerts("my-tunnel-1");   // my-tunnel-1.<domain>
//   if (bundle.ok()) err = bundle->CreateFile("tunnel.json");
//
// An authority never changes after ToCA; every method only reads it, so one
// authority may issue on several threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/instant.h"
#include "base/openssl_ptr.h"
#include "certs/pem.h"

namespace kelvo::certs {

inline constexpr std::chrono::hours kTunnelCertLifetime{720};

struct LoadedCA;

class CA {
 public:
  CA(CA&&) = default;
  CA& operator=(CA&&) = default;

  // The signing key (borrowed).
  EVP_PKEY* Key() const { return key_.get(); }
  // The authority's certificate (borrowed).
  const X509* Cert() const { return cert_.get(); }
  // The common name of the authority's certificate; empty when it has none.
  const std::string& Domain() const { return domain_; }
  // A store holding the authority's certificate alone (borrowed; do not add
  // to it). Take X509_STORE_up_ref to keep it beyond the authority.
  X509_STORE* CertPool() const { return certPool_.get(); }

  // The authority's own bundle: its key, its certificate's DER exactly as it
  // was read, and the end of validity in UTC.
  Result<certs::PEM> PEM() const;

  // The subject for tunnel `name`: one common name, "<name>.<domain>", case
  // kept. Errors are those of IsValidTunnelName, unchanged.
  Result<X509NamePtr> TunnelName(std::string_view name) const;

  // A new P-256 key and a 720-hour client certificate for tunnel `name`. The
  // bundle's Expires is the issue time plus 720 hours in the local zone at full
  // clock resolution. Errors: "gen key: ...", "ca.TunnelName: ...", "client
  // cert: ...", "sign cert: ...", or ToPEM's error.
  Result<certs::PEM> CreateTunnelCerts(std::string_view name) const;

 private:
  friend Result<LoadedCA> ToCA(const certs::PEM& pem);
  CA() = default;

  EvpPkeyPtr key_;
  X509Ptr cert_;
  X509StorePtr certPool_;
  std::string certDer_;
  std::string domain_;
};

struct LoadedCA {
  CA ca;
  std::string domain;
};

// An authority from its bundle. Key and certificate are not checked against
// each other, nor is the certificate required to be a CA. Errors: "decode key,
// cert: <KeyCert's error>".
Result<LoadedCA> ToCA(const PEM& pem);

// What a new authority looks like; NewAuthority makes one.
struct AuthorityOptions {
  // The domain; nullopt makes a subject without a common name.
  std::optional<std::string> commonName;
  // NID_X9_62_prime256v1, NID_secp224r1, NID_secp384r1 or NID_secp521r1.
  int curve = NID_X9_62_prime256v1;
  std::chrono::seconds validity = std::chrono::days(3650);
  bool subjectKeyId = true;
};

// A new self-signed authority: CA:true (critical), key usage certificate and
// CRL signing (critical), a subject key identifier unless turned off. The
// bundle's Expires is the certificate's end of validity in UTC.
Result<PEM> NewAuthority(const AuthorityOptions& opts);

// ---- Building blocks, used by the authority and its tests ----

// An unsigned certificate.
struct CertTemplate {
  BignumPtr serial;
  X509NamePtr subject;
  Instant notBefore;
  Instant notAfter;
  // Values in OpenSSL's extension configuration syntax; empty leaves it out.
  std::string keyUsage;
  std::string extKeyUsage;
  std::string basicConstraints;
  bool subjectKeyId = false;
};

// The template for a tunnel's client certificate with subject `name`:
// valid from now for 720 hours, digital signature (critical), client
// authentication, not a CA (critical). Errors: newSerial's, unchanged.
Result<CertTemplate> clientCert(X509NamePtr name);

// A random version-4 UUID read as a 128-bit unsigned big-endian integer.
Result<BignumPtr> newSerial();

// A new EC key on the curve `nid`.
Result<EvpPkeyPtr> newECKey(int nid);

// Signs `tmpl` over `pub` with `signer`. The issuer is `parent`'s subject as
// encoded there, or the template's subject when `parent` is null (self-signed).
// The authority key identifier is `parent`'s subject key identifier when it has
// one. The hash follows the signer's curve: SHA-256 for P-224 and P-256,
// SHA-384 for P-384, SHA-512 for P-521.
Result<X509Ptr> createCertificate(const CertTemplate& tmpl, EVP_PKEY* pub, const X509* parent,
                                  EVP_PKEY* signer);

}  // namespace kelvo::certs
