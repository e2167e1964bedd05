// The gateway's DNS-01 solver: an operator's executable publishes and removes
// the TXT record, in the convention of the common ACME shell clients.
//
//   auto hook = std::make_shared<DNSHook>("/usr/local/bin/dns-hook");
//   opts.dns01 = hook;   // or LetsEncryptParam::ChallengeProvider
//
// For a challenge on example.com the manager's Present runs
//   /usr/local/bin/dns-hook present _acme-challenge.example.com. <value>
// and its CleanUp runs the same with "cleanup"; <value> is
// base64url(SHA-256(key authorization)). The hook should return only once the
// record can be seen by the ACME server's resolvers: validation starts as soon
// as it has returned.
//
// The command is run directly from an argument vector, never through a shell,
// with standard input and output on /dev/null, default signal handling, and
// in a process group of its own. A hook that does not finish within the time
// limit is killed with its whole process group. Exit status 0 is success;
// anything else is an error that names the step, how the hook ended and the
// last line it wrote to standard error.
//
// Thread safety: Present and CleanUp may be called from any thread, also at
// once; each call runs and waits for its own process.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "certs/acme/challenge.h"

namespace kelvo::gateway {

// How a finished command went.
struct CommandOutcome {
  bool timedOut = false;      // killed at the time limit
  int exitStatus = -1;        // when it exited by itself; -1 when its status was lost
  int signal = 0;             // when a signal ended it
  std::string lastErrorLine;  // its last non-empty line on standard error, cut to a bound
};

// Runs `argv` (argv[0] a path to an executable) and waits for it at most
// `timeout`; then kills its process group. Errors only when it cannot be
// started: "start <path>: <reason>".
Result<CommandOutcome> RunCommand(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout);

class DNSHook : public certs::acme::ChallengeProvider {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::minutes(3);

  explicit DNSHook(std::string command, std::chrono::milliseconds timeout = kDefaultTimeout)
      : command_(std::move(command)), timeout_(timeout) {}

  // Errors read "dns hook present <record>: <how it ended>[: <last stderr line>]",
  // e.g. "dns hook present _acme-challenge.example.com.: exit status 3: no API token".
  Error Present(const std::string& domain, const std::string& token,
                const std::string& keyAuth) override;
  // The same with "cleanup".
  Error CleanUp(const std::string& domain, const std::string& token,
                const std::string& keyAuth) override;

 private:
  Error run(const char* step, const std::string& domain, const std::string& keyAuth) const;

  std::string command_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kelvo::gateway
