// The local URL comes from the command line; any text must give an address or
// an error, never a crash, and an address must be one a dialer can split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/agent/cmd/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto local = kelvo::cmd::parseURL(text);
  if (local.ok()) {
    const std::string& address = local->address;
    size_t colon = address.rfind(':');
    // Always "host:port" with a non-empty host.
    if (colon == std::string::npos || colon == 0) {
      std::abort();
    }
  } else if (local.error().text().empty()) {
    std::abort();
  }
  return 0;
}
