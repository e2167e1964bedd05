#include "certs/acme/manager.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/tls1.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "certs/acme/jws.h"
#include "certs/acme/ocsp.h"
#include "certs/acme/openssl_extra.h"

namespace kelvo::certs::acme {

namespace {

using json = nlohmann::json;
using SysClock = std::chrono::system_clock;

constexpr char kAcmeTLS[] = "acme-tls/1";

SysClock::time_point asnTime(const ASN1_TIME* t) {
  tm parts{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) {
    return {};
  }
  return SysClock::from_time_t(timegm(&parts));
}

Result<std::vector<X509Ptr>> parseChain(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  std::vector<X509Ptr> chain;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    chain.emplace_back(c);
  }
  ERR_clear_error();  // the loop ends on "no start line"
  if (chain.empty()) {
    return Error::make("no certificate in chain");
  }
  return chain;
}

Result<EvpPkeyPtr> parseKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    return opensslError("parse key");
  }
  return key;
}

Result<std::string> keyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return opensslError("encode key");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

Result<std::string> makeCSR(const std::string& name, EVP_PKEY* key) {
  X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) {
    return opensslError("csr");
  }
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                 0) != 1) {
    return opensslError("csr subject");
  }
  X509ExtensionPtr san(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + name).c_str()));
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  bool ok = san && exts != nullptr && sk_X509_EXTENSION_push(exts, san.get()) > 0 &&
            X509_REQ_add_extensions(req.get(), exts) == 1;
  sk_X509_EXTENSION_free(exts);  // borrowed entries: san frees its own
  if (!ok || X509_REQ_set_pubkey(req.get(), key) != 1 ||
      X509_REQ_sign(req.get(), key, EVP_sha256()) == 0) {
    return opensslError("csr sign");
  }
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  OpensslBufPtr<unsigned char> owned(der);
  if (len <= 0) {
    return opensslError("csr encode");
  }
  return std::string(reinterpret_cast<char*>(der), size_t(len));
}

// The certificate for `name` from its chain and key, once CheckCertificate
// accepts them at `now`.
Result<std::shared_ptr<const CachedCert>> makeCached(const std::string& name,
                                                     const std::string& chainPEM,
                                                     const std::string& keyText,
                                                     SysClock::time_point now) {
  auto chain = parseChain(chainPEM);
  if (!chain.ok()) {
    return chain.error();
  }
  auto key = parseKey(keyText);
  if (!key.ok()) {
    return key.error();
  }
  if (Error err = CheckCertificate(chain->front().get(), key->get(), name, now); !err.ok()) {
    return err;
  }
  auto c = std::make_shared<CachedCert>();
  c->name = name;
  c->notBefore = asnTime(X509_get0_notBefore(chain->front().get()));
  c->notAfter = asnTime(X509_get0_notAfter(chain->front().get()));
  c->tls.chain = std::move(*chain);
  c->tls.key = std::move(*key);
  return std::shared_ptr<const CachedCert>(std::move(c));
}

// Wipes a copy of key material when it goes out of scope: what our code
// read or encoded must not linger in freed memory.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() { OPENSSL_cleanse(s_.data(), s_.size()); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::tolower);
  return s;
}

// The server name and offered protocols, read from the raw ClientHello since
// certificate selection must happen before OpenSSL settles on either.
std::string helloServerName(SSL* ssl) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) != 1 || len < 5) {
    return "";
  }
  size_t listLen = (size_t(p[0]) << 8) | p[1];
  if (listLen + 2 != len || p[2] != TLSEXT_NAMETYPE_host_name) {
    return "";
  }
  size_t nameLen = (size_t(p[3]) << 8) | p[4];
  if (nameLen + 5 > len) {
    return "";
  }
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

std::string directoryKey(const std::string& url) {
  std::string_view u = url;
  if (auto p = u.find("://"); p != std::string_view::npos) {
    u.remove_prefix(p + 3);
  }
  return SafeKey(u);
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
  unsigned long long word0 = std::strtoull(std::string(s.substr(eq + 3)).c_str(), nullptr, 16);
  return (word0 >> 57) & 1;
}

std::string TLS12Ciphers(bool aesni) {
  const std::string aes =
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
  const std::string chacha = "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
  return aesni ? aes + ":" + chacha : chacha + ":" + aes;
}

