// A throwaway certificate authority for tests: P-256 keys, gateway (server)
// certificates and tunnel (client) certificates, as objects and PEM texts.
//
//   auto ca = testing::TestCA::create();
//   auto server = (*ca)->issueServer({"localhost"});
//   auto client = (*ca)->issueClient("t1.localhost", std::chrono::system_clock::now() + 24h);
//   (*ca)->writeCertFile(dir + "/ca.pem");
//   testing::UseTrustRoots(dir + "/ca.pem");   // OpenSSL's default roots from now on
//
// A TestCA is immutable after create(); issuing may run on several threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/openssl_ptr.h"
#include "base/tls_certificate.h"

namespace kelvo::testing {

// A certificate with its key.
struct IssuedCert {
  X509Ptr cert;
  EvpPkeyPtr key;
  std::string certPEM;  // "CERTIFICATE"
  std::string keyPEM;   // "EC PRIVATE KEY" (SEC 1)
  std::chrono::system_clock::time_point notAfter;

  // A new reference to the pair, in the form a TLS endpoint presents.
  TLSCertificate tls() const;
};

class TestCA {
 public:
  // A self-signed P-256 CA named `commonName`, valid from an hour ago for a day.
  static Result<std::unique_ptr<TestCA>> create(const std::string& commonName = "kelvo test CA");

  // A server certificate for the DNS names and IP addresses given (subject
  // alternative names; the common name is the first DNS name), server-auth
  // usage, valid from an hour ago until `notAfter`.
  Result<IssuedCert> issueServer(
      const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses = {},
      std::chrono::system_clock::time_point notAfter = std::chrono::system_clock::now() +
                                                       std::chrono::hours(24)) const;

  // A tunnel certificate: common name `hostName`, client-auth usage, no
  // alternative names, valid until `notAfter` (in the past for an expired one;
  // it then starts an hour before that).
  Result<IssuedCert> issueClient(const std::string& hostName,
                                 std::chrono::system_clock::time_point notAfter) const;

  X509* cert() const { return ca_.cert.get(); }
  EVP_PKEY* key() const { return ca_.key.get(); }
  const std::string& certPEM() const { return ca_.certPEM; }

  // Writes the CA certificate as PEM to `path` (replacing it).
  Error writeCertFile(const std::string& path) const;

  // Writes the certificate into a fresh temporary directory (removed with
  // this object) and makes it this process's only trust root (UseTrustRoots).
  // For test suites: call once, before the first dial.
  Error trustForProcess();

  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

 private:
  explicit TestCA(IssuedCert ca) : ca_(std::move(ca)) {}
  IssuedCert ca_;
  std::string trustDir_;
};

// Makes OpenSSL's default verify paths (and so every TLS client that uses
// them) trust the certificates in `caFile`, by setting SSL_CERT_FILE for
// this process. Affects TLS configurations dialled for the first time after
// the call.
void UseTrustRoots(const std::string& caFile);

// One TestCA for the whole test process, made on first use and trusted for
// the process (trustForProcess); aborts when it cannot be made, since no TLS
// test could run without it.
const TestCA& ProcessTestCA();

// Writes `cert` as a new tunnel secrets file at `path` (mode 0400, never
// overwriting), the way the certificate authority writes one.
Error WriteSecretsFile(const std::string& path, const IssuedCert& cert);

}  // namespace kelvo::testing
