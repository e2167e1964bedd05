// The certificate manager's TLS side: the server context, the choice of a
// certificate for each handshake (TLS-ALPN-01 answers included) and OCSP
// stapling.
#include <openssl/crypto.h>
#include <openssl/tls1.h>

#include <cstring>

#include "certs/acme/manager.h"
#include "certs/acme/manager_internal.h"
#include "certs/acme/ocsp.h"
#include "certs/acme/openssl_extra.h"

namespace kelvo::certs::acme {

using detail::lower;

namespace {

// The only protocol a TLS-ALPN-01 validator offers; seeing it alone marks a handshake as a
// challenge.
constexpr char kAcmeTLS[] = "acme-tls/1";

// The server name and offered protocols, read from the raw ClientHello since
// certificate selection must happen before OpenSSL settles on either.
std::string helloServerName(SSL* ssl) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  // The extension must hold at least the 2-byte list length, the 1-byte name type and the 2-byte
  // name length. An absent or shorter one yields "", which select treats as the default server
  // name.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) != 1 || len < 5) {
    return "";
  }
  size_t listLen = (size_t(p[0]) << 8) | p[1];
  // Only the first entry is read, and only if the list length covers the extension exactly and the
  // entry is a host name. For "a.test" the bytes are 00 09 00 00 06 and then the name, so len is
  // 11.
  if (listLen + 2 != len || p[2] != TLSEXT_NAMETYPE_host_name) {
    return "";
  }
  size_t nameLen = (size_t(p[3]) << 8) | p[4];
  if (nameLen + 5 > len) {
    return "";
  }
  // Lowered because the caches are looked up by lower-case name, as refreshStaple does.
  return lower(std::string(reinterpret_cast<const char*>(p + 5), nameLen));
}

std::vector<std::string> helloProtocols(SSL* ssl) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  std::vector<std::string> out;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p,
                                &len) != 1 ||
      len < 2) {
    return out;
  }
  size_t listLen = (size_t(p[0]) << 8) | p[1];
  if (listLen + 2 != len) {
    return out;
  }
  // Walks the length-prefixed names. A zero length, or one running past the end, discards the
  // whole list, so a malformed hello counts as offering no protocols.
  for (size_t i = 2; i < len;) {
    size_t n = p[i];
    if (n == 0 || i + 1 + n > len) {
      return {};
    }
    out.emplace_back(reinterpret_cast<const char*>(p + i + 1), n);
    i += 1 + n;
  }
  return out;
}

// chain[0] is the leaf and the rest go in as the extra chain. The final 1 replaces whatever
// certificate the SSL already had.
bool useCert(SSL* ssl, const TLSCertificate& cert) {
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (size_t i = 1; i < cert.chain.size(); ++i) {
    sk_X509_push(chain, cert.chain[i].get());
  }
  // Copies the chain with its own references, so the stack can go at once.
  bool ok = SSL_use_cert_and_key(ssl, cert.chain.front().get(), cert.key.get(), chain, 1) == 1;
  sk_X509_free(chain);
  return ok;
}

}  // namespace

bool HasAESNI() {
  // "OPENSSL_ia32cap=0x<word0>:0x<word1>"; AES-NI is bit 57 of word0 (CPUID.1:ECX bit 25),
  // after any mask from the OPENSSL_ia32cap variable.
  const char* info = OPENSSL_info(OPENSSL_INFO_CPU_SETTINGS);
  if (info == nullptr) {
    return false;
  }
  std::string_view s(info);
  auto eq = s.find("=0x");
  if (eq == std::string_view::npos) {
    return false;
  }
  // strtoull stops at the ':', so only word0 is parsed. Missing info or no "=0x" yields false,
  // which puts ChaCha20 first.
  unsigned long long word0 = std::strtoull(std::string(s.substr(eq + 3)).c_str(), nullptr, 16);
  return (word0 >> 57) & 1;
}

