#include "certs/ca.h"

#include <openssl/rand.h>

#include "certs/dnsname.h"
#include "certs/pem_block.h"
#include "certs/x509.h"

namespace kelvo::certs {
namespace {

Result<const EVP_MD*> digestFor(const EVP_PKEY* signer) {
  char name[80];
  size_t len = 0;
  if (EVP_PKEY_get_base_id(signer) != EVP_PKEY_EC ||
      EVP_PKEY_get_group_name(signer, name, sizeof name, &len) != 1) {
    ERR_clear_error();
    return Error::make("x509: signing key is not an ECDSA key");
  }
  switch (OBJ_sn2nid(name)) {
    case NID_secp224r1:
    case NID_X9_62_prime256v1:
      return EVP_sha256();
    case NID_secp384r1:
      return EVP_sha384();
    case NID_secp521r1:
      return EVP_sha512();
    default:
      return Error::make("x509: unknown elliptic curve");
  }
}

Error addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  if (value.empty()) {
    return Error();
  }
  X509ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return opensslError(std::string("add extension ") + OBJ_nid2sn(nid));
  }
  return Error();
}

Error setTime(ASN1_TIME* field, const Instant& at) {
  if (ASN1_TIME_set(field, static_cast<time_t>(at.unixSeconds)) == nullptr) {
    return opensslError("set validity");
  }
  return Error();
}

}  // namespace

Result<BignumPtr> newSerial() {
  unsigned char uuid[16];
  if (RAND_bytes(uuid, sizeof uuid) != 1) {
    return opensslError("random source");
  }
  uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3f) | 0x80);
  BignumPtr serial(BN_bin2bn(uuid, sizeof uuid, nullptr));
  if (!serial) {
    return opensslError("serial");
  }
  return serial;
}

Result<EvpPkeyPtr> newECKey(int nid) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), OBJ_nid2sn(nid)) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return opensslError("generate EC key");
  }
  return EvpPkeyPtr(raw);
}

Result<CertTemplate> clientCert(X509NamePtr name) {
  auto serial = newSerial();
  if (!serial.ok()) {
    return serial.error();
  }
  auto clock = std::chrono::system_clock::now();
  Instant now = Instant::local(clock);
  Instant notAfter = Instant::local(clock + kTunnelCertLifetime);
  return CertTemplate{
      .serial = std::move(*serial),
      .subject = std::move(name),
      .notBefore = std::move(now),
      .notAfter = std::move(notAfter),
      .keyUsage = "critical,digitalSignature",
      .extKeyUsage = "clientAuth",
      .basicConstraints = "critical,CA:FALSE",
      .subjectKeyId = false,
  };
}

Result<X509Ptr> createCertificate(const CertTemplate& tmpl, EVP_PKEY* pub, const X509* parent,
                                  EVP_PKEY* signer) {
  auto md = digestFor(signer);
  if (!md.ok()) {
    return md.error();
  }
  X509Ptr cert(X509_new());
  if (!cert) {
    return opensslError("new certificate");
  }
  Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(tmpl.serial.get(), nullptr));
  const X509_NAME* issuer = parent != nullptr ? X509_get_subject_name(parent) : tmpl.subject.get();
  // X509_set_issuer_name duplicates the name together with its cached
  // encoding, so the issuer reads byte for byte as the parent's subject.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 || !serial ||
      X509_set_serialNumber(cert.get(), serial.get()) != 1 ||
      X509_set_subject_name(cert.get(), tmpl.subject.get()) != 1 ||
      X509_set_issuer_name(cert.get(), issuer) != 1 || X509_set_pubkey(cert.get(), pub) != 1) {
    return opensslError("fill certificate");
  }
  if (Error err = setTime(X509_getm_notBefore(cert.get()), tmpl.notBefore); !err.ok()) {
    return err;
  }
  if (Error err = setTime(X509_getm_notAfter(cert.get()), tmpl.notAfter); !err.ok()) {
    return err;
  }

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, parent != nullptr ? const_cast<X509*>(parent) : cert.get(), cert.get(),
                 nullptr, nullptr, 0);
  if (tmpl.subjectKeyId) {
    if (Error err = addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash"); !err.ok()) {
      return err;
    }
  }
  for (auto [nid, value] :
       {std::pair{NID_key_usage, &tmpl.keyUsage}, std::pair{NID_ext_key_usage, &tmpl.extKeyUsage},
        std::pair{NID_basic_constraints, &tmpl.basicConstraints}}) {
    if (Error err = addExtension(cert.get(), &ctx, nid, *value); !err.ok()) {
      return err;
    }
  }
  if (parent != nullptr) {
    Asn1OctetStringPtr skid(static_cast<ASN1_OCTET_STRING*>(
        X509_get_ext_d2i(parent, NID_subject_key_identifier, nullptr, nullptr)));
    if (skid) {
      AuthorityKeyIdPtr akid(AUTHORITY_KEYID_new());
      if (!akid || (akid->keyid = ASN1_OCTET_STRING_dup(skid.get())) == nullptr ||
          X509_add1_ext_i2d(cert.get(), NID_authority_key_identifier, akid.get(), 0,
                            X509V3_ADD_DEFAULT) != 1) {
        return opensslError("add authority key identifier");
      }
    }
  }

  if (X509_sign(cert.get(), signer, *md) <= 0) {
    return opensslError("sign");
  }
  return cert;
}

