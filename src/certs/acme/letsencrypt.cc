#include "certs/acme/letsencrypt.h"

namespace kelvo::certs {

Result<ServerTLSConfig> ServerTLS(const CA& ca, const LetsEncryptParam& param) {
  return ServerTLSForTest(ca, param, acme::ManagerOptions{});
}

Result<ServerTLSConfig> ServerTLSForTest(const CA& ca, const LetsEncryptParam& param,
                                         acme::ManagerOptions options) {
  auto cfg = NewServerTLS(ca.Cert(), param, std::move(options));
  if (!cfg.ok()) {
    return cfg.error();
  }
  if (Error err = cfg->Obtain(); !err.ok()) {
    return err;
  }
  return cfg;
}

Result<ServerTLSConfig> NewServerTLS(const X509* authority, const LetsEncryptParam& param,
                                     acme::ManagerOptions options) {
  options.defaultServerName = param.Domain;
  options.email = param.Email;
  if (param.ChallengeProvider) {
    options.dns01 = param.ChallengeProvider;
    options.disableHTTP01 = true;
    options.disableTLSALPN01 = true;
  }
  auto manager = acme::Manager::Create(param.CertDir, std::move(options));
  if (!manager.ok()) {
    return manager.error().wrap("obtaining certs");
  }

  SSL_CTX* ctx = (*manager)->TLSContext();
  X509* cert = const_cast<X509*>(authority);
  // A pool of our own holding the authority alone, so nothing added to the
  // authority's store later widens who may connect.
  X509StorePtr pool(X509_STORE_new());
  if (!pool || X509_STORE_add_cert(pool.get(), cert) != 1) {
    return opensslError("client certificate pool");
  }
  SSL_CTX_set_cert_store(ctx, pool.release());
  // Request a certificate, verify one that is sent, accept a client that sends none.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_add_client_CA(ctx, cert) != 1) {
    return opensslError("client certificate authorities");
  }
  return ServerTLSConfig(std::shared_ptr<acme::Manager>(std::move(*manager)), param.Domain);
}

Error ServerTLSConfig::Obtain() const {
  if (Error err = manager_->ManageSync({domain_, "*." + domain_}); !err.ok()) {
    return err.wrap("obtaining certs");
  }
  return Error();
}

}  // namespace kelvo::certs
