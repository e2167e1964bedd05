/*
 * Loads the tunnel authority's certificate from a PEM file or a kelvo-ca JSON file, and refuses
 * any input that carries a private key. LoadAuthority reads the whole file and hands its text to
 * AuthorityFromText. That function picks the format, rejects keys, and parses the certificate to
 * take its common name as the domain.
 */
#include "gateway/authority.h"

#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include "certs/pem.h"
#include "certs/x509.h"

namespace kelvo::gateway {

namespace {

Error carriesKey(const std::string& path) {
  return Error::make(path +
                     " carries the tunnel authority's private key, which a gateway must not hold "
                     "(whoever took the gateway could issue tunnels); the gateway needs only the "
                     "authority's certificate: kelvo-ca cert " +
                     path + " > authority.pem");
}

}  // namespace

Result<Authority> AuthorityFromText(std::string_view text, const std::string& path) {
  std::string certPEM(text);
  // Without a PEM marker the text is tried as kelvo-ca JSON; with one, a private key block
  // anywhere in the text refuses the whole file.
  if (text.find("-----BEGIN") == std::string_view::npos) {
    // Not PEM: perhaps the JSON file of kelvo-ca.
    auto bundle = certs::PEMFromJSON(text);
    if (!bundle.ok()) {
      return Error::make(path + ": neither a PEM certificate nor a kelvo-ca file");
    }
    if (!bundle->Key.empty()) {
      return carriesKey(path);
    }
    certPEM = bundle->Cert;
  } else if (text.find("PRIVATE KEY-----") != std::string_view::npos) {
    return carriesKey(path);
  }
  BioPtr bio(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  // Only the first certificate is read; any later blocks are ignored.
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    return opensslError(path + ": no certificate");
  }
  Authority a;
  a.domain = certs::CommonName(cert.get());
  a.cert = std::move(cert);
  return a;
}

Result<Authority> LoadAuthority(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error::make("open " + path + ": cannot read the file");
  }
  std::stringstream text;
  text << in.rdbuf();
  return AuthorityFromText(text.str(), path);
}

}  // namespace kelvo::gateway
