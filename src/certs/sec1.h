// SEC 1 EC private keys (RFC 5915) and X.509 certificates in DER, as the
// secrets file holds them: encoding, strict parsing, and the wiping of key
// material once used. Internal to the certs module.
//
//   auto key = parseSEC1(block.bytes);   // named curve, whole key checked
//   wipe(block.bytes);
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/openssl_ptr.h"

namespace kelvo::certs {

// Whether `key` is an EC key on P-224, P-256, P-384 or P-521.
bool supportedCurve(const EVP_PKEY* key);

// The ECPrivateKey DER of an EC key on a supported curve: named curve,
// uncompressed public point.
Result<std::string> marshalSEC1(const EVP_PKEY* key);

// Any private key OpenSSL's decoder reads from DER; `structure` and `type`
// narrow the forms tried (nullptr: any).
Result<EvpPkeyPtr> decodeKey(std::string_view der, const char* structure, const char* type);

// An ECPrivateKey (not PKCS #8) on a supported named curve whose scalar and
// point agree. Errors start with "x509: ".
Result<EvpPkeyPtr> parseSEC1(std::string_view der);

// One certificate, nothing after it. Errors start with "x509: ".
Result<X509Ptr> parseCertificate(std::string_view der);

// Overwrites a copy of key material that we are done with, so that it does
// not linger in freed memory (a core file, a later allocation).
void wipe(std::string& s);

}  // namespace kelvo::certs
