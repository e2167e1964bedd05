// The local URL that the agent exposes.
//
//   auto local = parseURL("http://localhost:8080");  // {"localhost:8080", false}
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::cmd {

struct LocalURL {
  // "host:port", with brackets around an IPv6 literal so that it can be dialled.
  std::string address;
  // True for https.
  bool tls = false;
};

// Accepts http and https URLs with a host, an optional port and no path but
// "/". User information, query and fragment are ignored. Syntax errors read
// "parse \"<input>\": <reason>".
Result<LocalURL> parseURL(std::string_view text);

}  // namespace kelvo::cmd
