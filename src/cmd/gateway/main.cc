// kelvo-gateway: the tunnel service's public side. Agents connect with a
// tunnel certificate of the authority; visitors reach them through the same
// TLS port (by server name) or through plain TCP ports bound to a tunnel.
//
//   kelvo-gateway --authority authority.pem --listen :443 --cert gw.crt --key gw.key
//                 --tcp 2222=my-app-01
//
// SIGINT or SIGTERM drains (no new connections, open streams may finish
// within --drain-timeout) and exits with status 0.
#include <google/protobuf/stubs/logging.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/version.h"
#include "gateway/authority.h"
#include "gateway/duration.h"
#include "gateway/gateway.h"
#include "gateway/options.h"
#include "gateway/server_context.h"
#include "h2/loop.h"
#include "h2/server.h"

namespace kelvo::cmd::gateway {
namespace {

using namespace kelvo::gateway;
using std::chrono::milliseconds;

constexpr const char* kName = "kelvo-gateway";

// The command line as given, before it is checked.
struct Flags {
  std::string authority;
  std::string domain;
  std::string listen = ":443";
  std::string cert;
  std::string key;
  std::vector<std::string> tcp;
  bool proxyProtocol = false;
  std::string drainTimeout = "30s";
  std::string handshakeTimeout = "10s";
  std::string helloTimeout = "10s";
  size_t maxHandshakes = 512;
  size_t maxAgents = 1000;
  size_t maxStreamsPerTunnel = 10000;
  std::string visitorIdleTimeout = "1h";
  std::string echoInterval = "30s";
  std::string echoTimeout = "15s";
};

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
  for (const std::string& t : f.tcp) {
    auto port = ParseTCPPort(t);
    if (!port.ok()) {
      return port.error();
    }
    o.tcpPorts.push_back(*port);
  }
  o.proxyProtocol = f.proxyProtocol;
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
  if (o.echoInterval.count() <= 0 || o.echoTimeout.count() <= 0) {
    return Error::make("--echo-interval and --echo-timeout must be above zero");
  }
  if (o.handshakeTimeout.count() <= 0 || o.helloTimeout.count() <= 0) {
    return Error::make("--handshake-timeout and --hello-timeout must be above zero");
  }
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

// The TLS port's configuration. Certificates from files for now; the ACME
// source plugs in here.
Result<certs::SslCtxPtr> serverContext(const Flags& f, const Setup& s) {
  if (f.cert.empty() || f.key.empty()) {
    return Error::make("--cert and --key are needed: the gateway's certificate (for " +
                       s.options.domain + " and *." + s.options.domain + ") and its key");
  }
  return ServerContextFromFiles(f.cert, f.key, s.authority.cert.get());
}

Error run(const Flags& f, const sigset_t& stopSignals) {
  Logger log = Logger::console().named("gateway");
  auto setup = check(f);
  if (!setup.ok()) {
    return setup.error();
  }
  auto ctx = serverContext(f, *setup);
  if (!ctx.ok()) {
    return ctx.error();
  }
  auto loop = h2::Loop::create();
  if (!loop.ok()) {
    return loop.error();
  }
  auto gw = Gateway::create(**loop, setup->options, ctx->get(), log);
  if (!gw.ok()) {
    return gw.error();
  }
  std::string tcp;
  for (size_t i = 0; i < setup->options.tcpPorts.size(); ++i) {
    const TCPPort& p = setup->options.tcpPorts[i];
    tcp += (tcp.empty() ? "" : " ") + std::to_string((*gw)->tcpPorts()[i]) + "=" + p.tunnel;
  }
  log.info("listening",
           {Field::string("version", std::string(Version())),
            Field::string("domain", setup->options.domain), Field::string("listen", f.listen),
            Field::uinteger("port", (*gw)->tlsPort()), Field::string("tcp", tcp)});
  int sig = 0;
  sigwait(&stopSignals, &sig);
  log.info("stopping", {Field::string("signal", sig == SIGINT ? "SIGINT" : "SIGTERM"),
                        Field::string("drain_timeout", FormatDuration(setup->drainTimeout))});
  (*gw)->drain(setup->drainTimeout);
  gw->reset();
  log.info("stopped");
  return {};
}

}  // namespace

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
  h2::RaiseOpenFileLimit();

  CLI::App app("kelvo-gateway: the public side of kelvo tunnels", kName);
  app.set_help_flag("-h,--help", std::string("help for ") + kName);
  app.set_version_flag("--version", std::string(Version()), std::string("version for ") + kName);
  Flags flags;
  addFlags(app, flags);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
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
