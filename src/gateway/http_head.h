// Reading an HTTP/1.1 request head (request line and header fields) from
// bytes a stranger sent, and writing a whole response.
//
//   auto head = ParseRequestHead(buffer, 8192);
//   switch (head.state) {
//     case HeadState::kIncomplete: ... read more ...
//     case HeadState::kDone: use(head.request); break;
//     default: reply with head.status (400, 431 or 505) and close.
//   }
//
// Strict where leniency has bitten servers before: no folded header lines,
// no white space before a field's colon, no control characters, one Host at
// most. Bare line feeds end lines as CR LF do.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::gateway {

struct HttpRequest {
  std::string method;   // as sent ("GET", "HEAD", ...)
  std::string target;   // as sent ("/metrics?x=1")
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  // Fields in order, names as sent, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first field named `name` (any letter case).
  std::optional<std::string_view> Header(std::string_view name) const;
  // The target without its query.
  std::string_view Path() const;
};

enum class HeadState {
  kIncomplete,  // no end of the head yet, and still under the size limit
  kDone,        // `request` holds the head; `consumed` bytes were it
  kBad,         // malformed: answer `status` and close
};

struct HeadResult {
  HeadState state = HeadState::kIncomplete;
  HttpRequest request;
  size_t consumed = 0;
  int status = 0;       // with kBad: 400, 431 (too large) or 505 (version)
  std::string problem;  // with kBad: what was wrong, for a log line
};

// Reads the head at the start of `data`; the head, blank line included, may
// take at most `maxHead` bytes. Never reads past `data`.
HeadResult ParseRequestHead(std::string_view data, size_t maxHead);

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the ones written here
  std::string body;
};

// The response as bytes: status line, the given fields, Content-Length and
// "Connection: close"; the body unless `head` (a reply to HEAD).
std::string SerializeResponse(const HttpResponse& response, bool head);

// The reason phrase for the status codes we send ("OK", "Not Found", ...).
std::string_view ReasonPhrase(int status);

}  // namespace kelvo::gateway
