// Strangers' bytes on port 80 and the admin address: any input must give a
// head, a refusal or a request for more, never a read past the input; and
// port 80's answer to a parsed head may only ever send a client to a name of
// the tunnel domain, in a response whose fields no input can split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/http_head.h"
#include "gateway/http_server.h"

namespace {

constexpr char kDomain[] = "tunnels.test";

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void checkRedirect(const kelvo::gateway::HttpResponse& res) {
  if (res.status != 308) {
    return;
  }
  std::string_view location;
  for (const auto& [name, value] : res.headers) {
    if (hasLineBreak(name) || hasLineBreak(value)) {
      std::abort();
    }
    if (name == "Location") {
      location = value;
    }
  }
  constexpr std::string_view kScheme = "https://";
  if (!location.starts_with(kScheme)) {
    std::abort();
  }
  std::string_view rest = location.substr(kScheme.size());
  std::string_view host = rest.substr(0, rest.find('/'));
  std::string_view domain = kDomain;
  if (rest.find('/') == std::string_view::npos) {
    std::abort();  // always a path after the host
  }
  if (host != domain &&
      !(host.size() > domain.size() + 1 && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.' &&
        host.substr(0, host.size() - domain.size() - 1).find('.') == std::string_view::npos)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvo::gateway::HeadState;
  static const auto port80 = kelvo::gateway::HTTPPortHandler(kDomain, nullptr);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks a limit, so small limits meet every kind of input too.
  size_t maxHead = size > 0 && data[0] < 64 ? size_t(data[0]) + 1 : 8192;
  auto head = kelvo::gateway::ParseRequestHead(text, maxHead);
  switch (head.state) {
    case HeadState::kIncomplete:
      if (size >= maxHead) {
        std::abort();  // over the limit must be refused, not awaited
      }
      break;
    case HeadState::kBad:
      if ((head.status != 400 && head.status != 431 && head.status != 505) ||
          head.problem.empty()) {
        std::abort();
      }
      break;
    case HeadState::kDone: {
      const auto& req = head.request;
      if (head.consumed == 0 || head.consumed > size || head.consumed > maxHead ||
          req.method.empty() || req.target.empty() ||
          (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") || hasLineBreak(req.target)) {
        std::abort();
      }
      for (const auto& [name, value] : req.headers) {
        if (name.empty() || hasLineBreak(name) || hasLineBreak(value)) {
          std::abort();
        }
      }
      // The head alone parses the same.
      auto again = kelvo::gateway::ParseRequestHead(text.substr(0, head.consumed), maxHead);
      if (again.state != HeadState::kDone || again.consumed != head.consumed) {
        std::abort();
      }
      checkRedirect(port80(req));
      break;
    }
  }
  return 0;
}
