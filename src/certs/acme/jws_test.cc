/*
 * Checks the JWS helpers against fixed values and against each other. Base64url is compared with
 * known vectors; signed requests are decoded part by part and their signatures verified; the JWK's
 * shape and the key authorization are matched; a key that is not P-256 is refused. Each test makes
 * fresh keys, so no fixed key material is involved.
 */
#include "certs/acme/jws.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/matchers.h"
#include "certs/acme/fake_acme.h"

namespace kelvo::certs::acme {
namespace {

using ::kelvo::testing::ErrorText;
using ::kelvo::testing::IsOk;
using ::testing::MatchesRegex;

// Inputs of 0 to 6 bytes give 0, 2, 3, 4, 6, 7 and 8 characters, covering every padding length;
// the last case uses the two characters that differ from standard base64.
TEST(Base64URL, EncodesWithoutPadding) {
  struct Case {
    const char* in;
    const char* out;
  };
  // RFC 4648 test vectors, base64url alphabet, padding dropped.
  constexpr Case kCases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64URL(c.in), c.out);
  }
}

// Covers the three signer shapes ACME uses. Each signed body is decoded back into its header and
// payload, and the signature is checked over the exact text that was signed.
TEST(JWS, SignedRequestVerifiesAndNamesItsSigner) {
  auto key = NewP256Key();
  ASSERT_THAT(key, IsOk());
  struct Case {
    const char* what;
    JWSKey signer;
    std::string payload;
  };
  const Case kCases[] = {
      {"new account", JWSKey::jwk(), R"({"termsOfServiceAgreed":true})"},
      {"with account", JWSKey::account("https://ca/acct/7"), R"({"identifiers":[]})"},
      {"post-as-get", JWSKey::account("https://ca/acct/7"), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto body = SignJWS(key->get(), "https://ca/x", "n0nce", c.signer, c.payload);
    ASSERT_THAT(body, IsOk());
    auto jws = nlohmann::json::parse(*body);
    auto prot =
        nlohmann::json::parse(testing::base64URLDecode(jws["protected"].get<std::string>()));
    EXPECT_EQ(prot["alg"], "ES256");
    EXPECT_EQ(prot["nonce"], "n0nce");
    EXPECT_EQ(prot["url"], "https://ca/x");
    // Exactly one of jwk and kid appears, chosen by whether the signer's kid is empty.
    EXPECT_EQ(prot.contains("jwk"), c.signer.kid.empty());
    EXPECT_EQ(prot.contains("kid"), !c.signer.kid.empty());
    EXPECT_EQ(testing::base64URLDecode(jws["payload"].get<std::string>()), c.payload);
    std::string input =
        jws["protected"].get<std::string>() + "." + jws["payload"].get<std::string>();
    std::string sig = testing::base64URLDecode(jws["signature"].get<std::string>());
    // 64 bytes is the r||s form, 32 bytes each, never DER.
    EXPECT_EQ(sig.size(), 64u);
    EXPECT_TRUE(VerifyES256(key->get(), input, sig));
    // One extra byte in the signing input must fail verification, showing that the signature
    // covers the payload.
    EXPECT_FALSE(VerifyES256(key->get(), input + "x", sig)) << "tampered payload";
  }
}

TEST(JWS, KeyAuthorizationUsesTheThumbprintOfTheJWK) {
  auto key = NewP256Key();
  ASSERT_THAT(key, IsOk());
  auto jwk = PublicJWK(key->get());
  ASSERT_THAT(jwk, IsOk());
  // 43 characters is the unpadded base64url length of a 32-byte coordinate: 32 bytes are 256 bits,
  // and 256/6 rounds up to 43.
  EXPECT_THAT(
      *jwk, MatchesRegex(
                R"(\{"crv":"P-256","kty":"EC","x":"[-_A-Za-z0-9]{43}","y":"[-_A-Za-z0-9]{43}"\})"));
  auto ka = KeyAuthorization("tok-1", key->get());
  ASSERT_THAT(ka, IsOk());
  EXPECT_EQ(*ka, "tok-1." + Base64URL(SHA256(*jwk)));

  auto other = NewP256Key();
  ASSERT_THAT(other, IsOk());
  // Another key must give a different key authorization for the same token.
  EXPECT_NE(*KeyAuthorization("tok-1", other->get()), *ka);
}

TEST(JWS, RefusesKeysOtherThanP256) {
  // A P-384 key is still an EC key, so this case reaches the curve check rather than the key-type
  // check.
  EvpPkeyPtr p384(EVP_EC_gen("P-384"));
  ASSERT_NE(p384, nullptr);
  EXPECT_THAT(PublicJWK(p384.get()), ErrorText("account key is not an ECDSA P-256 key"));
  EXPECT_THAT(SignJWS(p384.get(), "u", "n", JWSKey::jwk(), "{}"),
              ErrorText("account key is not an ECDSA P-256 key"));
}

}  // namespace
}  // namespace kelvo::certs::acme
