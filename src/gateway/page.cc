#include "gateway/page.h"

namespace kelvo::gateway {

namespace {

// Letters, digits, hyphens and points, at most a DNS name long: anything
// else a visitor sent as its server name stays out of the page.
bool looksLikeHost(std::string_view s) {
  if (s.empty() || s.size() > 253) {
    return false;
  }
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string UnavailablePage(std::string_view host, std::string_view why) {
  std::string body = "Tunnel ";
  body += looksLikeHost(host) ? host : std::string_view("(unnamed)");
  body += ' ';
  body += why;
  body += "\n\nServed by kelvo-gateway.\n";
  std::string out =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Cache-Control: no-store\r\n"
      "Connection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

}  // namespace kelvo::gateway
