// The account key and the JSON Web Signatures (RFC 7515) that carry every
// ACME request: ES256 over a P-256 key, with the key itself ("jwk") before the
// account exists and the account URL ("kid") afterwards.
//
//   auto key = NewAccountKey();
//   std::string body = SignJWS(key->get(), url, nonce, JWSKey::jwk(), payload);
//   std::string keyAuth = KeyAuthorization(token, key->get());
//
// Every function here is pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/openssl_ptr.h"

namespace kelvo::certs::acme {

// Base64url without padding (RFC 7515, section 2).
std::string Base64URL(std::string_view bytes);

// SHA-256 of `bytes`.
std::string SHA256(std::string_view bytes);

// A new P-256 key, for an account or a certificate.
Result<EvpPkeyPtr> NewP256Key();

// The public JWK of a P-256 key: {"crv":"P-256","kty":"EC","x":...,"y":...}
// with the members in this order and no blanks, which is also the form its
// thumbprint is computed over (RFC 7638).
Result<std::string> PublicJWK(EVP_PKEY* key);

// base64url(SHA-256(PublicJWK)).
Result<std::string> Thumbprint(EVP_PKEY* key);

// token + "." + Thumbprint(key), what every challenge proves (RFC 8555, 8.1).
Result<std::string> KeyAuthorization(std::string_view token, EVP_PKEY* key);

// How a request names its signer: the account URL once there is one.
struct JWSKey {
  std::string kid;  // empty: embed the public JWK
  static JWSKey jwk() { return {}; }
  static JWSKey account(std::string url) { return {std::move(url)}; }
};

// The flattened JSON serialization of a JWS over `payload` (empty for
// POST-as-GET) with the protected header {alg, nonce, url, jwk|kid}.
Result<std::string> SignJWS(EVP_PKEY* key, std::string_view url, std::string_view nonce,
                            const JWSKey& signer, std::string_view payload);

// The 64-byte r||s form of an ES256 signature over `data`, as JWS wants it.
Result<std::string> SignES256(EVP_PKEY* key, std::string_view data);

// Whether `sig` (r||s) is a valid ES256 signature of `data` by `key`.
bool VerifyES256(EVP_PKEY* key, std::string_view data, std::string_view sig);

}  // namespace kelvo::certs::acme
