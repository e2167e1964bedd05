#include "certs/sec1.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

namespace kelvo::certs {

using namespace std::string_view_literals;

namespace {

struct Curve {
  int nid;
  // The DER of the curve's object identifier, tag and length included.
  std::string_view oid;
  // Byte length of the group order, which is also the field's for these curves.
  size_t size;
};

constexpr Curve kCurves[] = {
    {NID_secp224r1, "\x06\x05\x2b\x81\x04\x00\x21"sv, 28},
    {NID_X9_62_prime256v1, "\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"sv, 32},
    {NID_secp384r1, "\x06\x05\x2b\x81\x04\x00\x22"sv, 48},
    {NID_secp521r1, "\x06\x05\x2b\x81\x04\x00\x23"sv, 66},
};

// The supported curve of an EC key, or nullptr.
const Curve* curveOf(const EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    return nullptr;
  }
  char name[80];
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  int nid = OBJ_sn2nid(name);
  for (const Curve& c : kCurves) {
    if (c.nid == nid) {
      return &c;
    }
  }
  return nullptr;
}

std::string derLength(size_t n) {
  if (n < 0x80) {
    return std::string(1, static_cast<char>(n));
  }
  std::string bytes;
  for (; n > 0; n >>= 8) {
    bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
  }
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

std::string tlv(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  out += derLength(content.size());
  out += content;
  return out;
}

Result<std::string> paddedBignum(const EVP_PKEY* key, const char* param, size_t size) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) {
    return opensslError(std::string("missing ") + param);
  }
  BignumPtr bn(raw);
  std::string out(size, '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) <
      0) {
    return Error::make(std::string(param) + " does not fit the curve");
  }
  return out;
}

}  // namespace

bool supportedCurve(const EVP_PKEY* key) { return curveOf(key) != nullptr; }

// ECPrivateKey of RFC 5915 written by hand: OpenSSL keeps whatever point form
// and parameter encoding a parsed key came with, but the file must always hold
// a named curve and an uncompressed point.
Result<std::string> marshalSEC1(const EVP_PKEY* key) {
  const Curve* curve = curveOf(key);
  if (curve == nullptr) {
    return Error::make("x509: unknown elliptic curve");
  }
  auto priv = paddedBignum(key, OSSL_PKEY_PARAM_PRIV_KEY, curve->size);
  if (!priv.ok()) {
    return priv.error();
  }
  auto x = paddedBignum(key, OSSL_PKEY_PARAM_EC_PUB_X, curve->size);
  if (!x.ok()) {
    return x.error();
  }
  auto y = paddedBignum(key, OSSL_PKEY_PARAM_EC_PUB_Y, curve->size);
  if (!y.ok()) {
    return y.error();
  }
  std::string point = std::string("\x00\x04"sv) + *x + *y;  // unused bits, uncompressed
  std::string body = std::string("\x02\x01\x01"sv) + tlv(0x04, *priv) + tlv(0xa0, curve->oid) +
                     tlv(0xa1, tlv(0x03, point));
  return tlv(0x30, body);
}

Result<EvpPkeyPtr> decodeKey(std::string_view der, const char* structure, const char* type) {
  EVP_PKEY* raw = nullptr;
  OsslDecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, type,
                                                      EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx) {
    return opensslError("no key decoder");
  }
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  if (OSSL_DECODER_from_data(ctx.get(), &p, &len) != 1 || raw == nullptr) {
    EVP_PKEY_free(raw);
    return opensslError("malformed private key");
  }
  return EvpPkeyPtr(raw);
}

namespace {

bool namedCurveEncoding(const EVP_PKEY* key) {
  char enc[32];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, enc, sizeof enc, &len) !=
      1) {
    // Keys that do not report it use the default, a named curve.
    ERR_clear_error();
    return true;
  }
  return std::string_view(enc, len) == OSSL_PKEY_EC_ENCODING_GROUP;
}

// The whole key is checked (scalar in range, point on the curve and matching
// the scalar) so that a corrupt file fails here and not in a TLS handshake.
Error checkKey(EVP_PKEY* key) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_check(ctx.get()) != 1) {
    return opensslError("invalid key");
  }
  return Error();
}

// Reads one DER header; false when it does not fit in `der`.
bool derHeader(std::string_view& der, unsigned char* tag, size_t* len) {
  if (der.size() < 2) {
    return false;
  }
  *tag = static_cast<unsigned char>(der[0]);
  size_t n = static_cast<unsigned char>(der[1]);
  size_t used = 2;
  if (n & 0x80) {
    size_t bytes = n & 0x7f;
    if (bytes == 0 || bytes > 4 || der.size() < 2 + bytes) {
      return false;
    }
    n = 0;
    for (size_t i = 0; i < bytes; ++i) {
      n = n << 8 | static_cast<unsigned char>(der[2 + i]);
    }
    used += bytes;
  }
  if (der.size() - used < n) {
    return false;
  }
  der.remove_prefix(used);
  *len = n;
  return true;
}

// OpenSSL's decoder takes PKCS #8 for SEC 1 as readily as SEC 1 itself, so
// the outline is checked first: SEQUENCE { INTEGER 1, OCTET STRING, ... }.
Error checkSEC1Outline(std::string_view der) {
  unsigned char tag;
  size_t len;
  if (!derHeader(der, &tag, &len) || tag != 0x30) {
    return Error::make("x509: failed to parse EC private key: not a SEQUENCE");
  }
  der = der.substr(0, len);
  if (!derHeader(der, &tag, &len) || tag != 0x02) {
    return Error::make("x509: failed to parse EC private key: no version");
  }
  if (len != 1 || der[0] != 1) {
    return Error::make("x509: unknown EC private key version");
  }
  der.remove_prefix(len);
  if (!derHeader(der, &tag, &len) || tag != 0x04) {
    return Error::make("x509: failed to parse EC private key: not SEC 1 (PKCS #8?)");
  }
  return Error();
}

}  // namespace

Result<EvpPkeyPtr> parseSEC1(std::string_view der) {
  if (Error err = checkSEC1Outline(der); !err.ok()) {
    return err;
  }
  auto key = decodeKey(der, "type-specific", "EC");
  if (!key.ok()) {
    return Error::make("x509: failed to parse EC private key (" + key.error().text() + ")");
  }
  if (curveOf(key->get()) == nullptr || !namedCurveEncoding(key->get())) {
    return Error::make("x509: unknown elliptic curve");
  }
  if (Error err = checkKey(key->get()); !err.ok()) {
    return err.wrap("x509: invalid elliptic curve private key");
  }
  return key;
}

Result<X509Ptr> parseCertificate(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    return opensslError("x509: malformed certificate");
  }
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::make("x509: trailing data");
  }
  return cert;
}

void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace kelvo::certs
