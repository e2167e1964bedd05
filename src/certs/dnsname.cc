#include "certs/dnsname.h"

#include <string>

namespace kelvo::certs {

const Error& errInvalidTunnelName() {
  static const Error err = Error::make("invalid tunnel name");
  return err;
}

const Error& errTunnelNameTooShort() {
  static const Error err = Error::make("tunnel name must be at least " +
                                       std::to_string(kMinTunnelNameLength) + " symbols long");
  return err;
}

const Error& errTunnelNameTooLong() {
  static const Error err = Error::make("tunnel name must be at most " +
                                       std::to_string(kMaxTunnelNameLength) + " symbols long");
  return err;
}

const std::regex& reTunnelName() {
  // regex_match anchors at both ends, so unlike a "$" that may sit before a
  // final line feed, nothing can trail the last group.
  static const std::regex re("[a-zA-Z0-9]+(-[a-zA-Z0-9]+)*", std::regex::ECMAScript);
  return re;
}

Error IsValidTunnelName(std::string_view name) {
  if (name.size() < kMinTunnelNameLength) {
    return errTunnelNameTooShort().wrap(name);
  }
  if (name.size() > kMaxTunnelNameLength) {
    return errTunnelNameTooLong().wrap(name);
  }
  if (!std::regex_match(name.begin(), name.end(), reTunnelName())) {
    return errInvalidTunnelName();
  }
  return Error();
}

}  // namespace kelvo::certs