Manager::Manager(std::string certDir, ManagerOptions options)
    : options_(std::move(options)),
      storage_(std::move(certDir)),
      dirKey_(directoryKey(options_.client.directoryURL)),
      http01_(options_.http01 ? options_.http01 : std::make_shared<HTTP01Responder>()) {
  // Ours to cancel when the manager goes, so that a renewal waiting on the
  // ACME server does not hold the destructor for a poll limit.
  options_.client.context = options_.client.context.child();
}

Result<std::unique_ptr<Manager>> Manager::Create(std::string certDir, ManagerOptions options) {
  std::unique_ptr<Manager> m(new Manager(std::move(certDir), std::move(options)));
  if (auto err = m->buildContext(); !err.ok()) {
    return err.wrap("tls context");
  }
  Manager* self = m.get();
  m->maintenance_ = std::jthread([self](std::stop_token stop) { self->maintain(stop); });
  return m;
}

Manager::~Manager() {
  options_.client.context.cancel();
  maintenance_.request_stop();
  if (maintenance_.joinable()) {
    maintenance_.join();
  }
}

Error Manager::buildContext() {
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!ctx_) {
    return opensslError("new context");
  }
  SSL_CTX* c = ctx_.get();
  for (const auto& p : options_.alpn) {
    // A longer name would wrap its one-byte length and corrupt the list.
    if (p.empty() || p.size() > 255) {
      return Error::make("application protocol " + std::to_string(p.size()) +
                         " bytes long: must be 1 to 255");
    }
    alpnWire_ += char(p.size());
    alpnWire_ += p;
  }
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(c, "X25519:P-256") != 1 ||
      SSL_CTX_set_cipher_list(c, TLS12Ciphers(HasAESNI()).c_str()) != 1) {
    return opensslError("configure context");
  }
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_client_hello_cb(c, &Manager::onClientHello, this);
  SSL_CTX_set_alpn_select_cb(c, &Manager::onALPN, this);
  SSL_CTX_set_tlsext_status_cb(c, &Manager::onStatus);
  SSL_CTX_set_tlsext_status_arg(c, this);
  return Error();
}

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
    if (!ch || !useCert(ssl, *ch)) {
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  auto cert = self->select(name);
  if (!cert || !useCert(ssl, cert->tls)) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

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

std::shared_ptr<const CachedCert> Manager::Cached(const std::string& name) const {
  std::shared_lock lock(cacheMu_);
  auto it = cache_.find(lower(name));
  return it == cache_.end() ? nullptr : it->second;
}

void Manager::put(std::shared_ptr<const CachedCert> cert) {
  {
    std::unique_lock lock(cacheMu_);
    cache_[lower(cert->name)] = cert;
  }
  refreshStaple(*cert);
}

void Manager::refreshStaple(const CachedCert& cert) {
  X509* issuer = cert.tls.chain.size() > 1 ? cert.tls.chain[1].get() : nullptr;
  auto staple =
      FetchOCSPStaple(HttpClient(options_.client.http), cert.tls.chain.front().get(), issuer);
  std::shared_ptr<const std::string> keep;
  if (staple.ok() && !staple->empty()) {
    keep = std::make_shared<const std::string>(std::move(*staple));
  } else if (!staple.ok()) {
    options_.logger.warn("no OCSP staple",
                         {Field::string("name", cert.name), Field::error(staple.error())});
  }
  std::unique_lock lock(cacheMu_);
  // Only for the certificate still cached under that name.
  auto it = cache_.find(lower(cert.name));
  if (it == cache_.end() || it->second.get() != &cert) {
    return;
  }
  if (keep) {
    staples_[lower(cert.name)] = std::move(keep);
  } else {
    staples_.erase(lower(cert.name));
  }
}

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

std::shared_ptr<const std::string> Manager::Staple(const std::string& name) const {
  std::shared_lock lock(cacheMu_);
  auto it = staples_.find(lower(name));
  return it == staples_.end() ? nullptr : it->second;
}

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

std::string Manager::certFolder(const std::string& name) const {
  return "certificates/" + dirKey_ + "/" + SafeKey(name);
}

std::string Manager::certKey(const std::string& name, const std::string& ext) const {
  return certFolder(name) + "/" + SafeKey(name) + ext;
}

std::string Manager::CertKeyForTest(const std::string& name, const std::string& ext) const {
  auto versions = storage_.Versions(certFolder(name));
  return versions.empty() ? certKey(name, ext) : versions.front() + "/" + SafeKey(name) + ext;
}

std::string Manager::accountKeyPath(const std::string& file) const {
  return "acme/" + dirKey_ + "/" + file;
}

Error Manager::ManageSync(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::lock_guard lock(obtainMu_);
    auto stored = load(name);
    auto now = options_.now();
    if (stored.ok() && now < (*stored)->renewAt()) {
      put(*stored);
      continue;
    }
    auto got = obtain(name);
    if (!got.ok()) {
      // A stored certificate that is due but still valid keeps serving; the
      // maintenance thread tries again.
      if (stored.ok() && now < (*stored)->notAfter) {
        options_.logger.warn("renewal failed, serving the stored certificate",
                             {Field::string("name", name), Field::error(got.error())});
        put(*stored);
        continue;
      }
      return got.error().wrap(name);
    }
    put(*got);
  }
  return Error();
}

