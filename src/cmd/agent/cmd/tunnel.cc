#include "cmd/agent/cmd/tunnel.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/instant.h"
#include "certs/pem.h"
#include "certs/x509.h"
#include "cmd/agent/cmd/url.h"
#include "h2/server.h"
#include "net/tls.h"
#include "reverse/agent.h"
#include "tunnel/server.h"

namespace kelvo::cmd {
namespace {

// Stops the server when the certificate expires. The wait runs on the steady
// clock, so changes of the system time do not move it. The watchdog is
// cancelled and joined when the run ends first.
class ExpiryWatchdog {
 public:
  ExpiryWatchdog(const Instant& expiry, Logger log, h2::Server& server)
      : thread_([this, left = expiry.sysTime() - SysNanos(std::chrono::system_clock::now()),
                 log = std::move(log), &server] {
          if (ctx_.waitFor(left)) {
            return;
          }
          log.error("certificate expired, please request a new one");
          server.stop();
        }) {}
  ~ExpiryWatchdog() { ctx_.cancel(); }

 private:
  Context ctx_ = Context::background();
  std::jthread thread_;
};

// Stops the server on every way out of the run, a fault unwinding included.
class StopGuard {
 public:
  explicit StopGuard(h2::Server& server) : server_(server) {}
  ~StopGuard() { server_.stop(); }

 private:
  h2::Server& server_;
};

}  // namespace

TunnelCommand TunnelCmd(CLI::App& root) {
  auto record = std::make_unique<tunnelCmd>();
  CLI::App* command = root.add_subcommand("tunnel", "connect as agent to gateway");
  command->set_help_flag("-h,--help", "help for tunnel");
  command->add_option("--secrets", record->certPath, "path to this tunnel secrets");
  command->add_option("--url", record->url, "local url to expose");
  // Extra positional arguments are accepted and ignored; they have no help entry.
  command->add_option("args", record->args)->group("");
  return TunnelCommand{std::move(record), command};
}

Result<Secrets> loadSecrets(const std::string& certPath, const Logger& logger, SysNanos now) {
  auto bundle = certs::PEMFromFile(certPath);
  if (!bundle.ok()) {
    return bundle.error().wrap("load tunnel secrets");
  }
  auto decoded = bundle->KeyCert();
  if (!decoded.ok()) {
    return decoded.error().wrap("decode tunnel secrets");
  }
  std::string host = certs::CommonName(decoded->cert.get());
  Instant expiry = certs::NotAfter(decoded->cert.get());
  if (Instant::utc(now) > expiry) {
    return Error::make("certificate for " + host + " expired on " + formatV(expiry) +
                       ", please request a new one");
  }
  auto identity = bundle->TLS();
  if (!identity.ok()) {
    return identity.error().wrap("tls cert");
  }
  Logger named = logger.named(host);
  auto cfg = std::make_shared<net::TLSConfig>();
  cfg->serverName = host;
  cfg->certificates.push_back(std::move(*identity));
  // Every byte of every exchange crosses this one connection.
  cfg->readAhead = true;
  ::reverse::ClientHello hello;
  hello.set_version(kHelloVersion);
  reverse::Dialer dialer =
      reverse::GatewayDialer(std::move(cfg), host, kGatewayPort, std::move(hello), named);
  return Secrets{std::move(dialer), std::move(host), std::move(expiry)};
}

void logCertificateStatus(const Logger& log, const Instant& expiry, SysNanos now) {
  log.info("loaded tunnel certificate", {Field::time("expires", expiry)});
  if (expiry.sysTime() - now < certExpiryWarningDuration) {
    log.warn(
        "certificate will expire soon, please request a new one to avoid service interruption");
  }
}

Error tunnelCmd::exec(const Context& ctx, const std::vector<std::string>& /*positional*/) {
  Logger logger = Logger::console();

  auto secrets = loadSecrets(certPath, logger);
  if (!secrets.ok()) {
    return secrets.error();
  }
  Logger log = logger.named(secrets->host);
  logCertificateStatus(log, secrets->expiry, std::chrono::system_clock::now());

  // From here on the listener dials the gateway on its own thread.
  auto listener = reverse::NewAgent(ctx, secrets->dialer, log);

  std::unique_ptr<h2::Server> server = h2::Server::create();
  // Declared after the server: stopped server first (the guard), then the
  // tunnel, then the server's loop.
  std::unique_ptr<tunnel::Tunnel> service;
  StopGuard stopOnExit(*server);
  ExpiryWatchdog watchdog(secrets->expiry, log, *server);

  auto local = parseURL(url);
  if (!local.ok()) {
    return local.error();
  }
  std::shared_ptr<const net::TLSConfig> localTLS;
  if (local->tls) {
    auto cfg = std::make_shared<net::TLSConfig>();
    // The local service is the user's own; it often has a self-signed certificate.
    cfg->insecureSkipVerify = true;
    localTLS = std::move(cfg);
  }
  service = tunnel::NewTunnel(local->address, std::move(localTLS), log);
  tunnel::RegisterTunnelServer(*server, *service);
  Error err = server->serve(*listener);
  server->stop();
  return err;
}

}  // namespace kelvo::cmd
