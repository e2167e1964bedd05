// The certificate manager's ACME side: the account, and obtaining a
// certificate through an order and its challenges.
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "certs/acme/jws.h"
#include "certs/acme/manager.h"
#include "certs/acme/manager_internal.h"
#include "certs/acme/openssl_extra.h"

namespace kelvo::certs::acme {

namespace {

using json = nlohmann::json;

// Encodes the key as unencrypted PEM in a memory BIO and copies it out; callers wipe the returned
// text.
Result<std::string> keyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return opensslError("encode key");
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, which is freed with bio, so it is copied into the
  // string before returning.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

// Builds a request for the one name, both as the subject CN and as a DNS subjectAltName. It
// carries the key's public half and is signed with that key over SHA-256. Returns the DER bytes
// for Finalize.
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
  // i2d allocates der; owned frees it on every return, including a failed encode.
  int len = i2d_X509_REQ(req.get(), &der);
  OpensslBufPtr<unsigned char> owned(der);
  if (len <= 0) {
    return opensslError("csr encode");
  }
  return std::string(reinterpret_cast<char*>(der), size_t(len));
}

}  // namespace

using detail::lower;
using detail::makeCached;
using detail::parseKey;
using detail::WipeOnExit;

// A stored key is parsed and its text wiped; an unparsable one is an error and is not replaced.
// With none stored, a P-256 key is made and stored at 0600 before it is used, so a failed store
// leaves no unsaved account key in use. Other storage errors are returned unwrapped.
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

// The stored account URL is reused only when account.json is an object with a string url and its
// email equals options_.email. Otherwise, including after an email change, the account is
// registered again and the file rewritten.
Error Manager::registerAccount(Client& client) {
  auto meta = storage_.Load(accountKeyPath("account.json"));
  if (meta.ok()) {
    // With exceptions off, bad text yields a discarded value. That fails is_object and falls
    // through to registering.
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

// Solves one authorization with the first challenge of `type`. The key authorization comes from
// its token and the account key, is made available the way the type needs, and then the challenge
// is accepted and the authorization awaited. What was set up is taken down on every path, and the
// Accept or wait error is the result.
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
  // options_.dns01 is set here, because obtain lists dns-01 only when it is.
  if (type == "dns-01") {
    if (auto err = options_.dns01->Present(authz.identifier, ch->token, *keyAuth); !err.ok()) {
      return err.wrap("presenting dns-01 record");
    }
    Error err = client.Accept(*ch);
    if (err.ok()) {
      err = client.WaitAuthorization(authz.url).error();
    }
    // Clean-up runs whether or not validation succeeded. Its own failure is only logged, so it
    // cannot replace the validation result.
    if (auto clean = options_.dns01->CleanUp(authz.identifier, ch->token, *keyAuth); !clean.ok()) {
      options_.logger.warn("dns-01 clean-up failed",
                           {Field::string("identifier", authz.identifier), Field::error(clean)});
    }
    return err;
  }
  if (type == "http-01") {
    // The answer is in place before listening and Accept, so the validator can fetch it as soon as
    // it is told to.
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
    // The listener is closed and then the answer removed, on success and failure alike.
    server.reset();
    http01_->Remove(ch->token);
    return err;
  }
  // tls-alpn-01
  auto cert = TLSALPN01Certificate(authz.identifier, *keyAuth);
  if (!cert.ok()) {
    return cert.error();
  }
  // The certificate is keyed by the lowercased identifier under the exclusive lock, so handshakes
  // on the manager's context can find it while validation runs. It is erased afterwards whatever
  // the outcome.
  std::string name = lower(authz.identifier);
  {
    std::unique_lock lock(cacheMu_);
    alpnCerts_[name] = std::make_shared<const TLSCertificate>(std::move(*cert));
  }
  // When a server of ours already holds the port, it serves this context and
  // answers the validator itself; without a listen address that is the plan.
  std::unique_ptr<ChallengeServer> server;
  // A failed listen is only logged. Validation goes ahead in case a running server already serves
  // this context on the port.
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

// Makes one order for `name`. Each authorization not yet valid is solved with the first enabled
// type the server offers for it. The order is then finalized with a CSR on a new key, and the
// chain is downloaded, checked and stored. `types` reports back to obtain: it is cleared when no
// enabled type fits, and the failing type is erased when a challenge fails.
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
    // Example: with types {http-01, tls-alpn-01}, an authorization offering dns-01 and tls-alpn-01
    // gets tls-alpn-01; one offering only dns-01 fits none.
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
    // Copied because erasing the element below invalidates the type iterator and its string before
    // wrap uses the name.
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
  // A fresh key for each order, separate from the account key; its PEM is stored with the chain.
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

// Each call loads the account key, makes a client and settles the registration before ordering.
// The type list is dns-01 alone when a DNS solver is set; otherwise it is http-01 then
// tls-alpn-01, minus the disabled ones.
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
  // A new order follows only when orderOnce erased a failed type, so there is at most one order
  // per type. Example: with both types enabled, http-01 fails and the size goes from 2 to 1, so a
  // second order tries tls-alpn-01. If that fails too, the size reaches 0 and its error is
  // returned.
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

}  // namespace kelvo::certs::acme