Result<std::shared_ptr<const CachedCert>> Manager::load(const std::string& name) {
  // Newest version first; then the one before it, should the newest be
  // unusable; then the two files side by side as releases before versions
  // stored them.
  std::vector<std::string> bases;
  for (const auto& v : storage_.Versions(certFolder(name))) {
    bases.push_back(v + "/" + SafeKey(name));
  }
  bases.push_back(certKey(name, ""));
  Error first;
  for (const auto& base : bases) {
    auto cached = loadPair(name, base);
    if (cached.ok()) {
      return cached;
    }
    if (!cached.error().is(errNotStored())) {
      options_.logger.warn(
          "ignoring unusable stored certificate",
          {Field::string("name", name), Field::string("file", base), Field::error(cached.error())});
    }
    if (first.ok()) {
      first = cached.error();
    }
  }
  return first;
}

Result<std::shared_ptr<const CachedCert>> Manager::loadPair(const std::string& name,
                                                            const std::string& base) {
  auto chain = storage_.Load(base + ".crt");
  if (!chain.ok()) {
    return chain.error();
  }
  auto key = storage_.Load(base + ".key");
  if (!key.ok()) {
    return key.error();
  }
  WipeOnExit wipe(*key);
  return makeCached(name, *chain, *key, options_.now());
}

Error Manager::loadAccountKey(EvpPkeyPtr& key) {
  auto keyText = storage_.Load(accountKeyPath("account.key"));
  if (keyText.ok()) {
    WipeOnExit wipe(*keyText);
    auto parsed = parseKey(*keyText);
    if (!parsed.ok()) {
      return parsed.error().wrap("account key");
    }
    key = std::move(*parsed);
  } else if (keyText.error().is(errNotStored())) {
    auto fresh = NewP256Key();
    if (!fresh.ok()) {
      return fresh.error().wrap("account key");
    }
    auto text = keyPEM(fresh->get());
    if (!text.ok()) {
      return text.error().wrap("account key");
    }
    WipeOnExit wipe(*text);
    if (auto err = storage_.Store(accountKeyPath("account.key"), *text, 0600); !err.ok()) {
      return err;
    }
    key = std::move(*fresh);
  } else {
    return keyText.error();
  }
  return Error();
}

Error Manager::registerAccount(Client& client) {
  auto meta = storage_.Load(accountKeyPath("account.json"));
  if (meta.ok()) {
    json j = json::parse(*meta, nullptr, false);
    if (j.is_object() && j.contains("url") && j["url"].is_string() &&
        j.value("email", std::string()) == options_.email) {
      client.SetAccountURL(j["url"].get<std::string>());
      return Error();
    }
  }
  if (auto err = client.Register(options_.email); !err.ok()) {
    return err;
  }
  json j = {{"url", client.AccountURL()}, {"email", options_.email}};
  return storage_.Store(accountKeyPath("account.json"), j.dump(2), 0600);
}

