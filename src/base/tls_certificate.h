// A certificate chain with its private key, in the form a TLS endpoint presents.
#pragma once

#include <vector>

#include "base/openssl_ptr.h"

namespace kelvo {

struct TLSCertificate {
  // The leaf first, then any intermediates, in order.
  std::vector<X509Ptr> chain;
  EvpPkeyPtr key;
};

}  // namespace kelvo
