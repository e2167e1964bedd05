// Test support: Debian's pebble and pebble-challtestsrv on loopback ports of
// their own, started through scripts/pebble and stopped by the PIDs it
// recorded, plus a DNS-01 provider that publishes through challtestsrv.
//
//   auto pebble = testing::Pebble::Start();       // skip the test when null
//   ManagerOptions opts = pebble->Options();      // directory, trust root, ports
//   opts.dns01 = std::make_shared<testing::ChallTestDNS>(pebble->MgmtURL());
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "certs/acme/challenge.h"
#include "certs/acme/http.h"
#include "certs/acme/manager.h"

namespace kelvo::certs::acme::testing {

inline std::string sourceDir() {
  const char* s = std::getenv("KELVO_SOURCE_DIR");
  if (s != nullptr && *s != '\0') {
    return s;
  }
#ifdef KELVO_ACME_SOURCE_DIR
  return KELVO_ACME_SOURCE_DIR;
#else
  return ".";
#endif
}

inline bool havePebble() {
  return std::system(
             "command -v pebble >/dev/null 2>&1 && "
             "command -v pebble-challtestsrv >/dev/null 2>&1") == 0;
}

// Ports the kernel reports free right now; all held open together so they differ.
inline std::vector<uint16_t> freePorts(size_t n) {
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no free loopback port";
    }
    fds.push_back(fd);
    ports.push_back(ntohs(a.sin_port));
  }
  for (int fd : fds) {
    ::close(fd);
  }
  return ports;
}

class Pebble {
 public:
  // Null (with the reason in *why) when pebble is missing or does not start.
  // Tests skip only in the first case: a pebble that fails to start is a fault.
  static std::unique_ptr<Pebble> Start(std::string* why) {
    if (!havePebble()) {
      *why = "pebble is not installed (scripts/install-deps installs it)";
      return nullptr;
    }
    std::string tmpl = ::testing::TempDir() + "pebble-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      *why = "mkdtemp failed";
      return nullptr;
    }
    auto ports = freePorts(5);
    std::unique_ptr<Pebble> p(new Pebble(tmpl, ports));
    std::string cmd = sourceDir() + "/scripts/pebble start " + tmpl;
    for (auto port : ports) {
      cmd += " " + std::to_string(port);
    }
    cmd += " " + std::to_string(::getpid());
    if (std::system(cmd.c_str()) != 0) {
      *why = "scripts/pebble start failed";
      return nullptr;
    }
    p->started_ = true;
    return p;
  }

  ~Pebble() {
    if (started_) {
      std::string cmd = sourceDir() + "/scripts/pebble stop " + dir_;
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string DirectoryURL() const {
    return "https://127.0.0.1:" + std::to_string(ports_[0]) + "/dir";
  }
  std::string RootFile() const { return dir_ + "/root.pem"; }
  uint16_t HTTPPort() const { return ports_[1]; }
  uint16_t TLSPort() const { return ports_[2]; }
  std::string MgmtURL() const { return "http://127.0.0.1:" + std::to_string(ports_[4]); }

  // Manager options that talk to this pebble with short limits.
  ManagerOptions Options() const {
    ManagerOptions o;
    o.client.directoryURL = DirectoryURL();
    o.client.http.caFile = RootFile();
    o.client.pollLimit = std::chrono::seconds(30);
    o.client.pollInterval = std::chrono::milliseconds(100);
    o.httpListen = "127.0.0.1:" + std::to_string(HTTPPort());
    o.tlsListen = "127.0.0.1:" + std::to_string(TLSPort());
    o.email = "ops@example.test";
    o.logger = Logger::discard();
    return o;
  }

 private:
  Pebble(std::string dir, std::vector<uint16_t> ports)
      : dir_(std::move(dir)), ports_(std::move(ports)) {}
  std::string dir_;
  std::vector<uint16_t> ports_;
  bool started_ = false;
};

// A DNS-01 provider over challtestsrv's management API; records its calls.
class ChallTestDNS : public ChallengeProvider {
 public:
  explicit ChallTestDNS(std::string mgmtURL) : mgmt_(std::move(mgmtURL)) {}

  Error Present(const std::string& domain, const std::string&,
                const std::string& keyAuth) override {
    record("present " + domain);
    auto rec = DNS01RecordFor(domain, keyAuth);
    return call("/set-txt", {{"host", rec.fqdn}, {"value", rec.value}});
  }
  Error CleanUp(const std::string& domain, const std::string&,
                const std::string& keyAuth) override {
    record("cleanup " + domain);
    return call("/clear-txt", {{"host", DNS01RecordFor(domain, keyAuth).fqdn}});
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  Error call(const std::string& path, const nlohmann::json& body) {
    HttpClient http;
    auto res = http.Do({.method = "POST", .url = mgmt_ + path, .headers = {}, .body = body.dump()});
    if (!res.ok()) {
      return res.error();
    }
    if (res->status != 200) {
      return Error::make("challtestsrv " + path + ": http " + std::to_string(res->status));
    }
    return Error();
  }

  std::string mgmt_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace kelvo::certs::acme::testing
