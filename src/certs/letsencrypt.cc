#include "certs/letsencrypt.h"

namespace kelvo::certs {

Result<ServerTLSConfig> ServerTLS(const CA& ca, const LetsEncryptParam& param) {
  return ServerTLSForTest(ca, param, acme::ManagerOptions{});
}

Result<ServerTLSConfig> ServerTLSForTest(const CA& ca, const LetsEncryptParam& param,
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
  if (auto err = (*manager)->ManageSync({param.Domain, "*." + param.Domain}); !err.ok()) {
    return err.wrap("obtaining certs");
  }

  SSL_CTX* ctx = (*manager)->TLSContext();
  // A pool of our own holding the authority alone, so nothing added to the
  // authority's store later widens who may connect.
  X509StorePtr pool(X509_STORE_new());
  if (!pool || X509_STORE_add_cert(pool.get(), const_cast<X509*>(ca.Cert())) != 1) {
    return opensslError("client certificate pool");
  }
  SSL_CTX_set_cert_store(ctx, pool.release());
  // Request a certificate, verify one that is sent, accept a client that sends none.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_add_client_CA(ctx, const_cast<X509*>(ca.Cert())) != 1) {
    return opensslError("client certificate authorities");
  }
  return ServerTLSConfig(std::shared_ptr<acme::Manager>(std::move(*manager)));
}

}  // namespace kelvo::certs
