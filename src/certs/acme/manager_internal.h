// What the parts of the certificate manager share: certificates made from
// their stored or issued text, names compared without case, and the wiping
// of key copies.
#pragma once

#include <openssl/crypto.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/openssl_ptr.h"
#include "certs/acme/manager.h"

namespace kelvo::certs::acme::detail {

// A private key from PEM text.
Result<EvpPkeyPtr> parseKey(const std::string& pem);

// The certificate for `name` from its chain and key, once CheckCertificate
// accepts them at `now`.
Result<std::shared_ptr<const CachedCert>> makeCached(const std::string& name,
                                                     const std::string& chainPEM,
                                                     const std::string& keyText,
                                                     std::chrono::system_clock::time_point now);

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

std::string lower(std::string s);

}  // namespace kelvo::certs::acme::detail
