// The `tunnel` subcommand: load the tunnel's secrets, keep a connection to the
// gateway and serve the tunnel service on it until the certificate expires.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/instant.h"
#include "base/logger.h"
#include "reverse/dialer.h"

namespace kelvo::cmd {

// Below this much remaining validity the agent warns at start-up.
inline constexpr std::chrono::hours certExpiryWarningDuration{168};
inline constexpr uint16_t kGatewayPort = 443;
inline constexpr const char* kHelloVersion = "0.1.10";

class tunnelCmd {
 public:
  std::string certPath;
  std::string url;
  // Positional arguments: accepted and ignored.
  std::vector<std::string> args;

  // The run handler: returns when serving ends or start-up fails.
  Error exec(const Context& ctx, const std::vector<std::string>& positional);
};

struct TunnelCommand {
  std::unique_ptr<tunnelCmd> record;
  CLI::App* command;  // owned by the root
};

// Adds the `tunnel` subcommand with its flags bound to a new record.
TunnelCommand TunnelCmd(CLI::App& root);

// What the agent needs from its secrets file.
struct Secrets {
  reverse::Dialer dialer;
  std::string host;  // the certificate's subject common name
  Instant expiry;    // the certificate's end of validity (UTC)
};

// Reads and checks the secrets file and builds the gateway dialer. `now` is
// the instant the expiry is judged against.
Result<Secrets> loadSecrets(const std::string& certPath, const Logger& logger,
                            SysNanos now = std::chrono::system_clock::now());

// The start-up lines: "loaded tunnel certificate" and, below a week of
// validity left at `now`, the warning to renew.
void logCertificateStatus(const Logger& log, const Instant& expiry, SysNanos now);

}  // namespace kelvo::cmd
