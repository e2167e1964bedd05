/*
 * Parses the agent's --url into a dialable "host:port" address and a TLS flag. parseReference does
 * a reduced RFC 3986 split: it rejects control characters, checks and drops the fragment, reads
 * and lowercases the scheme, drops the query, returns an opaque part when no "/" follows the
 * scheme, and otherwise checks and unescapes the authority's host and the path. parseURL then
 * applies the agent's rules: only http or https, no path but "/", a default port of 80 or 443, and
 * brackets restored around IPv6 literals. Only syntax errors from parseReference get the "parse
 * \"<input>\"" prefix; rule violations are reported bare.
 */
#include "cmd/agent/cmd/url.h"

#include <optional>

#include "base/text.h"

namespace kelvo::cmd {
namespace {

// An RFC 3986 reference, as far as the agent needs one.
struct ParsedURL {
  std::string scheme;
  // Set when the scheme is followed by something other than "/", as in "http:host", where it holds
  // "host" and the host stays empty.
  std::string opaque;
  std::string host;  // with the port, as written (after unescaping)
  std::string path;  // unescaped
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) {
  if (isDigit(c)) {
    return c - '0';
  }
  // Only called after isHex; OR-ing 0x20 folds 'A'..'F' onto 'a'..'f', so 'C' gives 12.
  return (c | 0x20) - 'a' + 10;
}

// Accepts nothing at all, or ':' followed by digits only; ":" alone passes, and the number of
// digits and their value are not checked.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) {
    return true;
  }
  if (port[0] != ':') {
    return false;
  }
  for (char c : port.substr(1)) {
    if (!isDigit(c)) {
      return false;
    }
  }
  return true;
}

// Characters a host may hold unescaped (beyond non-ASCII bytes).
bool hostChar(char c) {
  if (isAlpha(c) || isDigit(c)) {
    return true;
  }
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '-':
    case '_':
    case '.':
    case '~':
      return true;
    default:
      return false;
  }
}

enum class Component { kHost, kPath, kFragment };

Result<std::string> unescape(std::string_view s, Component mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two hex digits must follow the '%': "%zz" fails here, and the quoted text is cut at three
      // characters or the end of the input.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Error::make("invalid URL escape " + quote(s.substr(i, 3)));
      }
      // In a host, escapes stand only for non-ASCII bytes (and %25 in IPv6 zones).
      if (mode == Component::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Error::make("invalid URL escape " + quote(s.substr(i, 3)));
      }
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
      continue;
    }
    // Bytes of 0x80 and above pass unchecked; only ASCII characters must be listed in hostChar.
    if (mode == Component::kHost && static_cast<unsigned char>(c) < 0x80 && !hostChar(c)) {
      return Error::make("invalid character " + quote(std::string_view(&c, 1)) + " in host name");
    }
    out += c;
  }
  return out;
}

Result<std::string> parseHost(std::string_view host) {
  // For a bracketed literal the port is whatever follows the last ']', so "[::1]:8080" checks
  // ":8080" and "[::1" fails for lack of ']'.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      return Error::make("missing ']' in host");
    }
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Error::make("invalid port " + quote(colonPort) + " after host");
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Error::make("invalid port " + quote(colonPort) + " after host");
    }
  }
  // The whole host, port included, is unescaped; the port is split off later by parseURL.
  return unescape(host, Component::kHost);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) {
      continue;
    }
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<ParsedURL> parseReference(std::string_view raw) {
  ParsedURL u;
  for (char c : raw) {
    // Checked over the whole input first, so a newline anywhere fails before any other check.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error::make("net/url: invalid control character in URL");
    }
  }
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment is only checked for bad escapes; its value is dropped.
    auto fragment = unescape(rest.substr(hash + 1), Component::kFragment);
    if (!fragment.ok()) {
      return fragment.error();
    }
    rest = rest.substr(0, hash);
  }
  // The scheme: letters first, then letters, digits, "+", "-", "."; a
  // reference that starts otherwise has none.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) {
      continue;
    }
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) {
        break;
      }
      continue;
    }
    if (c == ':') {
      // ":8080" reaches here at index 0 and is refused.
      if (i == 0) {
        return Error::make("missing protocol scheme");
      }
      u.scheme = std::string(rest.substr(0, i));
      for (char& s : u.scheme) {
        // ASCII uppercase only: "HTTP" becomes "http".
        s = static_cast<char>(s >= 'A' && s <= 'Z' ? s + 32 : s);
      }
      rest = rest.substr(i + 1);
    }
    // Any other character, such as '/', ends the scan without a scheme.
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    // The query is cut off without any check.
    rest = rest.substr(0, q);
  }
  // Not starting with '/': with a scheme the rest is returned as opaque, without one its first
  // segment must not contain ':'.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::make("first path segment in URL cannot contain colon");
    }
  }
  // An authority follows "//"; without a scheme, "///" is not taken as one.
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last '@' divides userinfo from host, so userinfo may itself contain '@'.
    size_t at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host.ok()) {
      return host.error();
    }
    // The host is parsed first, so a bad host is reported before a bad userinfo.
    if (at != std::string_view::npos && !validUserinfo(authority.substr(0, at))) {
      return Error::make("net/url: invalid userinfo");
    }
    u.host = std::move(*host);
  }
  // The path is stored unescaped: "/%2F" becomes "//".
  auto path = unescape(rest, Component::kPath);
  if (!path.ok()) {
    return path.error();
  }
  u.path = std::move(*path);
  return u;
}

}  // namespace

Result<LocalURL> parseURL(std::string_view text) {
  auto parsed = parseReference(text);
  if (!parsed.ok()) {
    // Only syntax errors get the input-quoting prefix; the checks below report without it.
    return parsed.error().wrap("parse " + quote(text));
  }
  const ParsedURL& u = *parsed;
  if (u.scheme != "http" && u.scheme != "https") {
    return Error::make("unsupported URL scheme " + quote(u.scheme));
  }
  // Only an empty path or "/" passes; "/api" and "//" are refused.
  if (!u.path.empty() && u.path != "/") {
    return Error::make("URL path must be /, got " + quote(u.path));
  }
  std::string host = u.host;
  std::string port;
  // The port is split off only when the last ':' is followed by digits: "[::1]:8080" gives port
  // "8080", while for "[::1]" the tail ":1]" fails, so the whole text stays the host.
  if (size_t colon = host.rfind(':');
      colon != std::string::npos && validOptionalPort(std::string_view(host).substr(colon))) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  // "[::1]" becomes "::1", so the emptiness check and the IPv6 test below see the bare literal.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) {
    return Error::make("hostname should be specified");
  }
  if (port.empty()) {
    port = u.scheme == "https" ? "443" : "80";
  }
  // An IPv6 literal keeps its brackets, or host and port could not be told apart.
  if (host.find(':') != std::string::npos) {
    host = "[" + host + "]";
  }
  return LocalURL{host + ":" + port, u.scheme == "https"};
}

}  // namespace kelvo::cmd
