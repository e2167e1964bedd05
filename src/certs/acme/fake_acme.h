// Test support: a scripted ACME server over https on loopback, for the
// answers a real server would never give (malformed JSON, problem documents,
// challenges that stay pending). By default it walks one order through to a
// pending authorization; a test replaces the answer for any path. Over plain
// HTTP it stands in for an OCSP responder, or for a URL that must not be
// contacted.
//
//   FakeACME fake;
//   fake.On("POST /account", [](const FakeRequest&) { return FakeReply{400, ...}; });
//   ClientOptions o; o.directoryURL = fake.DirectoryURL(); o.http.caFile = fake.CAFile();
#pragma once

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/openssl_ptr.h"
#include "certs/acme/challenge.h"
#include "certs/acme/jws.h"
#include "certs/test_util.h"

namespace kelvo::certs::acme::testing {

// One received request as the handler and the log see it; the JWS fields stay default-constructed
// unless the body parses as a JSON object with a "protected" member.
struct FakeRequest {
  std::string method;
  std::string path;
  std::string body;
  // Parsing is done with exceptions off, so undecodable base64 or bad JSON leaves a discarded
  // value here; a discarded value is not an object, so later is_object() checks reject it.
  nlohmann::json protectedHeader;  // of a JWS body; null otherwise
  nlohmann::json payload;          // null for POST-as-GET or non-JSON
  std::string signingInput;        // protected "." payload, as signed
  std::string signature;           // decoded r||s
};

// A handler's answer; the server adds Content-Type, Replay-Nonce, Connection and Content-Length
// itself.
struct FakeReply {
  long status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
  // Extra raw header lines, each written verbatim as "Name: value" followed by CRLF.
  std::vector<std::string> headers = {};
};

// Decodes unpadded base64url and returns an empty string on any character outside the alphabet,
// '=' included, so padded input decodes to nothing.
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
    // Bits pile up six at a time and a byte is taken once eight are pending; for "TWE" (19, 22, 4)
    // the output is 'M' then 'a', and the last two leftover bits are dropped.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

// What a test certificate says; times are offsets from now.
struct LeafSpec {
  // The defaults give a certificate valid from one hour ago until 90 days from now.
  explicit LeafSpec(std::vector<std::string> names, std::string cn = "", long before = -3600,
                    long after = 90L * 24 * 3600)
      : altNames(std::move(names)), commonName(std::move(cn)), notBefore(before), notAfter(after) {}

  std::vector<std::string> altNames;  // "DNS:<name>", "IP:<address>"
  std::string commonName;             // none when empty
  long notBefore;
  long notAfter;
};

// A self-signed certificate of `spec` for `key`, as PEM.
inline std::string IssuePEM(EVP_PKEY* key, const LeafSpec& spec) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  // Shared across calls and atomic so certificates made on different threads get distinct serials;
  // the first one issued is 101.
  static std::atomic<long> serial{100};
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.notAfter);
  if (!spec.commonName.empty()) {
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1,
                               -1, 0);
  }
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key);
  std::string sans;
  for (const auto& n : spec.altNames) {
    sans += (sans.empty() ? "" : ",") + n;
  }
  if (!sans.empty()) {
    X509ExtensionPtr san(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, sans.c_str()));
    EXPECT_NE(san, nullptr) << sans;
    X509_add_ext(cert.get(), san.get(), -1);
  }
  // Signed by a key of its own: the checks under test do not look at the issuer.
  auto signer = NewP256Key();
  EXPECT_TRUE(signer.ok());
  EXPECT_GT(X509_sign(cert.get(), signer->get(), EVP_sha256()), 0);
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, size_t(n));
}

// The private key as PEM.
inline std::string KeyPEM(EVP_PKEY* key) {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, size_t(n));
}

// Each connection carries one request and its reply; the routes, the request log and the nonce
// bookkeeping are shared by all connection handlers under mu_.
class FakeACME {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  enum class Scheme { kHTTPS, kHTTP };

  // makeTLS runs before listening because serve and the scheme in base_ both depend on whether
  // tls_ is set; port 0 lets the system pick a free port, which is then read back for base_.
  explicit FakeACME(Scheme scheme = Scheme::kHTTPS) {
    if (scheme == Scheme::kHTTPS) {
      makeTLS();
    }
    auto server = ChallengeServer::Listen("127.0.0.1:0", [this](int fd) { serve(fd); });
    EXPECT_TRUE(server.ok()) << server.error().text();
    base_ =
        std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string((*server)->Port());
    server_ = std::move(*server);
    defaults();
  }

  // The file holding the one certificate to trust for the https server
  // (self-signed for 127.0.0.1); empty over plain HTTP.
  std::string CAFile() const { return tls_ ? dir_.file("ca.pem") : ""; }

  std::string Base() const { return base_; }
  std::string DirectoryURL() const { return base_ + "/dir"; }

  // Replaces the answer to "METHOD /path".
  void On(const std::string& route, Handler h) {
    std::lock_guard lock(mu_);
    routes_[route] = std::move(h);
  }

  // Matches the exact string "METHOD /path" and returns copies, so the log can keep growing while
  // a test inspects the result.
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

  // Every request received, in order.
  std::vector<FakeRequest> AllRequests() const {
    std::lock_guard lock(mu_);
    return log_;
  }

