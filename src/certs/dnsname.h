// Tunnel names: the first label of a tunnel's host name under the authority's
// domain.
//
//   if (Error err = IsValidTunnelName(name); !err.ok()) return err;
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace kelvo::certs {

inline constexpr size_t kMinTunnelNameLength = 8;
// A DNS label holds at most 63 bytes, and a tunnel name is one label.
inline constexpr size_t kMaxTunnelNameLength = 63;

// "invalid tunnel name"
const Error& errInvalidTunnelName();
// "tunnel name must be at least 8 symbols long"
const Error& errTunnelNameTooShort();
// "tunnel name must be at most 63 symbols long"
const Error& errTunnelNameTooLong();

// The tunnel-name pattern "^[a-zA-Z0-9]+(-[a-zA-Z0-9]+)*$": ASCII letters and
// digits in groups joined by single hyphens, nothing before or after (a final
// line feed included).
struct TunnelNamePattern {
  std::string_view text;
  bool match(std::string_view name) const;
};
const TunnelNamePattern& reTunnelName();

// Success when `name` can be a tunnel name. The length is tested first, so a
// short name that also breaks the pattern reports the length:
//   "<name>: tunnel name must be at least 8 symbols long" (errTunnelNameTooShort),
//   "<name>: tunnel name must be at most 63 symbols long" (errTunnelNameTooLong),
//   "invalid tunnel name" (errInvalidTunnelName, unwrapped).
// Thread-safe.
Error IsValidTunnelName(std::string_view name);

}  // namespace kelvo::certs
