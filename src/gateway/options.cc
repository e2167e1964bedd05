/*
 * Parses the --tcp and --listen arguments. Both split an address with hostPort, which takes the
 * port after the last colon, strips IPv6 brackets and checks the port with parsePort. ParseTCPPort
 * also splits off the tunnel after the last '=' and validates it. Errors quote the whole argument
 * text, not just the piece that failed.
 */
#include "gateway/options.h"

#include "base/text.h"
#include "certs/dnsname.h"
#include "gateway/names.h"

namespace kelvo::gateway {

namespace {

Result<uint16_t> parsePort(std::string_view text, std::string_view whole) {
  // At most five digits keeps n under 100000, so the uint32_t sum cannot overflow before the range
  // check; '65536' passes here and fails below.
  if (text.empty() || text.size() > 5) {
    return Error::make("invalid port in " + quote(whole));
  }
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return Error::make("invalid port in " + quote(whole));
    }
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n == 0 || n > 65535) {
    return Error::make("port out of range in " + quote(whole));
  }
  return static_cast<uint16_t>(n);
}

// "HOST:PORT", "[V6]:PORT", ":PORT", or, when `portAlone`, "PORT".
Result<std::pair<std::string, uint16_t>> hostPort(std::string_view text, std::string_view whole,
                                                  bool portAlone) {
  // The last colon separates the port, so in '[::1]:2222' the host is '[::1]'.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    if (!portAlone) {
      return Error::make("missing port in " + quote(whole) + " (write HOST:PORT or :PORT)");
    }
    auto port = parsePort(text, whole);
    if (!port.ok()) {
      return port.error();
    }
    return std::pair{std::string(), *port};
  }
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') {
      return Error::make("invalid host in " + quote(whole));
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error::make("an IPv6 host goes in brackets: " + quote(whole));
  }
  auto port = parsePort(text.substr(colon + 1), whole);
  if (!port.ok()) {
    return port.error();
  }
  return std::pair{std::string(host), *port};
}

}  // namespace

Result<TCPPort> ParseTCPPort(std::string_view text) {
  size_t eq = text.rfind('=');
  if (eq == std::string_view::npos) {
    return Error::make("--tcp " + quote(text) + ": write [HOST:]PORT=TUNNEL");
  }
  auto hp = hostPort(text.substr(0, eq), text, true);
  if (!hp.ok()) {
    return hp.error().wrap("--tcp");
  }
  std::string_view tunnel = text.substr(eq + 1);
  if (Error err = certs::IsValidTunnelName(tunnel); !err.ok()) {
    return err.wrap("--tcp " + quote(text));
  }
  // The tunnel is lower-cased only after validation, matching the lower-cased tunnel names that
  // TunnelOfHost returns.
  return TCPPort{hp->first, hp->second, LowerASCII(tunnel)};
}

Result<std::pair<std::string, uint16_t>> ParseListenAddress(std::string_view text) {
  return hostPort(text, text, false);
}

}  // namespace kelvo::gateway
