// Test support: a scripted ACME server over plain HTTP on loopback, for the
// answers a real server would never give (malformed JSON, problem documents,
// challenges that stay pending). By default it walks one order through to a
// pending authorization; a test replaces the answer for any path.
//
//   FakeACME fake;
//   fake.On("POST /account", [](const FakeRequest&) { return FakeReply{400, ...}; });
//   ClientOptions o; o.directoryURL = fake.DirectoryURL();
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "certs/acme/challenge.h"

namespace kelvo::certs::acme::testing {

struct FakeRequest {
  std::string method;
  std::string path;
  std::string body;
  nlohmann::json protectedHeader;  // of a JWS body; null otherwise
  nlohmann::json payload;          // null for POST-as-GET or non-JSON
  std::string signingInput;        // protected "." payload, as signed
  std::string signature;           // decoded r||s
};

struct FakeReply {
  long status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
  std::vector<std::string> headers = {};
};

inline std::string base64URLDecode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
            : c == '_'             ? 63
                                   : -1;
    if (v < 0) {
      return {};
    }
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

class FakeACME {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  FakeACME() {
    auto server = ChallengeServer::Listen("127.0.0.1:0", [this](int fd) { serve(fd); });
    EXPECT_TRUE(server.ok()) << server.error().text();
    base_ = "http://127.0.0.1:" + std::to_string((*server)->Port());
    server_ = std::move(*server);
    defaults();
  }

  std::string Base() const { return base_; }
  std::string DirectoryURL() const { return base_ + "/dir"; }

  // Replaces the answer to "METHOD /path".
  void On(const std::string& route, Handler h) {
    std::lock_guard lock(mu_);
    routes_[route] = std::move(h);
  }

  std::vector<FakeRequest> Requests(const std::string& route) const {
    std::lock_guard lock(mu_);
    std::vector<FakeRequest> out;
    for (const auto& r : log_) {
      if (r.method + " " + r.path == route) {
        out.push_back(r);
      }
    }
    return out;
  }

  // Whether `nonce` was handed out by this server and not used before.
  bool FreshNonce(const std::string& nonce) const {
    std::lock_guard lock(mu_);
    return issued_.count(nonce) == 1 && usedCount_.at(nonce) == 1;
  }

  static FakeReply Problem(long status, const std::string& type, const std::string& detail) {
    nlohmann::json j = {{"type", type}, {"detail", detail}, {"status", status}};
    return {status, j.dump(), "application/problem+json"};
  }

  FakeReply PendingAuthz() const {
    nlohmann::json j = {{"status", "pending"},
                        {"identifier", {{"type", "dns"}, {"value", "fake.example.test"}}},
                        {"challenges",
                         {{{"type", "http-01"},
                           {"url", base_ + "/chall/1"},
                           {"token", "tok"},
                           {"status", "pending"}}}}};
    return {200, j.dump()};
  }

 private:
  void defaults() {
    On("GET /dir", [this](const FakeRequest&) {
      nlohmann::json j = {{"newNonce", base_ + "/nonce"},
                          {"newAccount", base_ + "/account"},
                          {"newOrder", base_ + "/order"}};
      return FakeReply{200, j.dump()};
    });
    On("HEAD /nonce", [](const FakeRequest&) { return FakeReply{200, ""}; });
    On("POST /account", [this](const FakeRequest&) {
      return FakeReply{
          201, R"({"status":"valid"})", "application/json", {"Location: " + base_ + "/acct/1"}};
    });
    On("POST /order", [this](const FakeRequest&) {
      nlohmann::json j = {{"status", "pending"},
                          {"authorizations", {base_ + "/authz/1"}},
                          {"finalize", base_ + "/finalize/1"}};
      return FakeReply{201, j.dump(), "application/json", {"Location: " + base_ + "/order/1"}};
    });
    On("POST /authz/1", [this](const FakeRequest&) { return PendingAuthz(); });
    On("POST /chall/1", [](const FakeRequest&) { return FakeReply{}; });
  }

  void serve(int fd) {
    std::string req;
    char buf[4096];
    size_t headerEnd = std::string::npos;
    while ((headerEnd = req.find("\r\n\r\n")) == std::string::npos && req.size() < 65536) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        return;
      }
      req.append(buf, size_t(n));
    }
    if (headerEnd == std::string::npos) {
      return;
    }
    size_t contentLength = 0;
    std::string lowerHead = req.substr(0, headerEnd);
    for (auto& c : lowerHead) {
      c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    if (auto p = lowerHead.find("content-length:"); p != std::string::npos) {
      contentLength = std::stoul(lowerHead.substr(p + 15));
    }
    while (req.size() < headerEnd + 4 + contentLength) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        return;
      }
      req.append(buf, size_t(n));
    }
    FakeRequest r;
    std::string line = req.substr(0, req.find("\r\n"));
    r.method = line.substr(0, line.find(' '));
    std::string url = line.substr(r.method.size() + 1);
    r.path = url.substr(0, url.find(' '));
    r.body = req.substr(headerEnd + 4, contentLength);
    auto jws = nlohmann::json::parse(r.body, nullptr, false);
    if (jws.is_object() && jws.contains("protected")) {
      std::string prot = jws.value("protected", "");
      std::string pay = jws.value("payload", "");
      r.protectedHeader = nlohmann::json::parse(base64URLDecode(prot), nullptr, false);
      r.payload = nlohmann::json::parse(base64URLDecode(pay), nullptr, false);
      r.signingInput = prot + "." + pay;
      r.signature = base64URLDecode(jws.value("signature", ""));
    }
    Handler h;
    std::string nonce;
    {
      std::lock_guard lock(mu_);
      if (r.protectedHeader.is_object()) {
        usedCount_[r.protectedHeader.value("nonce", "")]++;
      }
      log_.push_back(r);
      auto it = routes_.find(r.method + " " + r.path);
      if (it != routes_.end()) {
        h = it->second;
      }
      nonce = "nonce-" + std::to_string(++nonces_);
      issued_.insert(nonce);
      usedCount_[nonce] = 0;
    }
    FakeReply reply = h ? h(r) : FakeReply{404, "", "text/plain"};
    std::string res = "HTTP/1.1 " + std::to_string(reply.status) +
                      " X\r\nContent-Type: " + reply.contentType + "\r\nReplay-Nonce: " + nonce +
                      "\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(r.method == "HEAD" ? 0 : reply.body.size()) + "\r\n";
    for (const auto& hd : reply.headers) {
      res += hd + "\r\n";
    }
    res += "\r\n";
    if (r.method != "HEAD") {
      res += reply.body;
    }
    ::send(fd, res.data(), res.size(), MSG_NOSIGNAL);
  }

  std::string base_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<FakeRequest> log_;
  std::set<std::string> issued_;
  std::map<std::string, int> usedCount_;
  int nonces_ = 0;
  // Last: stopped (and joined) before the state its handler uses goes away.
  std::unique_ptr<ChallengeServer> server_;
};

}  // namespace kelvo::certs::acme::testing
