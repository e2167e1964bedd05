// The ACME protocol (RFC 8555) as the certificate manager needs it: the
// directory, nonces, the account, and one order for one name from creation
// to the downloaded chain.
//
//   Client acme(options, accountKey);
//   if (auto err = acme.Register("ops@example.com"); !err.ok()) return err;
//   auto order = acme.NewOrder("example.com");
//   for (auto& url : order->authorizations) { ... acme.Authorization(url) ... }
//
// Only https URLs are contacted, the directory's and every one the server
// hands out; any other ends the call with "... refusing a URL that is not
// https: <url>" before anything is sent (or signed) for it.
// Every server answer that is not what the protocol promises ends in an error;
// an ACME problem document becomes an error whose text is "<type>: <detail>"
// and which carries a Problem payload. Calls on one Client are serialised by
// its caller (the manager); the Client itself holds a lock only for the nonce.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/openssl_ptr.h"
#include "certs/acme/http.h"

namespace kelvo::certs::acme {

inline constexpr char kLetsEncryptDirectory[] = "https://acme-v02.api.letsencrypt.org/directory";

// An ACME problem document (RFC 7807), found on an error with find<Problem>().
struct Problem : ErrorPayload {
  std::string type;  // e.g. "urn:ietf:params:acme:error:badNonce"
  std::string detail;
  long status = 0;
};

struct Directory {
  std::string newNonce;
  std::string newAccount;
  std::string newOrder;
  std::string termsOfService;
};

struct Challenge {
  std::string type;  // "http-01", "dns-01", "tls-alpn-01"
  std::string url;
  std::string token;
  std::string status;
};

struct Authorization {
  std::string url;
  std::string identifier;  // the DNS name, without "*." for a wildcard
  bool wildcard = false;
  std::string status;  // pending, valid, invalid, ...
  std::vector<Challenge> challenges;
  Error failure;  // the failed challenge's problem, when status is invalid
};

struct Order {
  std::string url;
  std::string status;  // pending, ready, processing, valid, invalid
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  Error failure;  // the order's problem, when it has one
};

struct ClientOptions {
  std::string directoryURL = kLetsEncryptDirectory;
  HttpOptions http;
  // How long to wait for an authorization or an order to settle.
  std::chrono::milliseconds pollLimit{std::chrono::minutes(3)};
  // The poll interval when the server sends no Retry-After; also its floor.
  std::chrono::milliseconds pollInterval{1000};
  // Upper bound for one Retry-After, so a server cannot park us past pollLimit.
  std::chrono::milliseconds maxRetryAfter{std::chrono::seconds(10)};
  // Ends the waits between polls and the exchange in flight once
  // cancelled: whoever stops the client need not wait for a poll limit or an
  // HTTP timeout. It replaces `http.context`.
  Context context = Context::background();
};

class Client {
 public:
  // `accountKey` must be a P-256 key; the Client borrows it.
  Client(ClientOptions options, EVP_PKEY* accountKey);

  // Fetches the directory once; later calls return the cached copy.
  Result<Directory> GetDirectory();

  // Registers the account (or finds the existing one for this key) with the
  // terms of service agreed and `email` as contact when not empty; sets the
  // account URL used as "kid" from then on.
  Error Register(const std::string& email);
  // Uses an account registered earlier.
  void SetAccountURL(std::string url) { accountURL_ = std::move(url); }
  const std::string& AccountURL() const { return accountURL_; }

  Result<Order> NewOrder(const std::string& name);
  Result<Order> GetOrder(const std::string& url);
  Result<Authorization> GetAuthorization(const std::string& url);
  // Tells the server the challenge is ready to be checked.
  Error Accept(const Challenge& ch);

  // Polls until the authorization leaves "pending"; fails unless it is valid.
  Result<Authorization> WaitAuthorization(const std::string& url);

  // Sends the CSR (DER) and polls the order until it is valid.
  Result<Order> Finalize(const Order& order, const std::string& csrDer);
  // Polls until the order is ready (all authorizations valid) or fails.
  Result<Order> WaitOrderReady(const std::string& url);

  // The PEM chain of a valid order, leaf first.
  Result<std::string> DownloadCertificate(const std::string& url);

 private:
  struct Reply {
    HttpResponse http;
    std::string location;
  };

  // A signed POST; retries once when the server rejects the nonce.
  Result<Reply> post(const std::string& url, const std::string& payload, bool useJWK = false);
  Result<std::string> nonce();
  void keepNonce(const HttpResponse& res);
  std::chrono::milliseconds retryAfter(const HttpResponse& res) const;
  // POST-as-GET of an order or authorization, parsed.
  Result<Order> fetchOrder(const std::string& url, std::chrono::milliseconds* wait);
  Result<Authorization> fetchAuthorization(const std::string& url, std::chrono::milliseconds* wait);

  ClientOptions options_;
  HttpClient http_;
  EVP_PKEY* key_;
  std::optional<Directory> dir_;
  std::string accountURL_;
  std::mutex nonceMu_;
  std::string nonce_;  // ABSL_GUARDED_BY(nonceMu_)
};

// Checks a certificate before it is stored or served, so that a hostile or
// broken server cannot make us present another name's certificate, one that
// no client accepts, or one we cannot use: the leaf's subject alternative
// names are exactly the DNS name `name` (compared without regard to case),
// its common name, if any, is `name` too, `now` lies within its validity, and
// `key` is its private key. Errors:
//   "certificate does not cover exactly <name>: it names <DNS:a, IP:b, ...>"
//   "certificate does not cover exactly <name>: its common name is <cn>"
//   "certificate not valid before <time>" / "certificate expired at <time>"
//   "certificate does not match its key"
Error CheckCertificate(X509* leaf, EVP_PKEY* key, const std::string& name,
                       std::chrono::system_clock::time_point now);

// The error made from a problem document: "<type>: <detail>" with a Problem
// payload; anything else that is not JSON becomes "http <status>: <body start>".
Error ProblemError(const HttpResponse& res);

}  // namespace kelvo::certs::acme