Result<LoadedCA> ToCA(const certs::PEM& pem) {
  auto kc = pem.KeyCert();
  if (!kc.ok()) {
    return kc.error().wrap("decode key, cert");
  }
  CA ca;
  // KeyCert parsed exactly these bytes; keeping them (rather than re-encoding
  // the parsed certificate) gives back the authority's certificate unchanged.
  ca.certDer_ = decodePEMBlock(pem.Cert)->bytes;
  ca.key_ = std::move(kc->key);
  ca.cert_ = std::move(kc->cert);
  ca.certPool_.reset(X509_STORE_new());
  if (!ca.certPool_ || X509_STORE_add_cert(ca.certPool_.get(), ca.cert_.get()) != 1) {
    return opensslError("cert pool");
  }
  ca.domain_ = CommonName(ca.cert_.get());
  std::string domain = ca.domain_;
  return LoadedCA{std::move(ca), std::move(domain)};
}

Result<certs::PEM> CA::PEM() const { return ToPEM(key_.get(), certDer_, NotAfter(cert_.get())); }

Result<X509NamePtr> CA::TunnelName(std::string_view name) const {
  if (Error err = IsValidTunnelName(name); !err.ok()) {
    return err;
  }
  std::string host = std::string(name) + "." + domain_;
  X509NamePtr subject(X509_NAME_new());
  if (!subject || X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(host.data()),
                                             static_cast<int>(host.size()), -1, 0) != 1) {
    return opensslError("subject name");
  }
  return subject;
}

Result<certs::PEM> CA::CreateTunnelCerts(std::string_view name) const {
  auto key = newECKey(NID_X9_62_prime256v1);
  if (!key.ok()) {
    return key.error().wrap("gen key");
  }
  auto subject = TunnelName(name);
  if (!subject.ok()) {
    return subject.error().wrap("ca.TunnelName");
  }
  auto tmpl = clientCert(std::move(*subject));
  if (!tmpl.ok()) {
    return tmpl.error().wrap("client cert");
  }
  auto cert = createCertificate(*tmpl, key->get(), cert_.get(), key_.get());
  if (!cert.ok()) {
    return cert.error().wrap("sign cert");
  }
  auto der = CertDER(cert->get());
  if (!der.ok()) {
    return der.error().wrap("sign cert");
  }
  return ToPEM(key->get(), *der, tmpl->notAfter);
}

Result<PEM> NewAuthority(const AuthorityOptions& opts) {
  auto key = newECKey(opts.curve);
  if (!key.ok()) {
    return key.error().wrap("gen key");
  }
  auto serial = newSerial();
  if (!serial.ok()) {
    return serial.error();
  }
  X509NamePtr subject(X509_NAME_new());
  // A subject needs some attribute to be distinguishable; without a common
  // name the organisation stands in.
  const char* field = opts.commonName ? "CN" : "O";
  std::string value = opts.commonName.value_or("kelvo");
  if (!subject || X509_NAME_add_entry_by_txt(subject.get(), field, MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(value.data()),
                                             static_cast<int>(value.size()), -1, 0) != 1) {
    return opensslError("subject name");
  }
  Instant now =
      Instant::utc(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  CertTemplate tmpl{
      .serial = std::move(*serial),
      .subject = std::move(subject),
      .notBefore = now,
      .notAfter = Instant::utcSeconds(now.unixSeconds + opts.validity.count()),
      .keyUsage = "critical,keyCertSign,cRLSign",
      .extKeyUsage = "",
      .basicConstraints = "critical,CA:TRUE",
      .subjectKeyId = opts.subjectKeyId,
  };
  auto cert = createCertificate(tmpl, key->get(), nullptr, key->get());
  if (!cert.ok()) {
    return cert.error().wrap("sign cert");
  }
  auto der = CertDER(cert->get());
  if (!der.ok()) {
    return der.error();
  }
  return ToPEM(key->get(), *der, NotAfter(cert->get()));
}

}  // namespace kelvo::certs
