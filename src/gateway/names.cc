/*
 * Finds the tunnel a host name belongs to under a domain. labelUnder takes what precedes
 * ".domain", ignoring ASCII case; certs::IsValidTunnelName must accept it; the result is
 * lower-cased. TunnelOfHost only answers whether there is a tunnel. AgentTunnel gives a reason for
 * each refusal and also requires the TLS server name to equal the certificate's common name.
 */
#include "gateway/names.h"

#include "base/text.h"
#include "certs/dnsname.h"

namespace kelvo::gateway {

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

namespace {

// The first label of `host` when the rest is `domain`, case aside.
std::optional<std::string_view> labelUnder(std::string_view host, std::string_view domain) {
  // Room for at least one character plus the dot. "a.tunnels.test" (14) under "tunnels.test" (12)
  // just fits; an empty domain matches nothing.
  if (domain.empty() || host.size() < domain.size() + 2) {
    return std::nullopt;
  }
  std::string_view rest = host.substr(host.size() - domain.size());
  // The dot check rejects "eviltunnels.test", where the domain is only a suffix of the last label.
  if (host[host.size() - domain.size() - 1] != '.' || LowerASCII(rest) != LowerASCII(domain)) {
    return std::nullopt;
  }
  return host.substr(0, host.size() - domain.size() - 1);
}

}  // namespace

std::optional<std::string> TunnelOfHost(std::string_view host, std::string_view domain) {
  auto label = labelUnder(host, domain);
  if (!label || !certs::IsValidTunnelName(*label).ok()) {
    return std::nullopt;
  }
  return LowerASCII(*label);
}

Result<std::string> AgentTunnel(std::string_view commonName, std::string_view serverName,
                                std::string_view domain) {
  auto label = labelUnder(commonName, domain);
  if (!label) {
    return Error::make("certificate common name " + quote(commonName) + " is not a host under " +
                       quote(domain));
  }
  if (Error err = certs::IsValidTunnelName(*label); !err.ok()) {
    return err.wrap("certificate common name " + quote(commonName));
  }
  // Compared whole and case-folded, so "App.Tunnels.Test" fits the common name "app.tunnels.test".
  if (LowerASCII(serverName) != LowerASCII(commonName)) {
    return Error::make("server name " + quote(serverName) +
                       " differs from the certificate's common name " + quote(commonName));
  }
  return LowerASCII(*label);
}

}  // namespace kelvo::gateway