  // Whether `nonce` was handed out by this server and not used before.
  bool FreshNonce(const std::string& nonce) const {
    std::lock_guard lock(mu_);
    // The issued_ check comes first, so at() only runs for a nonce this server issued; a count of
    // exactly one means it was sent back once.
    return issued_.count(nonce) == 1 && usedCount_.at(nonce) == 1;
  }

  // The status appears both as the HTTP code and inside the problem document.
  static FakeReply Problem(long status, const std::string& type, const std::string& detail) {
    nlohmann::json j = {{"type", type}, {"detail", detail}, {"status", status}};
    return {status, j.dump(), "application/problem+json"};
  }

  // A single pending http-01 challenge whose URL is served by the default "POST /chall/1" route.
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
  // The default walk is GET /dir, HEAD /nonce, POST /account, POST /order, POST /authz/1, POST
  // /chall/1; every default handler answers the same way each time, so the authorization stays
  // pending. The lambdas read base_ when they are called.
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

  void makeTLS() {
    auto key = NewP256Key();
    ASSERT_TRUE(key.ok());
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("fake acme"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key->get());
    X509ExtensionPtr san(
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1"));
    X509_add_ext(cert.get(), san.get(), -1);
    ASSERT_GT(X509_sign(cert.get(), key->get(), EVP_sha256()), 0);
    BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(out.get(), cert.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(out.get(), &data);
    testutil::writeFile(dir_.file("ca.pem"), std::string(data, size_t(n)));
    tls_.reset(SSL_CTX_new(TLS_server_method()));
    ASSERT_EQ(SSL_CTX_use_certificate(tls_.get(), cert.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(tls_.get(), key->get()), 1);
  }

  // A handshake failure drops the connection without a reply; the error queue is cleared so the
  // failure does not show up in later OpenSSL calls on this thread.
  void serve(int rawFd) {
    SslPtr ssl;
    if (tls_) {
      ssl.reset(SSL_new(tls_.get()));
      if (!ssl || SSL_set_fd(ssl.get(), rawFd) != 1 || SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        return;
      }
    }
    auto recvSome = [&](char* b, size_t len) -> ssize_t {
      return ssl ? SSL_read(ssl.get(), b, int(len)) : ::recv(rawFd, b, len, 0);
    };
    auto sendAll = [&](const std::string& bytes) {
      if (ssl) {
        SSL_write(ssl.get(), bytes.data(), int(bytes.size()));
        // close_notify is sent right after the reply, which matches the Connection: close header.
        SSL_shutdown(ssl.get());
      } else {
        ::send(rawFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
    };
    std::string req;
    char buf[4096];
    size_t headerEnd = std::string::npos;
    // Reads until the blank line that ends the headers; a peer that sends 64 KiB or more without
    // one, or that closes early, gets no reply at all.
    while ((headerEnd = req.find("\r\n\r\n")) == std::string::npos && req.size() < 65536) {
      ssize_t n = recvSome(buf, sizeof buf);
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
      // 15 is the length of "content-length:"; stoul skips the spaces after the colon.
      contentLength = std::stoul(lowerHead.substr(p + 15));
    }
    while (req.size() < headerEnd + 4 + contentLength) {
      ssize_t n = recvSome(buf, sizeof buf);
      if (n <= 0) {
        return;
      }
      req.append(buf, size_t(n));
    }
    FakeRequest r;
    // For "POST /account HTTP/1.1" the method is "POST" and the path is "/account"; any query
    // string stays part of the path and so part of the route key.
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
        // A JWS without a nonce is counted under the empty key, and a nonce this server never
        // issued gets a count but never passes FreshNonce.
        usedCount_[r.protectedHeader.value("nonce", "")]++;
      }
      // The request is logged before its handler runs, so a handler that calls Requests sees the
      // request it is handling.
      log_.push_back(r);
      auto it = routes_.find(r.method + " " + r.path);
      if (it != routes_.end()) {
        // The handler is copied out and run after the lock is released, so it may call On,
        // Requests or FreshNonce without deadlocking on the non-recursive mutex.
        h = it->second;
      }
      // Every reply, including a 404, hands out a new nonce ("nonce-1", "nonce-2", ...) whose use
      // count starts at zero.
      nonce = "nonce-" + std::to_string(++nonces_);
      issued_.insert(nonce);
      usedCount_[nonce] = 0;
    }
    // A path with no route gets 404 with an empty text/plain body.
    FakeReply reply = h ? h(r) : FakeReply{404, "", "text/plain"};
    // The reason phrase is always "X". For HEAD, Content-Length is 0 and no body is sent, whatever
    // the handler returned.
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
    sendAll(res);
  }

  testutil::TempDir dir_;
  SslCtxPtr tls_;
  std::string base_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<FakeRequest> log_;
  // issued_ holds only nonces this server handed out, while usedCount_ also counts every nonce
  // clients sent back.
  std::set<std::string> issued_;
  std::map<std::string, int> usedCount_;
  int nonces_ = 0;
  // Last: stopped (and joined) before the state its handler uses goes away.
  std::unique_ptr<ChallengeServer> server_;
};

}  // namespace kelvo::certs::acme::testing
