// kelvo-devgw: a development gateway for trying the agent on one machine and
// for benchmarks. It accepts agents whose tunnel certificates come from the
// given authority, admits every hello, and turns each TCP connection to its
// public port into one stream to the newest agent.
//
//   kelvo-devgw --client-ca ca.secrets --name '*.tunnels.test'
//               --trust-out gateway-root.pem --public 127.0.0.1:8080
//
// The gateway's own certificate comes from a throwaway root made at start and
// written to --trust-out: give that file to the agent as SSL_CERT_FILE.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>

#include "base/logger.h"
#include "certs/pem.h"
#include "h2/client.h"
#include "h2/loop.h"
#include "net/tcp.h"
#include "testing/gateway.h"
#include "testing/h2_public_port.h"
#include "testing/test_ca.h"

namespace kelvo::testing {
namespace {

using namespace std::chrono_literals;

// The authority's certificate as PEM, from its secrets file or a PEM file.
Result<std::string> clientAuthority(const std::string& path) {
  if (auto bundle = certs::PEMFromFile(path); bundle.ok()) {
    return bundle->Cert;
  }
  std::ifstream in(path);
  if (!in) {
    return Error::make("open " + path);
  }
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Error::make(path + ": neither a secrets file nor a PEM certificate");
  }
  return text.str();
}

Error run(const std::string& clientCA, const std::vector<std::string>& names,
          const std::string& listen, const std::string& publicAddr, const std::string& trustOut) {
  Logger log = Logger::console().named("devgw");
  auto authority = clientAuthority(clientCA);
  if (!authority.ok()) {
    return authority.error().wrap("client CA");
  }
  auto root = TestCA::create("kelvo-devgw root");
  if (!root.ok()) {
    return root.error();
  }
  if (Error err = (*root)->writeCertFile(trustOut); !err.ok()) {
    return err.wrap("trust-out");
  }
  auto listenAt = net::SplitHostPort(listen);
  auto publicAt = net::SplitHostPort(publicAddr);
  if (!listenAt.ok() || !publicAt.ok()) {
    return Error::make("--listen and --public take host:port");
  }
  GatewayOptions options;
  options.host = listenAt->first;
  options.port = static_cast<uint16_t>(std::stoi(listenAt->second));
  options.dnsNames = names;
  options.clientCAPEM = *authority;
  auto gateway = TestGateway::start(**root, options);
  if (!gateway.ok()) {
    return gateway.error().wrap("listen");
  }
  uint16_t publicPort = static_cast<uint16_t>(std::stoi(publicAt->second));
  log.info("listening", {Field::string("gateway", listen), Field::string("public", publicAddr),
                         Field::string("trust", trustOut)});

  // One loop runs every agent connection and every public connection.
  auto loop = h2::Loop::create();
  if (!loop.ok()) {
    return loop.error();
  }
  auto onLoop = [&](auto&& f) {
    std::promise<void> done;
    (*loop)->post([&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  };

  // Signals are taken synchronously, so the loop below owns every shutdown.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  std::unique_ptr<H2PublicPort> port;
  std::unique_ptr<h2::Client> agent;  // loop thread only
  for (;;) {
    struct timespec none {};
    if (sigtimedwait(&stopSignals, nullptr, &none) > 0) {
      break;
    }
    auto conn = (*gateway)->nextConnection(200ms);
    if (!conn.ok() || !conn->conn) {
      bool gone = false;
      onLoop([&] { gone = agent && agent->closed(); });
      if (gone) {
        log.info("agent gone");
        port.reset();
        onLoop([&] { agent.reset(); });
      }
      continue;
    }
    std::string from = conn->conn->remoteAddr();
    // The newest agent takes over the public port; the one before goes.
    Error err;
    onLoop([&, c = std::move(conn->conn)]() mutable {
      if (port) {
        port->setAgent(nullptr);
      }
      agent.reset();
      auto client = h2::Client::start(**loop, std::move(c));
      if (!client.ok()) {
        err = client.error();
        return;
      }
      agent = std::move(*client);
    });
    if (!err.ok()) {
      log.warn("agent", {Field::error(err)});
      continue;
    }
    if (!port) {
      auto pub = H2PublicPort::create(**loop, publicAt->first, publicPort);
      if (!pub.ok()) {
        onLoop([&] { agent.reset(); });
        return pub.error().wrap("public port");
      }
      port = std::move(*pub);
    }
    onLoop([&] { port->setAgent(agent.get()); });
    log.info("agent connected", {Field::string("from", from)});
  }
  port.reset();
  onLoop([&] { agent.reset(); });
  log.info("stopping");
  return {};
}

}  // namespace
}  // namespace kelvo::testing

int main(int argc, char** argv) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before any thread starts, so that every thread inherits the mask.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  CLI::App app("development gateway for kelvo agents", "kelvo-devgw");
  std::string clientCA, listen = "127.0.0.1:443", publicAddr = "127.0.0.1:8080",
                        trustOut = "kelvo-devgw-root.pem";
  std::vector<std::string> names = {"localhost"};
  app.add_option("--client-ca", clientCA,
                 "the tunnel authority: its secrets file (kelvo-ca init) or PEM certificate")
      ->required();
  app.add_option("--name", names, "names on the gateway certificate (wildcards allowed)");
  app.add_option("--listen", listen, "where agents connect");
  app.add_option("--public", publicAddr, "where outside connections come in");
  app.add_option("--trust-out", trustOut, "file for the root the agent must trust");
  CLI11_PARSE(app, argc, argv);
  kelvo::Error err = kelvo::testing::run(clientCA, names, listen, publicAddr, trustOut);
  if (!err.ok()) {
    std::cerr << "Error: " << err.text() << "\n";
    return 1;
  }
  return 0;
}