Error Manager::solve(Client& client, EVP_PKEY* accountKey, const Authorization& authz,
                     const std::string& type) {
  auto ch = std::find_if(authz.challenges.begin(), authz.challenges.end(),
                         [&](const Challenge& c) { return c.type == type; });
  if (ch == authz.challenges.end()) {
    return Error::make("no " + type + " challenge offered");
  }
  auto keyAuth = KeyAuthorization(ch->token, accountKey);
  if (!keyAuth.ok()) {
    return keyAuth.error();
  }
  options_.logger.info("solving challenge", {Field::string("identifier", authz.identifier),
                                             Field::string("type", type)});
  if (type == "dns-01") {
    if (auto err = options_.dns01->Present(authz.identifier, ch->token, *keyAuth); !err.ok()) {
      return err.wrap("presenting dns-01 record");
    }
    Error err = client.Accept(*ch);
    if (err.ok()) {
      err = client.WaitAuthorization(authz.url).error();
    }
    if (auto clean = options_.dns01->CleanUp(authz.identifier, ch->token, *keyAuth); !clean.ok()) {
      options_.logger.warn("dns-01 clean-up failed",
                           {Field::string("identifier", authz.identifier), Field::error(clean)});
    }
    return err;
  }
  if (type == "http-01") {
    http01_->Set(ch->token, *keyAuth);
    // Without a listen address the caller serves http01_ on port 80 itself.
    std::unique_ptr<ChallengeServer> server;
    Error err;
    if (!options_.httpListen.empty()) {
      auto listening = ListenHTTP01(options_.httpListen, *http01_);
      if (listening.ok()) {
        server = std::move(*listening);
      } else {
        err = listening.error().wrap("http-01 responder");
      }
    }
    if (err.ok()) {
      err = client.Accept(*ch);
    }
    if (err.ok()) {
      err = client.WaitAuthorization(authz.url).error();
    }
    server.reset();
    http01_->Remove(ch->token);
    return err;
  }
  // tls-alpn-01
  auto cert = TLSALPN01Certificate(authz.identifier, *keyAuth);
  if (!cert.ok()) {
    return cert.error();
  }
  std::string name = lower(authz.identifier);
  {
    std::unique_lock lock(cacheMu_);
    alpnCerts_[name] = std::make_shared<const TLSCertificate>(std::move(*cert));
  }
  // When a server of ours already holds the port, it serves this context and
  // answers the validator itself; without a listen address that is the plan.
  std::unique_ptr<ChallengeServer> server;
  if (!options_.tlsListen.empty()) {
    auto listening = ListenTLSALPN01(options_.tlsListen, ctx_.get());
    if (listening.ok()) {
      server = std::move(*listening);
    } else {
      options_.logger.info("tls-alpn-01 responder not started, relying on the running server",
                           {Field::error(listening.error())});
    }
  }
  Error err = client.Accept(*ch);
  if (err.ok()) {
    err = client.WaitAuthorization(authz.url).error();
  }
  {
    std::unique_lock lock(cacheMu_);
    alpnCerts_.erase(name);
  }
  return err;
}

