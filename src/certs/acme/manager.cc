// The certificate manager: its certificates in storage and in memory, and
// the maintenance loop that renews them. Certificate selection and stapling
// are in manager_tls.cc, obtaining by ACME in manager_order.cc.
#include "certs/acme/manager.h"

#include <openssl/pem.h>

#include <algorithm>

#include "certs/acme/manager_internal.h"
#include "certs/acme/openssl_extra.h"

namespace kelvo::certs::acme {

namespace detail {
namespace {

using SysClock = std::chrono::system_clock;

// Converts a certificate time to the wall clock through broken-down UTC fields and timegm. A null
// or unparsable time gives the default time_point, which is the clock's epoch.
SysClock::time_point asnTime(const ASN1_TIME* t) {
  tm parts{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) {
    return {};
  }
  return SysClock::from_time_t(timegm(&parts));
}

// Reads every PEM certificate in the text in order, so the leaf must come first: makeCached takes
// front() for its check and its dates. Text with no certificate in it is an error.
Result<std::vector<X509Ptr>> parseChain(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  std::vector<X509Ptr> chain;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    chain.emplace_back(c);
  }
  // Clearing keeps that expected failure from staying on this thread's OpenSSL error queue.
  ERR_clear_error();  // the loop ends on "no start line"
  if (chain.empty()) {
    return Error::make("no certificate in chain");
  }
  return chain;
}

}  // namespace

Result<EvpPkeyPtr> parseKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    return opensslError("parse key");
  }
  return key;
}

// Parses the chain and the key, then has CheckCertificate judge the leaf against the key, the name
// and `now`. Only an accepted pair becomes an entry, with its validity taken from the leaf. The
// entry is const and shared, so a handshake still holding an old entry keeps it whole when the
// cache replaces it.
Result<std::shared_ptr<const CachedCert>> makeCached(const std::string& name,
                                                     const std::string& chainPEM,
                                                     const std::string& keyText,
                                                     std::chrono::system_clock::time_point now) {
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

// Lowercases byte by byte with ::tolower. The cache and the TLS-ALPN certificate map are keyed by
// this form, so lookups ignore case.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::tolower);
  return s;
}

}  // namespace detail

namespace {

// Drops everything up to and including "://", so the key depends only on host and path. This keeps
// one directory's account and certificates apart from another's.
std::string directoryKey(const std::string& url) {
  std::string_view u = url;
  if (auto p = u.find("://"); p != std::string_view::npos) {
    u.remove_prefix(p + 3);
  }
  return SafeKey(u);
}

}  // namespace

using detail::lower;
using detail::makeCached;
using detail::WipeOnExit;

// dirKey_ and http01_ read options_ after it has been moved into. That works only because options_
// is declared before them, and members are initialised in declaration order.
Manager::Manager(std::string certDir, ManagerOptions options)
    : options_(std::move(options)),
      storage_(std::move(certDir)),
      dirKey_(directoryKey(options_.client.directoryURL)),
      http01_(options_.http01 ? options_.http01 : std::make_shared<HTTP01Responder>()) {
  // Ours to cancel when the manager goes, so that a renewal waiting on the
  // ACME server does not hold the destructor for a poll limit.
  options_.client.context = options_.client.context.child();
}

// The manager is on the heap before the thread starts, so the raw pointer the thread captures
// stays valid when the unique_ptr moves to the caller. No thread starts when the context fails to
// build.
Result<std::unique_ptr<Manager>> Manager::Create(std::string certDir, ManagerOptions options) {
  std::unique_ptr<Manager> m(new Manager(std::move(certDir), std::move(options)));
  if (auto err = m->buildContext(); !err.ok()) {
    return err.wrap("tls context");
  }
  Manager* self = m.get();
  m->maintenance_ = std::jthread([self](std::stop_token stop) { self->maintain(stop); });
  return m;
}

// Cancelling the client context first makes an ACME request in progress return. request_stop then
// wakes the maintenance wait, so the join does not wait for either.
Manager::~Manager() {
  options_.client.context.cancel();
  maintenance_.request_stop();
  if (maintenance_.joinable()) {
    maintenance_.join();
  }
}

// The returned pointer keeps the entry alive even if put replaces it afterwards.
std::shared_ptr<const CachedCert> Manager::Cached(const std::string& name) const {
  std::shared_lock lock(cacheMu_);
  auto it = cache_.find(lower(name));
  return it == cache_.end() ? nullptr : it->second;
}

// Replaces the entry under the exclusive lock, then fetches its staple once the lock is released,
// so handshakes reading the cache never wait on that fetch.
void Manager::put(std::shared_ptr<const CachedCert> cert) {
  {
    std::unique_lock lock(cacheMu_);
    cache_[lower(cert->name)] = cert;
  }
  refreshStaple(*cert);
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
    // The lock is held per name, so a maintenance renewal can run between two names but never
    // alongside one.
    std::lock_guard lock(obtainMu_);
    auto stored = load(name);
    auto now = options_.now();
    // Example for a 90-day certificate issued on day 0: renewAt is day 60. On day 30 the stored
    // one is served. On day 70 a new one is obtained, and if that fails the stored one still
    // serves until day 90.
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
      // Names after the failing one are not attempted; those already handled stay cached.
      return got.error().wrap(name);
    }
    put(*got);
  }
  return Error();
}

// Any error other than errNotStored is logged, and the next base is tried. When every base fails,
// the newest one's error is returned. With nothing stored at all, that is errNotStored from the
// unversioned pair, which ManageSync answers by obtaining.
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

// The certificate is read before the key. The key text is wiped when this returns, after
// makeCached has parsed it.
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

// Collects due entries under the shared lock and obtains them outside it, so handshakes keep
// reading the cache during network work. A failure is logged and the remaining renewals still run;
// the first error is returned.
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

// The predicate never holds, so the wait ends after renewCheckInterval or as soon as stop is
// requested. The stop_requested check tells the two apart.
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
    // Staples ride on the renewal passes, so their period rounds up to whole passes. With 10
    // minutes and 1 hour, the first refresh comes at the sixth pass, once 60 minutes have passed
    // since the thread started.
    if (std::chrono::steady_clock::now() - lastStaples >= options_.ocspCheckInterval) {
      refreshStaples();
      lastStaples = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace kelvo::certs::acme
