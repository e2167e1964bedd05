// A tunnel identity bundle (certificate, ECDSA key, expiry) and the secrets
// file that stores it.
//
//   auto pem = PEMFromFile(path);
//   if (!pem.ok()) return pem.error();
//   auto kc = pem->KeyCert();           // parsed key and certificate
//   auto tls = pem->TLS();              // what a TLS endpoint presents
//
// A bundle is a plain value; once made nobody changes it, so one bundle may be
// read from several threads at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/instant.h"
#include "base/openssl_ptr.h"
#include "base/tls_certificate.h"

namespace kelvo::certs {

struct KeyAndCert {
  EvpPkeyPtr key;
  X509Ptr cert;
};

struct PEM {
  // The certificate as PEM text ("CERTIFICATE" block).
  std::string Cert;
  // The private key as PEM text ("EC PRIVATE KEY" block, SEC 1).
  std::string Key;
  // When the certificate stops being valid, in the zone its maker chose.
  // Informational: readers take the expiry from the certificate.
  Instant Expires;

  // Writes the bundle as a new secrets file with mode 0400; never overwrites.
  // Errors: "creating file: ...", "encoding secrets to JSON: ...", "writing to
  // secrets file: ...". After a failure past creation the partial file is
  // removed, so no corrupt secrets file is left behind.
  Error CreateFile(const std::string& fname) const;

  // Parses the first PEM block of Key as a SEC 1 EC key on P-224/256/384/521
  // and the first block of Cert as an X.509 certificate; block types are not
  // compared and key and certificate are not matched. The first failure wins,
  // in this order: "parse PEM key", "parse PEM cert", "parse key: ...",
  // "parse cert: ...".
  Result<KeyAndCert> KeyCert() const;

  // Every "CERTIFICATE" block of Cert in order (leaf first) and the first
  // "... PRIVATE KEY" block of Key in SEC 1, PKCS #8 or PKCS #1 form; the key
  // must belong to the leaf. Errors carry no prefix.
  Result<TLSCertificate> TLS() const;
};

// A bundle over `key` (must be an EC key on P-224/256/384/521), the
// certificate DER bytes as given and `expires` unchanged. Fails with "Unable
// to marshal ECDSA private key: ..." for any other key.
Result<PEM> ToPEM(EVP_PKEY* key, std::string_view certDer, Instant expires);

// Reads a secrets file. Errors: "readfile: ...", "decode: ...". Nothing beyond
// the JSON form is checked: "{}" gives an empty bundle.
Result<PEM> PEMFromFile(const std::string& fname);

// Decodes the secrets file's JSON text. Errors are the reader's own, without
// the "decode" prefix that PEMFromFile adds.
Result<PEM> PEMFromJSON(std::string_view json);

}  // namespace kelvo::certs
