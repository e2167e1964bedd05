// kelvo-gateway: the tunnel service's public side. Agents connect with a
// tunnel certificate of the authority; visitors reach them through the same
// TLS port (by server name) or through plain TCP ports bound to a tunnel.
//
//   kelvo-gateway --authority authority.pem --listen :443 --cert gw.crt --key gw.key
//                 --tcp 2222=my-app-01
//   kelvo-gateway --authority authority.pem --acme-email ops@example.com
//                 --dns-hook /etc/kelvo/dns-hook          # certificates by ACME
//
// Port 80 answers HTTP-01 challenges and redirects the rest to https; the
// admin address serves /metrics and /healthz.
//
// SIGINT or SIGTERM drains (no new connections, open streams may finish
// within --drain-timeout) and exits with status 0.
#include <google/protobuf/stubs/logging.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "base/version.h"
#include "certs/acme/challenge.h"
#include "certs/acme/client.h"
#include "certs/acme/letsencrypt.h"
#include "gateway/authority.h"
#include "gateway/dns_hook.h"
#include "gateway/duration.h"
#include "gateway/gateway.h"
#include "gateway/http_server.h"
#include "gateway/options.h"
#include "gateway/server_context.h"
#include "h2/loop.h"
#include "h2/server.h"

namespace kelvo::cmd::gateway {
namespace {

using namespace kelvo::gateway;
using std::chrono::milliseconds;

// The program's name, used in the help and version texts and given to CLI11 as the app name.
constexpr const char* kName = "kelvo-gateway";

// The command line as given, before it is checked.
struct Flags {
  std::string authority;
  // Left empty, check() uses the authority certificate's common name instead.
  std::string domain;
  std::string listen = ":443";
  std::string cert;
  std::string key;
  std::string acmeDirectory = certs::acme::kLetsEncryptDirectory;
  std::string acmeRoots;
  std::string acmeEmail;
  std::string certDir = "/var/lib/kelvo-gateway";
  std::string dnsHook;
  // The literal "off", here and in admin, makes run() open no server on that address.
  std::string httpListen = ":80";
  std::string admin = "127.0.0.1:9180";
  // Each entry is parsed in check() and keeps its order, which run() relies on when it pairs
  // entries with bound ports by index.
  std::vector<std::string> tcp;
  bool proxyProtocol = false;
  // Durations stay strings until check() parses them, so a bad value is reported under its flag's
  // name.
  std::string drainTimeout = "30s";
  std::string handshakeTimeout = "10s";
  std::string helloTimeout = "10s";
  // check() refuses each of these three limits when it is zero.
  size_t maxHandshakes = 512;
  size_t maxAgents = 1000;
  size_t maxStreamsPerTunnel = 10000;
  std::string visitorIdleTimeout = "1h";
  std::string echoInterval = "30s";
  std::string echoTimeout = "15s";
};

// Binds each flag to its Flags field by reference, so `f` must outlive app.parse. Only --authority
// is required here; the choice between --cert/--key and ACME is settled later, in certificates().
void addFlags(CLI::App& app, Flags& f) {
  app.add_option("--authority", f.authority,
                 "The tunnel authority's certificate (PEM; kelvo-ca cert CA-FILE > authority.pem)")
      ->required();
  app.add_option("--domain", f.domain,
                 "Tunnel domain: agents and visitors use <tunnel>.<domain> (default: the "
                 "authority certificate's common name)");
  app.add_option("--listen", f.listen, "TLS port for agents and visitors, HOST:PORT")
      ->capture_default_str();
  app.add_option("--cert", f.cert, "Certificate chain (PEM) for the domain and *.domain");
  app.add_option("--key", f.key, "The certificate's private key (PEM)");
  app.add_option("--acme-directory", f.acmeDirectory,
                 "Without --cert and --key: the ACME directory that issues the certificates")
      ->capture_default_str();
  app.add_option("--acme-roots", f.acmeRoots,
                 "PEM roots the ACME server's certificate must chain to (default: the system's)");
  app.add_option("--acme-email", f.acmeEmail, "Contact address of the ACME account");
  app.add_option("--cert-dir", f.certDir, "Where ACME certificates and the account are kept")
      ->capture_default_str();
  app.add_option("--dns-hook", f.dnsHook,
                 "Program that publishes DNS-01 records, needed for the wildcard certificate: "
                 "run as CMD present|cleanup <record name> <value>");
  app.add_option("--http-listen", f.httpListen,
                 "Port 80: ACME HTTP-01 answers, everything else redirected to https (\"off\": "
                 "none)")
      ->capture_default_str();
  app.add_option("--admin", f.admin, "Address of /metrics and /healthz (\"off\": none)")
      ->capture_default_str();
  app.add_option("--tcp", f.tcp,
                 "[HOST:]PORT=TUNNEL: every connection to the port is one stream of the tunnel "
                 "(repeatable)");
  app.add_flag("--proxy-protocol", f.proxyProtocol,
               "Open every visitor stream with a PROXY protocol v2 header");
  app.add_option("--drain-timeout", f.drainTimeout,
                 "How long open streams may finish after SIGTERM")
      ->capture_default_str();
  app.add_option("--handshake-timeout", f.handshakeTimeout, "Time limit of a TLS handshake")
      ->capture_default_str();
  app.add_option("--hello-timeout", f.helloTimeout, "Time limit of an agent's hello")
      ->capture_default_str();
  app.add_option("--max-handshakes", f.maxHandshakes, "TLS handshakes in progress at once")
      ->capture_default_str();
  app.add_option("--max-agents", f.maxAgents, "Agent connections at once")->capture_default_str();
  app.add_option("--max-streams-per-tunnel", f.maxStreamsPerTunnel,
                 "Visitor streams open at once in one tunnel")
      ->capture_default_str();
  app.add_option("--visitor-idle-timeout", f.visitorIdleTimeout,
                 "A visitor connection idle this long is closed")
      ->capture_default_str();
  app.add_option("--echo-interval", f.echoInterval, "How often each agent is checked with Echo")
      ->capture_default_str();
  app.add_option("--echo-timeout", f.echoTimeout,
                 "An agent whose Echo does not come back within this is dropped")
      ->capture_default_str();
  app.footer("Durations are written like 30s, 500ms, 10m, 1h.");
}

// What the gateway is to do, from the flags.
struct Setup {
  GatewayOptions options;
  milliseconds drainTimeout{0};
  Authority authority;
};

// Turns the raw flags into a Setup and stops at the first bad flag. The authority is loaded first,
// because the domain may default to its common name.
Result<Setup> check(const Flags& f) {
  Setup s;
  auto authority = LoadAuthority(f.authority);
  if (!authority.ok()) {
    return authority.error().wrap("--authority");
  }
  s.authority = std::move(*authority);
  GatewayOptions& o = s.options;
  o.domain = f.domain.empty() ? s.authority.domain : f.domain;
  auto listen = ParseListenAddress(f.listen);
  if (!listen.ok()) {
    return listen.error().wrap("--listen");
  }
  o.listenHost = listen->first;
  o.listenPort = listen->second;
  // Each --tcp entry becomes one TCPPort, in flag order; ParseTCPPort's own error is returned
  // without a flag prefix.
  for (const std::string& t : f.tcp) {
    auto port = ParseTCPPort(t);
    if (!port.ok()) {
      return port.error();
    }
    o.tcpPorts.push_back(*port);
  }
  o.proxyProtocol = f.proxyProtocol;
  // Pairs each duration flag's name with its source string and the milliseconds field it fills, so
  // one loop parses all six. For example, --echo-timeout=abc comes back as the parse error wrapped
  // with "--echo-timeout".
  const std::pair<const char*, std::pair<const std::string*, milliseconds*>> durations[] = {
      {"--drain-timeout", {&f.drainTimeout, &s.drainTimeout}},
      {"--handshake-timeout", {&f.handshakeTimeout, &o.handshakeTimeout}},
      {"--hello-timeout", {&f.helloTimeout, &o.helloTimeout}},
      {"--visitor-idle-timeout", {&f.visitorIdleTimeout, &o.visitorIdleTimeout}},
      {"--echo-interval", {&f.echoInterval, &o.echoInterval}},
      {"--echo-timeout", {&f.echoTimeout, &o.echoTimeout}},
  };
  for (const auto& [flag, what] : durations) {
    auto d = ParseDuration(*what.first);
    if (!d.ok()) {
      return d.error().wrap(flag);
    }
    *what.second = *d;
  }
  // Checked after parsing, so a value that parses but is zero or negative is still refused; the
  // drain and visitor-idle timeouts have no such check here.
  if (o.echoInterval.count() <= 0 || o.echoTimeout.count() <= 0) {
    return Error::make("--echo-interval and --echo-timeout must be above zero");
  }
  if (o.handshakeTimeout.count() <= 0 || o.helloTimeout.count() <= 0) {
    return Error::make("--handshake-timeout and --hello-timeout must be above zero");
  }
  // The limits are size_t, so zero is the only value below one that needs refusing.
  if (f.maxHandshakes == 0 || f.maxAgents == 0 || f.maxStreamsPerTunnel == 0) {
    return Error::make(
        "--max-handshakes, --max-agents and --max-streams-per-tunnel must be above "
        "zero");
  }
  o.maxHandshakes = f.maxHandshakes;
  o.maxAgents = f.maxAgents;
  o.maxStreamsPerTunnel = f.maxStreamsPerTunnel;
  return s;
}

// The TLS port's configuration: certificates from files, or from ACME once
// `obtain` is called (the TLS port and port 80 must be serving by then, for
// the challenges that are answered there).
struct Certificates {
  // Filled only on the --cert/--key path, and acme then stays empty.
  SslCtxPtr fromFiles;
  std::optional<certs::ServerTLSConfig> acme;
  // Handed both to the ACME manager as options.http01 and to the port-80 handler in run(), so both
  // work with the one responder.
  std::shared_ptr<certs::acme::HTTP01Responder> responder =
      std::make_shared<certs::acme::HTTP01Responder>();
  // Cancelled by a stop signal: ends the ACME client's exchanges and waits.
  Context stop = Context::background().child();
  // certificates() fills exactly one of the two sources, so this returns the ACME context when
  // there is one and the file context otherwise.
  SSL_CTX* context() const { return acme ? acme->Context() : fromFiles.get(); }
};

// Chooses where the certificates come from. Giving either --cert or --key selects files, and both
// must then be given. With neither, ACME is set up, but nothing is obtained until run() calls
// Obtain.
Result<Certificates> certificates(const Flags& f, const Setup& s, const Logger& log) {
  Certificates c;
  if (!f.cert.empty() || !f.key.empty()) {
    if (f.cert.empty() || f.key.empty()) {
      return Error::make("--cert and --key go together: the gateway's certificate (for " +
                         s.options.domain + " and *." + s.options.domain + ") and its key");
    }
    // The authority's certificate is passed along with the chain and key files.
    auto ctx = ServerContextFromFiles(f.cert, f.key, s.authority.cert.get());
    if (!ctx.ok()) {
      return ctx.error();
    }
    c.fromFiles = std::move(*ctx);
    return c;
  }
  certs::acme::ManagerOptions options;
  options.client.directoryURL = f.acmeDirectory;
  options.client.http.caFile = f.acmeRoots;
  // The client runs under c.stop, so cancelling it in run() ends a pending ACME exchange.
  options.client.context = c.stop;
  // The gateway answers the challenges on its own ports.
  options.http01 = c.responder;
  // Empty listen addresses keep the manager from opening ports of its own; the gateway's TLS port
  // and port 80 serve its challenges instead.
  options.httpListen = options.tlsListen = "";
  // Visitors' bytes go unchanged to services that mostly speak HTTP/1.1.
  options.alpn = {"http/1.1", "acme-tls/1"};
  options.logger = log.named("acme");
  // The last field is the DNS-01 challenge provider, which stays null unless --dns-hook is given.
  certs::LetsEncryptParam param{s.options.domain, f.acmeEmail, f.certDir, nullptr};
  if (!f.dnsHook.empty()) {
    param.ChallengeProvider = std::make_shared<DNSHook>(f.dnsHook);
  }
  auto tls = certs::NewServerTLS(s.authority.cert.get(), param, std::move(options));
  if (!tls.ok()) {
    return tls.error();
  }
  c.acme = std::move(*tls);
  return c;
}

// Runs the gateway from setup to shutdown and returns the first error. A stop by signal returns an
// empty Error, which Main turns into exit status 0. Order matters: the TLS context is configured
// before Gateway::create takes it, every listener is open before certificates are obtained, and
// the caller must already have blocked stopSignals.
Error run(const Flags& f, const sigset_t& stopSignals) {
  Logger log = Logger::console().named("gateway");
  auto setup = check(f);
  if (!setup.ok()) {
    return setup.error();
  }
  auto certs = certificates(f, *setup, log);
  if (!certs.ok()) {
    return certs.error();
  }
  // Applied to whichever context certificates() chose, before the gateway is created with it.
  if (Error err = ConfigurePort(certs->context(), certs::acme::HasAESNI()); !err.ok()) {
    return err;
  }
  auto loop = h2::Loop::create();
  if (!loop.ok()) {
    return loop.error();
  }
  // The gateway receives certs->context() now, before any ACME certificate has been obtained.
  auto gw = Gateway::create(**loop, setup->options, certs->context(), log);
  if (!gw.ok()) {
    return gw.error();
  }
  std::atomic<bool> draining = false;  // before the admin server, which reads it
  std::unique_ptr<HttpServer> port80, admin;
  if (f.httpListen != "off") {
    auto srv = HttpServer::Listen(**loop, f.httpListen, {},
                                  HTTPPortHandler(setup->options.domain, certs->responder));
    if (!srv.ok()) {
      return srv.error().wrap("--http-listen");
    }
    port80 = std::move(*srv);
  }
  if (f.admin != "off") {
    // The admin handler captures this raw pointer, which is why admin is reset before the gateway
    // at shutdown.
    Gateway* g = gw->get();
    auto srv = HttpServer::Listen(
        **loop, f.admin, {},
        AdminHandler([g] { return g->metricsText(); }, [&draining] { return draining.load(); }));
    if (!srv.ok()) {
      return srv.error().wrap("--admin");
    }
    admin = std::move(*srv);
  }
  std::string tcp;
  // Builds text such as "2222=my-app-01" for the log. The bound port is read from
  // Gateway::tcpPorts() at the same index as the flag, so the two lists are treated as parallel.
  for (size_t i = 0; i < setup->options.tcpPorts.size(); ++i) {
    const TCPPort& p = setup->options.tcpPorts[i];
    tcp += (tcp.empty() ? "" : " ") + std::to_string((*gw)->tcpPorts()[i]) + "=" + p.tunnel;
  }
  log.info("listening",
           {Field::string("version", std::string(Version())),
            Field::string("domain", setup->options.domain), Field::string("listen", f.listen),
            Field::uinteger("port", (*gw)->tlsPort()), Field::string("tcp", tcp)});
  // Stays 0 until a stop signal arrives; a non-zero value later skips both the certificate result
  // and the final wait.
  int sig = 0;
  if (certs->acme) {
    log.info("obtaining certificates", {Field::string("directory", f.acmeDirectory)});
    // Obtaining may wait minutes on the ACME server; a stop signal meanwhile
    // stops the gateway as it would once serving.
    Error obtained;
    std::atomic<bool> done = false;
    // Obtain runs on its own thread so this one can keep taking signals. done is atomic because
    // both threads touch it, and `obtained` is read only after the join.
    std::thread obtaining([&] {
      obtained = certs->acme->Obtain();
      done = true;
    });
    // Polls every 100 ms: sigtimedwait returns a positive signal number when SIGINT or SIGTERM is
    // pending; otherwise the loop checks done again.
    const timespec tick{0, 100'000'000};
    while (!done && sig == 0) {
      if (int s = sigtimedwait(&stopSignals, nullptr, &tick); s > 0) {
        sig = s;
        // Cancelling ends the ACME exchanges, so Obtain returns and the join below does not wait
        // on the ACME server.
        certs->stop.cancel();
      }
    }
    obtaining.join();
    // When a signal cut the obtain short, its error is dropped and the gateway drains as for any
    // other stop.
    if (sig == 0) {
      if (!obtained.ok()) {
        return obtained;
      }
      log.info("certificates ready");
    }
  }
  if (sig == 0) {
    // Blocks until SIGINT or SIGTERM; this works only because Main blocked both signals before any
    // thread started.
    sigwait(&stopSignals, &sig);
  }
  // Set before draining, so the admin handler sees the drain while open streams finish.
  draining = true;
  log.info("stopping", {Field::string("signal", sig == SIGINT ? "SIGINT" : "SIGTERM"),
                        Field::string("drain_timeout", FormatDuration(setup->drainTimeout))});
  (*gw)->drain(setup->drainTimeout);
  // The listeners go first. admin must be gone before gw->reset(), because its handler holds the
  // raw Gateway pointer and reads `draining`, a local of this function.
  port80.reset();
  admin.reset();
  gw->reset();
  log.info("stopped");
  return {};
}

}  // namespace

// Sets up the process, parses the flags and runs the gateway. It returns 0 for a clean stop or
// --version, app.exit's code for help, and 1 for a parse or run error.
int Main(int argc, char** argv) {
  // Taken synchronously by run(); blocked before any thread starts, so that
  // every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A malformed hello is answered through our own refusal; protobuf's
  // complaint would be a stray line outside the log format.
  google::protobuf::SetLogHandler(nullptr);
  // Raised before run() opens any socket, since every agent and visitor connection holds
  // descriptors.
  h2::RaiseOpenFileLimit();

  CLI::App app("kelvo-gateway: the public side of kelvo tunnels", kName);
  app.set_help_flag("-h,--help", std::string("help for ") + kName);
  app.set_version_flag("--version", std::string(Version()), std::string("version for ") + kName);
  Flags flags;
  addFlags(app, flags);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // app.exit prints the help text and gives the exit code.
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    // The exception carries the version string, printed here in this program's own "NAME version
    // V" form.
    std::cout << kName << " version " << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  if (Error err = run(flags, stopSignals); !err.ok()) {
    std::cerr << "Error: " << err.text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kelvo::cmd::gateway

int main(int argc, char** argv) { return kelvo::cmd::gateway::Main(argc, argv); }