// Lists only ECDHE suites with GCM or ChaCha20, in preference order. AES-GCM comes first when the
// CPU accelerates AES; otherwise ChaCha20-Poly1305 leads, since it runs faster in software.
std::string TLS12Ciphers(bool aesni) {
  const std::string aes =
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
  const std::string chacha = "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
  return aesni ? aes + ":" + chacha : chacha + ":" + aes;
}

// Creates the server context and registers its callbacks with this as argument, so the Manager
// must outlive every connection using the context.
Error Manager::buildContext() {
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!ctx_) {
    return opensslError("new context");
  }
  SSL_CTX* c = ctx_.get();
  // Builds alpnWire_ in ALPN wire form, each name behind its length byte: {"h2", "http/1.1"}
  // becomes \x02h2\x08http/1.1.
  for (const auto& p : options_.alpn) {
    // A longer name would wrap its one-byte length and corrupt the list.
    if (p.empty() || p.size() > 255) {
      return Error::make("application protocol " + std::to_string(p.size()) +
                         " bytes long: must be 1 to 255");
    }
    alpnWire_ += char(p.size());
    alpnWire_ += p;
  }
  // Requires TLS 1.2 or later, with X25519 and P-256 for key exchange. The cipher list governs TLS
  // 1.2 suites only.
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(c, "X25519:P-256") != 1 ||
      SSL_CTX_set_cipher_list(c, TLS12Ciphers(HasAESNI()).c_str()) != 1) {
    return opensslError("configure context");
  }
  // Makes the server's order, and with it the AES-NI choice, win over the client's.
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The ClientHello callback picks the certificate, the ALPN callback the protocol, and the status
  // callback the OCSP staple.
  SSL_CTX_set_client_hello_cb(c, &Manager::onClientHello, this);
  SSL_CTX_set_alpn_select_cb(c, &Manager::onALPN, this);
  SSL_CTX_set_tlsext_status_cb(c, &Manager::onStatus);
  SSL_CTX_set_tlsext_status_arg(c, this);
  return Error();
}

