// The certificate manager: keeps a certificate for each managed name, loaded
// from storage or obtained by ACME, renews each inside the last third of its
// lifetime, and hands out the TLS server context that presents them.
//
//   ManagerOptions opts;
//   opts.email = "ops@example.com";
//   opts.defaultServerName = "example.com";
//   auto m = Manager::Create("/var/lib/gateway/certs", opts);
//   if (auto err = (*m)->ManageSync({"example.com", "*.example.com"}); !err.ok()) ...
//   SSL_CTX* ctx = (*m)->TLSContext();   // serve with it
//
// On its own initiative the manager checks every 10 minutes (on a thread it
// owns, from Create until it is destroyed) whether a certificate has entered
// its renewal window and renews it then; a failed renewal is logged and tried
// again at the next check while the old certificate keeps being served. For a
// certificate that names an OCSP responder it fetches a staple when the
// certificate is installed and again every hour, and staples it to handshakes
// that ask; a failed fetch is logged and the handshake goes without. It
// retries a request once when the server refuses the nonce, and tries the next
// enabled challenge type with a fresh order when one type fails.
//
// Each certificate is stored with its key and metadata as one storage version
// (certificates/<directory>/<name>/v<n>/<name>.{crt,key,json}); loading takes
// the newest version usable now, else the one before, else the two files side
// by side where earlier releases kept them. A certificate, issued or stored,
// is used only if it covers exactly its name, is valid now and matches its key.
//
// Thread safety: ManageSync and RenewDueForTest may be called from any thread
// (obtaining is serialised); TLSContext's handshakes may run on any number of
// threads while certificates are replaced. Destroying the manager stops and
// joins its thread; the context must not be used for new handshakes after.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/openssl_ptr.h"
#include "base/tls_certificate.h"
#include "certs/acme/challenge.h"
#include "certs/acme/client.h"
#include "certs/acme/storage.h"

