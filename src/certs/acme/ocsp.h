// OCSP stapling: the signed "good" answer of a certificate's OCSP responder,
// fetched ahead of time so handshakes can staple it.
//
//   auto staple = FetchOCSPStaple(http, leaf, issuer);
//   if (staple.ok() && !staple->empty()) keep(*staple);   // empty: no responder named
//
// Pure apart from the one HTTP exchange; any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "base/openssl_ptr.h"
#include "certs/acme/http.h"

namespace kelvo::certs::acme {

// The DER OCSP response for `leaf` when its responder (the first OCSP URL of
// its authority information access) says "good", signed by `issuer` or a
// responder it delegated to, and current. Empty when the certificate names no
// responder. Errors: "ocsp: ..." (including a revoked or unknown status).
Result<std::string> FetchOCSPStaple(const HttpClient& http, X509* leaf, X509* issuer);

}  // namespace kelvo::certs::acme
