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

namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Written out rather than left to std::regex: the pattern is tiny, and this
// form cannot be led astray by locales or by a "$" that allows a final line feed.
bool TunnelNamePattern::match(std::string_view name) const {
  if (name.empty() || !isAlnum(name.front()) || !isAlnum(name.back())) {
    return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '-') {
      if (name[i + 1] == '-') {  // safe: the last character is not a hyphen
        return false;
      }
    } else if (!isAlnum(name[i])) {
      return false;
    }
  }
  return true;
}

const TunnelNamePattern& reTunnelName() {
  static const TunnelNamePattern re{"^[a-zA-Z0-9]+(\\-[a-zA-Z0-9]+)*$"};
  return re;
}

Error IsValidTunnelName(std::string_view name) {
  if (name.size() < kMinTunnelNameLength) {
    return errTunnelNameTooShort().wrap(name);
  }
  if (name.size() > kMaxTunnelNameLength) {
    return errTunnelNameTooLong().wrap(name);
  }
  if (!reTunnelName().match(name)) {
    return errInvalidTunnelName();
  }
  return Error();
}

}  // namespace kelvo::certs
