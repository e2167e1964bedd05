// Feeds arbitrary bytes to the secrets-file reader and then decodes whatever
// bundle it accepts, as the agent does at start. A second read plants a key
// in front of the same bytes ({"key":"<key><bytes>), so that whatever the
// bytes make of the rest, the reader's error must not show the key.
//
//   secrets_fuzz -max_total_time=20 fuzz/corpus/secrets

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "certs/pem.h"

namespace {

// Stands for a key's base64 text; no run of 8 of its characters repeats.
constexpr std::string_view kKey =
    "LS0tLS1CRUdJTiBFQyBQUklWQVRFIEtFWS0tLS0tCk1IY0NBUUVFSUg3cVp4b2ZY"
    "eFVtV2J0Z3JnT1ZhQ2ZkRFk1c0pNbmVxTzRqR1l1QXh3b0FvR0NDcUdTTTQ5";

void checkNoKeyShown(std::string_view bytes, std::string_view shown) {
  constexpr size_t kRun = 8;
  for (size_t i = 0; i + kRun <= kKey.size(); ++i) {
    std::string_view run = kKey.substr(i, kRun);
    // A run that the bytes hold themselves may be shown as theirs.
    if (shown.find(run) != std::string_view::npos && bytes.find(run) == std::string_view::npos) {
      std::fprintf(stderr, "error shows key text %.*s: %.*s\n", static_cast<int>(run.size()),
                   run.data(), static_cast<int>(shown.size()), shown.data());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::string planted = "{\"key\":\"" + std::string(kKey) + std::string(bytes);
  if (auto pem = kelvo::certs::PEMFromJSON(planted); !pem.ok()) {
    checkNoKeyShown(bytes, pem.error().text());
    checkNoKeyShown(bytes, pem.error().verbose());
  }

  auto pem = kelvo::certs::PEMFromJSON(bytes);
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
