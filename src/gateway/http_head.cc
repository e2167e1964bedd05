/*
 * Parses an HTTP/1.x request head from a byte buffer into an HttpRequest, and turns an
 * HttpResponse back into bytes. ParseRequestHead first splits the head into lines, then checks the
 * request line and each field with the small character tests above it. Every failure goes through
 * bad, which sets state, status and a log text. Header and Path read a parsed request, and
 * SerializeResponse uses ReasonPhrase for its status line.
 */
#include "gateway/http_head.h"

#include <algorithm>

namespace kelvo::gateway {

namespace {

// More fields than any real client sends; beyond this a head is an attack.
constexpr size_t kMaxFields = 100;
// Blank lines a client may send before the request line (left over from a
// previous body, as RFC 9112 allows for).
constexpr int kMaxLeadingBlankLines = 4;

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  // Token characters besides letters and digits: the set that methods and field names are built
  // from.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// Bytes 0x80 and above are not controls here, so UTF-8 or Latin-1 in a value passes.
bool isControl(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// Case folding is ASCII only; bytes outside A to Z compare as they are.
bool equalsFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

HeadResult bad(int status, std::string problem) {
  HeadResult r;
  r.state = HeadState::kBad;
  r.status = status;
  r.problem = std::move(problem);
  return r;
}

}  // namespace

// A linear scan in field order, so with a repeated name the first one wins. The returned view
// points into `headers` and lives only as long as this request.
std::optional<std::string_view> HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsFolded(n, name)) {
      return std::string_view(v);
    }
  }
  return std::nullopt;
}

// With no '?', find yields npos and substr keeps the whole target.
std::string_view HttpRequest::Path() const {
  std::string_view t(target);
  return t.substr(0, t.find('?'));
}

HeadResult ParseRequestHead(std::string_view data, size_t maxHead) {
  // Lines up to the first empty one after the request line.
  std::vector<std::string_view> lines;
  size_t pos = 0;
  int leading = 0;
  size_t end = std::string_view::npos;
  // A line feed at or beyond maxHead ends the scan, so a head counts as found only if its final
  // line feed lies within the first maxHead bytes.
  while (pos < data.size() && pos < maxHead) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos || nl >= maxHead) {
      break;
    }
    std::string_view line = data.substr(pos, nl - pos);
    // A trailing CR is dropped, so CR LF and a bare LF both end a line.
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    pos = nl + 1;
    if (line.empty()) {
      if (lines.empty()) {
        // Four leading blank lines are skipped and the fifth returns 400. Skipped lines still
        // count in `consumed`, because `end` is measured from the start of data.
        if (++leading > kMaxLeadingBlankLines) {
          return bad(400, "blank lines before the request line");
        }
        continue;
      }
      end = pos;
      break;
    }
    // This is checked before the push, and lines also holds the request line, so 100 fields are
    // accepted and the 101st gets 431.
    if (lines.size() > kMaxFields) {
      return bad(431, "more than " + std::to_string(kMaxFields) + " header fields");
    }
    lines.push_back(line);
  }
  if (end == std::string_view::npos) {
    // With no blank line yet and maxHead bytes already here, waiting cannot help, so the answer is
    // 431. Below that size, the default kIncomplete result asks for more.
    if (data.size() >= maxHead) {
      return bad(431, "request head larger than " + std::to_string(maxHead) + " bytes");
    }
    return HeadResult{};
  }

  HeadResult r;
  HttpRequest& req = r.request;
  std::string_view first = lines.front();
  size_t sp1 = first.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  // There must be exactly two spaces. A missing space or a third one, as in "GET /a b HTTP/1.1",
  // means the line cannot be split cleanly.
  if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos) {
    return bad(400, "request line is not <method> <target> <version>");
  }
  std::string_view method = first.substr(0, sp1);
  std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = first.substr(sp2 + 1);
  if (!isToken(method)) {
    return bad(400, "bad method");
  }
  if (target.empty() ||
      std::any_of(target.begin(), target.end(), [](char c) { return isControl(c) || c == ' '; })) {
    return bad(400, "bad request target");
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    // A value shaped like a version, such as "HTTP/2.0", gets 505. Anything else, such as
    // "HTTP/1.1x", is malformed and gets 400.
    if (version.starts_with("HTTP/") && version.size() == 8 && version[6] == '.') {
      return bad(505, "HTTP version not supported");
    }
    return bad(400, "bad HTTP version");
  }
  req.method = method;
  req.target = target;
  req.version = version;

  bool haveHost = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // lines never holds an empty line, so front() is safe here. A leading blank would mark an
    // obsolete folded continuation.
    if (line.front() == ' ' || line.front() == '\t') {
      return bad(400, "folded header line");
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return bad(400, "header line without a colon");
    }
    std::string_view name = line.substr(0, colon);
    // White space before the colon makes the name fail isToken, so "Host : x" is rejected here.
    if (!isToken(name)) {
      return bad(400, "bad header name");
    }
    std::string_view value = trimBlanks(line.substr(colon + 1));
    // A tab may appear inside a value; every other control byte, a lone CR included, is refused.
    if (std::any_of(value.begin(), value.end(), [](char c) { return isControl(c) && c != '\t'; })) {
      return bad(400, "control character in a header value");
    }
    if (equalsFolded(name, "host")) {
      // Two Host fields could route by one and be logged by the other.
      if (haveHost) {
        return bad(400, "more than one Host field");
      }
      haveHost = true;
    }
    req.headers.emplace_back(name, value);
  }
  r.state = HeadState::kDone;
  r.consumed = end;
  return r;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // Any status not listed still gets a non-empty reason phrase.
      return "Status";
  }
}

std::string SerializeResponse(const HttpResponse& response, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
  out += ReasonPhrase(response.status);
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    out += name + ": " + value + "\r\n";
  }
  // Content-Length is the body size even for HEAD, where the body itself is left out, so the
  // client learns the size a GET would return.
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  // Every response closes the connection, so there is never a second request on it.
  out += "Connection: close\r\n\r\n";
  if (!head) {
    out += response.body;
  }
  return out;
}

}  // namespace kelvo::gateway
