#include "certs/pem.h"

#include <optional>
#include <vector>

#include "certs/pem_block.h"
#include "certs/sec1.h"

namespace kelvo::certs {
namespace {

constexpr std::string_view kECPrivateKeyType = "EC PRIVATE KEY";
constexpr std::string_view kCertificateType = "CERTIFICATE";

std::string typeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    out += (i > 0 ? " " : "") + types[i];
  }
  return out + "]";
}

Result<EvpPkeyPtr> parseAnyPrivateKey(std::string_view der) {
  auto key = decodeKey(der, nullptr, nullptr);
  if (!key.ok()) {
    return Error::make("tls: failed to parse private key");
  }
  int type = EVP_PKEY_get_base_id(key->get());
  bool supported = type == EVP_PKEY_RSA || type == EVP_PKEY_ED25519 ||
                   (type == EVP_PKEY_EC && supportedCurve(key->get()));
  if (!supported) {
    return Error::make("tls: failed to parse private key");
  }
  return key;
}

}  // namespace

Result<PEM> ToPEM(EVP_PKEY* key, std::string_view certDer, Instant expires) {
  auto der = key != nullptr ? marshalSEC1(key) : Result<std::string>(Error::make("no key"));
  if (!der.ok()) {
    return der.error().wrap("Unable to marshal ECDSA private key");
  }
  return PEM{encodePEMBlock(kCertificateType, certDer), encodePEMBlock(kECPrivateKeyType, *der),
             std::move(expires)};
}

Result<KeyAndCert> PEM::KeyCert() const {
  auto keyBlock = decodePEMBlock(Key);
  if (!keyBlock) {
    return Error::make("parse PEM key");
  }
  auto certBlock = decodePEMBlock(Cert);
  if (!certBlock) {
    return Error::make("parse PEM cert");
  }
  auto key = parseSEC1(keyBlock->bytes);
  wipe(keyBlock->bytes);
  if (!key.ok()) {
    return key.error().wrap("parse key");
  }
  auto cert = parseCertificate(certBlock->bytes);
  if (!cert.ok()) {
    return cert.error().wrap("parse cert");
  }
  return KeyAndCert{std::move(*key), std::move(*cert)};
}

Result<TLSCertificate> PEM::TLS() const {
  std::vector<std::string> chainDer;
  std::vector<std::string> skipped;
  std::string_view rest = Cert;
  while (auto block = decodePEMBlock(rest, &rest)) {
    if (block->type == kCertificateType) {
      chainDer.push_back(std::move(block->bytes));
    } else {
      skipped.push_back(std::move(block->type));
    }
  }
  if (chainDer.empty()) {
    if (skipped.empty()) {
      return Error::make("tls: failed to find any PEM data in certificate input");
    }
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
      return Error::make(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return Error::make(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: " +
        typeList(skipped));
  }

  skipped.clear();
  std::optional<PEMBlock> keyBlock;
  rest = Key;
  while (auto block = decodePEMBlock(rest, &rest)) {
    if (block->type == "PRIVATE KEY" || block->type.ends_with(" PRIVATE KEY")) {
      keyBlock = std::move(block);
      break;
    }
    skipped.push_back(std::move(block->type));
  }
  if (!keyBlock) {
    if (skipped.empty()) {
      return Error::make("tls: failed to find any PEM data in key input");
    }
    if (skipped.size() == 1 && skipped[0] == kCertificateType) {
      return Error::make(
          "tls: found a certificate rather than a key in the PEM for the private key");
    }
    return Error::make(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: " +
        typeList(skipped));
  }

  TLSCertificate out;
  for (const std::string& der : chainDer) {
    auto cert = parseCertificate(der);
    if (!cert.ok()) {
      return cert.error();
    }
    out.chain.push_back(std::move(*cert));
  }
  auto key = parseAnyPrivateKey(keyBlock->bytes);
  wipe(keyBlock->bytes);
  if (!key.ok()) {
    return key.error();
  }
  EVP_PKEY* pub = X509_get0_pubkey(out.chain.front().get());
  if (pub == nullptr) {
    ERR_clear_error();
    return Error::make("tls: unknown public key algorithm");
  }
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_get_base_id(key->get())) {
    return Error::make("tls: private key type does not match public key type");
  }
  if (EVP_PKEY_eq(pub, key->get()) != 1) {
    ERR_clear_error();
    return Error::make("tls: private key does not match public key");
  }
  out.key = std::move(*key);
  return out;
}

}  // namespace kelvo::certs
