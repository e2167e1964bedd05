// The tunnel authority as the gateway knows it: its certificate alone.
//
//   auto authority = LoadAuthority("authority.pem");
//   if (!authority.ok()) return authority.error();
//   std::string domain = authority->domain;   // the certificate's common name
//
// A gateway never holds the authority's key: whoever steals a gateway must
// not be able to issue tunnels. A file that carries the key (the secrets
// file of `kelvo-ca init`, or a PEM file with a private key block) is
// refused with a message that says how to take the certificate out of it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/openssl_ptr.h"

namespace kelvo::gateway {

struct Authority {
  X509Ptr cert;
  std::string domain;  // the common name; empty when it has none
};

// Reads the first certificate of a PEM file, or the certificate of a
// kelvo-ca file that holds no key.
Result<Authority> LoadAuthority(const std::string& path);

// The same from the file's text; `path` names it in errors.
Result<Authority> AuthorityFromText(std::string_view text, const std::string& path);

}  // namespace kelvo::gateway