// Runs before OpenSSL picks a certificate. Returning an error with unrecognized_name aborts the
// handshake when no certificate fits.
int Manager::onClientHello(SSL* ssl, int* alert, void* arg) {
  auto* self = static_cast<Manager*>(arg);
  std::string name = helloServerName(ssl);
  auto protos = helloProtocols(ssl);
  // A TLS-ALPN-01 validator offers acme-tls/1 alone and must get the challenge certificate.
  if (protos.size() == 1 && protos[0] == kAcmeTLS) {
    std::shared_ptr<const TLSCertificate> ch;
    {
      std::shared_lock lock(self->cacheMu_);
      auto it = self->alpnCerts_.find(name);
      if (it != self->alpnCerts_.end()) {
        ch = it->second;
      }
    }
    // A validator asking for a name with no pending challenge certificate is refused rather than
    // served the regular one.
    if (!ch || !useCert(ssl, *ch)) {
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  // Any other client, including one that offers acme-tls/1 among other protocols, gets the regular
  // certificate for the name.
  auto cert = self->select(name);
  if (!cert || !useCert(ssl, cert->tls)) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Picks the first of our protocols that the client also offers, in our order. With no list
// configured or no overlap, NOACK lets the handshake go on without ALPN.
int Manager::onALPN(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
                    unsigned int inLen, void* arg) {
  auto* self = static_cast<Manager*>(arg);
  const auto* ours = reinterpret_cast<const unsigned char*>(self->alpnWire_.data());
  unsigned char* chosen = nullptr;
  if (self->alpnWire_.empty() ||
      SSL_select_next_proto(&chosen, outLen, ours, unsigned(self->alpnWire_.size()), in, inLen) !=
          OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::shared_ptr<const CachedCert> Manager::select(const std::string& serverName) const {
  // An empty name, as from a hello without SNI, falls back to the configured default, lowered.
  std::string name = serverName.empty() ? lower(options_.defaultServerName) : serverName;
  std::shared_lock lock(cacheMu_);
  if (auto it = cache_.find(name); it != cache_.end()) {
    return it->second;
  }
  if (auto dot = name.find('.'); dot != std::string::npos) {
    // Built by appending: GCC 12 sees a false overlap in "*" + substr() at -O3.
    std::string wildcard(1, '*');
    wildcard.append(name, dot);
    if (auto it = cache_.find(wildcard); it != cache_.end()) {
      return it->second;
    }
  }
  return nullptr;
}

// Fetches the OCSP response without holding the lock, since the fetch goes over the network. It
// then stores the response only if cert is still the one cached, so a staple for a replaced
// certificate is dropped.
void Manager::refreshStaple(const CachedCert& cert) {
  // The issuer is chain[1] when present; a chain holding only the leaf passes nullptr.
  X509* issuer = cert.tls.chain.size() > 1 ? cert.tls.chain[1].get() : nullptr;
  auto staple =
      FetchOCSPStaple(HttpClient(options_.client.http), cert.tls.chain.front().get(), issuer);
  std::shared_ptr<const std::string> keep;
  // An empty successful reply clears the staple without a warning; a failed fetch clears it and
  // logs.
  if (staple.ok() && !staple->empty()) {
    keep = std::make_shared<const std::string>(std::move(*staple));
  } else if (!staple.ok()) {
    options_.logger.warn("no OCSP staple",
                         {Field::string("name", cert.name), Field::error(staple.error())});
  }
  std::unique_lock lock(cacheMu_);
  // Only for the certificate still cached under that name.
  auto it = cache_.find(lower(cert.name));
  // Compares by address, so a certificate renewed in the meantime keeps its own staple state.
  if (it == cache_.end() || it->second.get() != &cert) {
    return;
  }
  if (keep) {
    staples_[lower(cert.name)] = std::move(keep);
  } else {
    staples_.erase(lower(cert.name));
  }
}

// Copies the cached pointers under a shared lock, then refreshes each one unlocked. Each
// shared_ptr keeps its certificate alive even if renewal replaces it meanwhile.
void Manager::refreshStaples() {
  std::vector<std::shared_ptr<const CachedCert>> all;
  {
    std::shared_lock lock(cacheMu_);
    for (const auto& [name, cert] : cache_) {
      all.push_back(cert);
    }
  }
  for (const auto& cert : all) {
    refreshStaple(*cert);
  }
}

// Returns the staple stored under the lower-cased name, or nullptr when none is held.
std::shared_ptr<const std::string> Manager::Staple(const std::string& name) const {
  std::shared_lock lock(cacheMu_);
  auto it = staples_.find(lower(name));
  return it == staples_.end() ? nullptr : it->second;
}

// Finds the name by comparing the handshake's certificate with each cached leaf by pointer, so a
// challenge certificate or an uncached one gets no staple.
int Manager::onStatus(SSL* ssl, void* arg) {
  auto* self = static_cast<Manager*>(arg);
  X509* leaf = SSL_get_certificate(ssl);
  std::shared_ptr<const std::string> staple;
  {
    std::shared_lock lock(self->cacheMu_);
    for (const auto& [name, cert] : self->cache_) {
      if (cert->tls.chain.front().get() == leaf) {
        auto it = self->staples_.find(name);
        if (it != self->staples_.end()) {
          staple = it->second;
        }
        break;
      }
    }
  }
  // NOACK sends no status response, and the handshake still goes on.
  if (!staple) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  // OpenSSL takes the buffer and frees it with OPENSSL_free.
  auto* buf = static_cast<unsigned char*>(OPENSSL_malloc(staple->size()));
  if (buf == nullptr) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  memcpy(buf, staple->data(), staple->size());
  if (SSL_set_tlsext_status_ocsp_resp(ssl, buf, long(staple->size())) != 1) {
    OPENSSL_free(buf);
    return SSL_TLSEXT_ERR_NOACK;
  }
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace kelvo::certs::acme
