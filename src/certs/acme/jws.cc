/*
 * Builds ACME request signatures for an ECDSA P-256 key with OpenSSL: base64url and SHA-256
 * helpers, key generation, the public JWK and its thumbprint, the key authorization for
 * challenges, and ES256 signing and verifying. SignJWS ties them together. It builds the protected
 * header with either the embedded JWK or the account kid, base64url-encodes the header and the
 * payload, signs their dot-joined form with SignES256, and returns the flattened JSON. Signatures
 * leave and enter in the fixed 64-byte r||s form and are converted to and from OpenSSL's DER
 * encoding. The functions keep no state of their own.
 */
#include "certs/acme/jws.h"

#include <openssl/core_names.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "certs/acme/openssl_extra.h"

namespace kelvo::certs::acme {

namespace {

// 32 bytes is the width of a P-256 coordinate and of each of r and s. Padding every value to it
// makes each JWK coordinate 43 base64url characters and every signature exactly 64 bytes.
constexpr size_t kCoordLen = 32;  // P-256 field elements and signature halves

// Reads one public coordinate as a BIGNUM and writes it big-endian, left-padded with zeros to 32
// bytes; a coordinate with leading zero bytes would otherwise come out shorter and change the JWK
// and its thumbprint.
Result<std::string> coordinate(EVP_PKEY* key, const char* param) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) {
    return opensslError("read public key");
  }
  // Taking ownership at once frees the BIGNUM on both of the return paths below.
  BignumPtr bn(raw);
  std::string out(kCoordLen, '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), kCoordLen) < 0) {
    return opensslError("encode public key");
  }
  return out;
}

// Accepts only EC keys whose group name reads "prime256v1". The name is read into a 64-byte
// buffer, and a failed read counts as not P-256.
bool isP256(EVP_PKEY* key) {
  char group[64] = {};
  size_t len = 0;
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &len) == 1 &&
         std::string_view(group, len) == "prime256v1";
}

}  // namespace

// Example: the bytes FB FF encode as "+/8=" in standard base64; dropping the "=" and swapping the
// alphabet gives "-_8".
std::string Base64URL(std::string_view bytes) {
  // The URL-safe alphabet without padding, made from the standard encoding.
  std::string out = base64Encode(bytes);
  while (!out.empty() && out.back() == '=') {
    out.pop_back();
  }
  for (char& c : out) {
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

// Returns the 32 raw digest bytes, not hex; callers base64url-encode them.
std::string SHA256(std::string_view bytes) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
           reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Result<EvpPkeyPtr> NewP256Key() {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    return opensslError("generate P-256 key");
  }
  return key;
}

// The curve is checked first, so every caller, including SignJWS for a new account, refuses other
// keys with the same message.
Result<std::string> PublicJWK(EVP_PKEY* key) {
  if (!isP256(key)) {
    return Error::make("account key is not an ECDSA P-256 key");
  }
  auto x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x.ok()) {
    return x.error();
  }
  auto y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y.ok()) {
    return y.error();
  }
  // Written by hand: the thumbprint needs exactly this member order and no blanks.
  return R"({"crv":"P-256","kty":"EC","x":")" + Base64URL(*x) + R"(","y":")" + Base64URL(*y) +
         R"("})";
}

// Hashes the exact JWK string, so the thumbprint depends on PublicJWK's member order and lack of
// spacing.
Result<std::string> Thumbprint(EVP_PKEY* key) {
  auto jwk = PublicJWK(key);
  if (!jwk.ok()) {
    return jwk.error();
  }
  return Base64URL(SHA256(*jwk));
}

Result<std::string> KeyAuthorization(std::string_view token, EVP_PKEY* key) {
  auto thumb = Thumbprint(key);
  if (!thumb.ok()) {
    return thumb.error();
  }
  return std::string(token) + "." + *thumb;
}

// Signs in two passes: the first DigestSign call, with a null buffer, yields the largest possible
// DER length, and the second writes the signature. The resize then trims to the actual length,
// since DER size varies with the magnitudes of r and s.
Result<std::string> SignES256(EVP_PKEY* key, std::string_view data) {
  EvpMdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return opensslError("sign init");
  }
  size_t len = 0;
  auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSign(md.get(), nullptr, &len, in, data.size()) != 1) {
    return opensslError("sign");
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, in,
                     data.size()) != 1) {
    return opensslError("sign");
  }
  der.resize(len);
  // OpenSSL signs in DER; JWS wants the two integers side by side, each padded.
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_ECDSA_SIG advances p past the parsed bytes. r and s are then each padded to 32 bytes, r at
  // offset 0 and s at offset 32.
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, long(der.size())));
  if (!sig) {
    return opensslError("decode signature");
  }
  std::string out(2 * kCoordLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), o, kCoordLen) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), o + kCoordLen, kCoordLen) < 0) {
    return opensslError("encode signature");
  }
  return out;
}

// Reverses SignES256's conversion: splits the 64 bytes into r and s, re-encodes them as DER for
// OpenSSL, and verifies over SHA-256. A signature of any other length is rejected before OpenSSL
// is called.
bool VerifyES256(EVP_PKEY* key, std::string_view data, std::string_view sig) {
  if (sig.size() != 2 * kCoordLen) {
    return false;
  }
  auto* s = reinterpret_cast<const unsigned char*>(sig.data());
  EcdsaSigPtr ecdsa(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(s, kCoordLen, nullptr);
  BIGNUM* ss = BN_bin2bn(s + kCoordLen, kCoordLen, nullptr);
  // Until ECDSA_SIG_set0 succeeds the two BIGNUMs are still owned here, hence the frees; BN_free
  // accepts null. After success they belong to the signature object.
  if (!ecdsa || r == nullptr || ss == nullptr || ECDSA_SIG_set0(ecdsa.get(), r, ss) != 1) {
    BN_free(r);
    BN_free(ss);
    ERR_clear_error();
    return false;
  }
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(ecdsa.get(), &der);
  OpensslBufPtr<unsigned char> derOwned(der);
  EvpMdCtxPtr md(EVP_MD_CTX_new());
  bool ok = derLen > 0 && md &&
            EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md.get(), der, size_t(derLen),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // Clearing the queue means a false result leaves no entries on this thread's OpenSSL error
  // queue.
  ERR_clear_error();
  return ok;
}

Result<std::string> SignJWS(EVP_PKEY* key, std::string_view url, std::string_view nonce,
                            const JWSKey& signer, std::string_view payload) {
  // nlohmann::json keeps object keys sorted, so the header serializes as alg, jwk or kid, nonce,
  // url. Only the signed bytes must match the bytes sent, and both come from the same dump below.
  nlohmann::json header = {{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
  if (signer.kid.empty()) {
    auto jwk = PublicJWK(key);
    if (!jwk.ok()) {
      return jwk.error();
    }
    // Parsing the hand-built JWK string embeds it as a JSON object rather than as a quoted string.
    header["jwk"] = nlohmann::json::parse(*jwk);
  } else {
    header["kid"] = signer.kid;
  }
  // The signature covers the base64url text, not the raw JSON: the input is protectedB64 + "." +
  // payloadB64. An empty payload encodes to "", which gives POST-as-GET its signed form.
  std::string protectedB64 = Base64URL(header.dump());
  std::string payloadB64 = Base64URL(payload);
  auto sig = SignES256(key, protectedB64 + "." + payloadB64);
  if (!sig.ok()) {
    return sig.error();
  }
  nlohmann::json jws = {
      {"protected", protectedB64}, {"payload", payloadB64}, {"signature", Base64URL(*sig)}};
  return jws.dump();
}

}  // namespace kelvo::certs::acme