namespace kelvo::certs::acme {

struct ManagerOptions {
  // Directory URL (Let's Encrypt's production directory by default), trust
  // roots and polling limits of the ACME client.
  ClientOptions client;
  // The account's contact; the terms of service are always agreed to.
  std::string email;
  // The certificate presented when a client sends no server name.
  std::string defaultServerName;
  // The DNS-01 solver; when set, HTTP-01 and TLS-ALPN-01 are not used.
  std::shared_ptr<ChallengeProvider> dns01;
  bool disableHTTP01 = false;
  bool disableTLSALPN01 = false;
  // Where HTTP-01 answers are kept while a challenge is pending. Null: the
  // manager's own. A caller that serves port 80 all the time passes the
  // responder it serves from and an empty httpListen.
  std::shared_ptr<HTTP01Responder> http01;
  // Where the HTTP-01 and TLS-ALPN-01 responders listen while a challenge is
  // pending ("host:port", empty host for every address). Empty: the manager
  // listens nowhere; the caller serves `http01` on port 80, and TLSContext()
  // on port 443, which answers TLS-ALPN-01 validators by itself.
  std::string httpListen = ":80";
  std::string tlsListen = ":443";
  // The application protocols the context may select (ALPN), in the server's
  // order of preference. Keep "acme-tls/1" while TLS-ALPN-01 is enabled: a
  // validator must get it selected. Each is 1 to 255 bytes.
  std::vector<std::string> alpn = {"h2", "http/1.1", "acme-tls/1"};
  // How often the maintenance thread looks for certificates due for renewal.
  std::chrono::milliseconds renewCheckInterval{std::chrono::minutes(10)};
  // How often OCSP staples are fetched again (for certificates that name a
  // responder; the maintenance thread looks at each renewal check).
  std::chrono::milliseconds ocspCheckInterval{std::chrono::hours(1)};
  // The wall clock; tests move it into the renewal window.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  Logger logger = Logger::console().named("acme");
};

// One managed certificate as the cache holds it.
struct CachedCert {
  std::string name;
  TLSCertificate tls;
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
  // The start of the renewal window: two thirds into the lifetime.
  std::chrono::system_clock::time_point renewAt() const {
    return notBefore + (notAfter - notBefore) * 2 / 3;
  }
};

class Manager {
 public:
  // Builds the TLS context and starts the maintenance thread. Storage lives
  // under `certDir`. Errors: "tls context: ..." (also for an ALPN entry that
  // is empty or longer than 255 bytes).
  static Result<std::unique_ptr<Manager>> Create(std::string certDir, ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // For each name in order: load it from storage when present and not yet
  // due for renewal, otherwise obtain it; stops at the first failure, whose
  // error reads "<name>: <cause>".
  Error ManageSync(const std::vector<std::string>& names);

  // The server context: certificate chosen by server name (exact, then the
  // wildcard one level up, the default name without one), TLS-ALPN-01
  // answers, ALPN from the options (by default "h2", "http/1.1",
  // "acme-tls/1"), TLS 1.2 at least, curves X25519 then P-256, server cipher
  // order. Borrowed; lives as the manager.
  SSL_CTX* TLSContext() const { return ctx_.get(); }

  // The OCSP response stapled for `name`, or null when there is none.
  std::shared_ptr<const std::string> Staple(const std::string& name) const;

  // The cached certificate for exactly `name`, or null.
  std::shared_ptr<const CachedCert> Cached(const std::string& name) const;

  // One maintenance pass: renews every certificate inside its window. Returns
  // the first renewal error (the thread only logs them).
  Error RenewDueForTest();

  // The storage key of a certificate's file (`ext` ".crt", ".key" or
  // ".json"), relative to the storage root: in its newest stored version, or
  // where releases before versions kept it when no version is stored.
  std::string CertKeyForTest(const std::string& name, const std::string& ext) const;

 private:
  Manager(std::string certDir, ManagerOptions options);
  Error buildContext();

  // The newest stored certificate for `name` that is usable now.
  Result<std::shared_ptr<const CachedCert>> load(const std::string& name);
  // The pair "<base>.crt" and "<base>.key", checked.
  Result<std::shared_ptr<const CachedCert>> loadPair(const std::string& name,
                                                     const std::string& base);
  Result<std::shared_ptr<const CachedCert>> obtain(const std::string& name);
  Error loadAccountKey(EvpPkeyPtr& key);
  Error registerAccount(Client& client);
  Error solve(Client& client, EVP_PKEY* accountKey, const Authorization& authz,
              const std::string& type);
  Result<std::shared_ptr<const CachedCert>> orderOnce(Client& client, EVP_PKEY* accountKey,
                                                      const std::string& name,
                                                      std::vector<std::string>& types);
  void put(std::shared_ptr<const CachedCert> cert);
  // Fetches and keeps (or drops) the OCSP staple of `cert`; failures are logged.
  void refreshStaple(const CachedCert& cert);
  void refreshStaples();
  std::shared_ptr<const CachedCert> select(const std::string& serverName) const;
  Error renewDue();
  void maintain(std::stop_token stop);

  // The folder of a certificate's versions.
  std::string certFolder(const std::string& name) const;
  // A certificate's file as releases before versions stored it.
  std::string certKey(const std::string& name, const std::string& ext) const;
  std::string accountKeyPath(const std::string& file) const;

  static int onClientHello(SSL* ssl, int* alert, void* arg);
  static int onStatus(SSL* ssl, void* arg);
  static int onALPN(SSL* ssl, const unsigned char** out, unsigned char* outLen,
                    const unsigned char* in, unsigned int inLen, void* arg);

  ManagerOptions options_;
  FileStorage storage_;
  std::string dirKey_;
  SslCtxPtr ctx_;
  // The ALPN list in wire form: each protocol preceded by its length.
  std::string alpnWire_;
  // Where HTTP-01 answers go: options_.http01, or one of our own.
  std::shared_ptr<HTTP01Responder> http01_;

  // Held while obtaining or renewing, so two never race on one account.
  std::mutex obtainMu_;

  mutable std::shared_mutex cacheMu_;
  std::map<std::string, std::shared_ptr<const CachedCert>> cache_;  // ABSL_GUARDED_BY(cacheMu_)
  std::map<std::string, std::shared_ptr<const TLSCertificate>>
      alpnCerts_;                                                      // ABSL_GUARDED_BY(cacheMu_)
  std::map<std::string, std::shared_ptr<const std::string>> staples_;  // ABSL_GUARDED_BY(cacheMu_)

  std::mutex waitMu_;
  std::condition_variable_any waitCv_;
  std::jthread maintenance_;
};

// Whether OpenSSL found AES instructions on this processor (OPENSSL_ia32cap
// can mask them).
bool HasAESNI();

// The TLS 1.2 cipher list in our order for a processor with or without AES
// instructions: AES-GCM first with them, ChaCha20-Poly1305 first without.
std::string TLS12Ciphers(bool aesni);

}  // namespace kelvo::certs::acme
