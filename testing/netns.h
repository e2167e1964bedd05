// A private network and mount namespace for end-to-end tests.
//
// The agent always dials port 443 of its certificate's host name. Inside a
// namespace of its own a test may own 127.0.0.1:443 and map any host name to
// loopback without touching the machine:
//
//   int main(int argc, char** argv) {
//     // Before any thread exists: namespaces apply to the calling thread only.
//     auto err = kelvo::testing::EnterPrivateNetwork({"t1.kelvo.test"});
//     ...
//   }
//
// Needs root (or unprivileged user namespaces, which it does not try).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kelvo::testing {

// Moves the calling process into new network and mount namespaces, brings
// loopback up, and bind-mounts a hosts file that maps `hostNames` (and
// localhost) to 127.0.0.1 over /etc/hosts. Child processes inherit all of it.
Error EnterPrivateNetwork(const std::vector<std::string>& hostNames);

// For the main() of a test binary, before any thread starts: enters the
// private network, or remembers why it could not (not root, say), so that
// tests which would otherwise send traffic off the machine can skip.
void EnterPrivateNetworkForTests(const std::vector<std::string>& hostNames);
// Whether EnterPrivateNetworkForTests succeeded; the reason when it did not.
bool InPrivateNetwork();
const std::string& PrivateNetworkProblem();

}  // namespace kelvo::testing
