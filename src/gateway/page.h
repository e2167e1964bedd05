// The short HTTP/1.1 answers the gateway itself gives a visitor that no
// agent can take.
//
//   conn.write(UnavailablePage("my-app-01.tunnels.test", "is not connected"));
#pragma once

#include <string>
#include <string_view>

namespace kelvo::gateway {

// "503 Service Unavailable" with a plain-text page that names `host` (shown
// only when it looks like a host name: the visitor chose it) and says
// `why`, then "Connection: close".
std::string UnavailablePage(std::string_view host, std::string_view why);

}  // namespace kelvo::gateway
