// Feeds arbitrary bytes to the secrets-file reader and then decodes whatever
// bundle it accepts, as the agent does at start.
//
//   secrets_fuzz -max_total_time=20 fuzz/corpus/secrets

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "certs/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  auto pem = kelvo::certs::PEMFromJSON(json);
  if (!pem.ok()) {
    return 0;
  }
  // Both must return rather than crash, whatever the members hold.
  auto kc = pem->KeyCert();
  auto tls = pem->TLS();
  (void)kc;
  (void)tls;
  return 0;
}
