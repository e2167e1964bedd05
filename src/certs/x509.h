// Small readers for parsed X.509 certificates.
//
//   std::string host = CommonName(cert);   // the gateway host of a tunnel certificate
//   Instant end = NotAfter(cert);          // UTC, whole seconds
#pragma once

#include <string>

#include "base/error.h"
#include "base/instant.h"
#include "base/openssl_ptr.h"

namespace kelvo::certs {

// The subject's common name; empty when there is none. When the subject holds
// several, the last one counts, as it does for the authority's domain.
std::string CommonName(const X509* cert);

// The bounds of validity as UTC instants with whole seconds; the zero instant
// when the certificate's time cannot be read.
Instant NotBefore(const X509* cert);
Instant NotAfter(const X509* cert);

// The DER encoding of `cert`.
Result<std::string> CertDER(const X509* cert);

// The subject or issuer in the one-line form "CN=a,O=b" (RFC 2253 order).
std::string NameText(const X509_NAME* name);

}  // namespace kelvo::certs