Result<std::shared_ptr<const CachedCert>> Manager::orderOnce(Client& client, EVP_PKEY* accountKey,
                                                             const std::string& name,
                                                             std::vector<std::string>& types) {
  auto order = client.NewOrder(name);
  if (!order.ok()) {
    return order.error();
  }
  for (const auto& url : order->authorizations) {
    auto authz = client.GetAuthorization(url);
    if (!authz.ok()) {
      return authz.error();
    }
    if (authz->status == "valid") {
      continue;
    }
    auto offered = [&](const std::string& t) {
      return std::any_of(authz->challenges.begin(), authz->challenges.end(),
                         [&](const Challenge& c) { return c.type == t; });
    };
    auto type = std::find_if(types.begin(), types.end(), offered);
    if (type == types.end()) {
      std::string list;
      for (const auto& c : authz->challenges) {
        list += (list.empty() ? "" : ", ") + c.type;
      }
      std::string enabled;
      for (const auto& t : types) {
        enabled += (enabled.empty() ? "" : ", ") + t;
      }
      types.clear();  // no other order would do better
      return Error::make("no enabled challenge type (" + enabled + ") among those offered for " +
                         (authz->wildcard ? "*." : "") + authz->identifier + " (" + list + ")");
    }
    std::string chosen = *type;
    if (auto err = solve(client, accountKey, *authz, chosen); !err.ok()) {
      types.erase(type);  // the next order tries the next type
      return err.wrap(chosen);
    }
  }
  auto ready = client.WaitOrderReady(order->url);
  if (!ready.ok()) {
    return ready.error();
  }
  auto certKeyPtr = NewP256Key();
  if (!certKeyPtr.ok()) {
    return certKeyPtr.error();
  }
  auto csr = makeCSR(name, certKeyPtr->get());
  if (!csr.ok()) {
    return csr.error();
  }
  auto done = client.Finalize(*ready, *csr);
  if (!done.ok()) {
    return done.error();
  }
  auto chainPEM = client.DownloadCertificate(done->certificate);
  if (!chainPEM.ok()) {
    return chainPEM.error();
  }
  auto keyText = keyPEM(certKeyPtr->get());
  if (!keyText.ok()) {
    return keyText.error();
  }
  WipeOnExit wipe(*keyText);
  // Checked before it is stored or served.
  auto cached = makeCached(name, *chainPEM, *keyText, options_.now());
  if (!cached.ok()) {
    return cached.error().wrap("issued certificate");
  }
  json meta = {{"name", name},
               {"directory", options_.client.directoryURL},
               {"order", order->url},
               {"certificate", done->certificate}};
  const std::string safe = SafeKey(name);
  const std::string metaText = meta.dump(2);
  // One version: a reader finds this key with this chain, or the previous
  // pair whole, never a mix.
  if (auto err = storage_.StoreVersion(certFolder(name), {{safe + ".key", *keyText, 0600},
                                                          {safe + ".crt", *chainPEM, 0644},
                                                          {safe + ".json", metaText, 0644}});
      !err.ok()) {
    return err;
  }
  return cached;
}

Result<std::shared_ptr<const CachedCert>> Manager::obtain(const std::string& name) {
  EvpPkeyPtr accountKey;
  if (auto err = loadAccountKey(accountKey); !err.ok()) {
    return err;
  }
  Client client(options_.client, accountKey.get());
  if (auto err = registerAccount(client); !err.ok()) {
    return err;
  }
  std::vector<std::string> types;
  if (options_.dns01) {
    types = {"dns-01"};
  } else {
    if (!options_.disableHTTP01) {
      types.push_back("http-01");
    }
    if (!options_.disableTLSALPN01) {
      types.push_back("tls-alpn-01");
    }
  }
  if (types.empty()) {
    return Error::make("every challenge type is disabled");
  }
  options_.logger.info("obtaining certificate", {Field::string("name", name)});
  for (;;) {
    size_t before = types.size();
    auto got = orderOnce(client, accountKey.get(), name, types);
    if (got.ok()) {
      options_.logger.info("certificate obtained", {Field::string("name", name)});
      return got;
    }
    // Only a failed challenge is worth another order, with the next type.
    if (types.empty() || types.size() == before) {
      return got.error();
    }
    options_.logger.warn("challenge failed, trying the next type",
                         {Field::string("name", name), Field::error(got.error())});
  }
}

Error Manager::renewDue() {
  std::vector<std::shared_ptr<const CachedCert>> due;
  auto now = options_.now();
  {
    std::shared_lock lock(cacheMu_);
    for (const auto& [name, cert] : cache_) {
      if (now >= cert->renewAt()) {
        due.push_back(cert);
      }
    }
  }
  Error first;
  for (const auto& cert : due) {
    std::lock_guard lock(obtainMu_);
    options_.logger.info("renewing certificate", {Field::string("name", cert->name)});
    auto got = obtain(cert->name);
    if (!got.ok()) {
      Error err = got.error().wrap(cert->name);
      options_.logger.error("renewal failed",
                            {Field::string("name", cert->name), Field::error(err)});
      if (first.ok()) {
        first = err;
      }
      continue;
    }
    put(*got);
  }
  return first;
}

Error Manager::RenewDueForTest() { return renewDue(); }

void Manager::maintain(std::stop_token stop) {
  auto lastStaples = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lock(waitMu_);
      if (waitCv_.wait_for(lock, stop, options_.renewCheckInterval, [] { return false; }) ||
          stop.stop_requested()) {
        return;
      }
    }
    // Errors are logged inside; the next pass retries.
    (void)renewDue();
    if (std::chrono::steady_clock::now() - lastStaples >= options_.ocspCheckInterval) {
      refreshStaples();
      lastStaples = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace kelvo::certs::acme
