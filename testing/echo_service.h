// A local service for end-to-end tests: on each connection it writes an
// optional greeting, then echoes every byte back until the peer's end.
//
//   testing::EchoService local("one:");
//   startAgent(..., local.url());
//   EXPECT_EQ(local.accepted(), 1);
//
// Thread-safety: every method from any thread. The destructor stops
// accepting and closes every connection still open.
#pragma once

#include <cstdint>
#include <string>

#include "testing/local_service.h"

namespace kelvo::testing {

class EchoService {
 public:
  explicit EchoService(std::string greeting = "");

  // "http://127.0.0.1:<port>", for an agent's --url.
  std::string url() const { return "http://" + service_.address(); }
  uint16_t port() const { return service_.port(); }
  // Connections accepted so far.
  int accepted() const { return static_cast<int>(service_.accepted()); }

 private:
  LocalService service_;
};

}  // namespace kelvo::testing
