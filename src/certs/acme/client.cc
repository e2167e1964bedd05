#include "certs/acme/client.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>

#include "certs/acme/jws.h"

namespace kelvo::certs::acme {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kBadNonce[] = "urn:ietf:params:acme:error:badNonce";

Result<json> parseObject(const HttpResponse& res, const char* what) {
  json j = json::parse(res.body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return Error::make(std::string("malformed ") + what + " from server: not a JSON object");
  }
  return j;
}

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Error problemFromJSON(const json& j, long status) {
  auto p = std::make_shared<Problem>();
  p->type = str(j, "type");
  p->detail = str(j, "detail");
  p->status = status;
  std::string text = p->type.empty() ? "unknown problem" : p->type;
  if (!p->detail.empty()) {
    text += ": " + p->detail;
  }
  return Error::withPayload(text, std::move(p));
}

Result<Order> parseOrder(const HttpResponse& res, std::string url) {
  auto j = parseObject(res, "order");
  if (!j.ok()) {
    return j.error();
  }
  Order o;
  o.url = std::move(url);
  o.status = str(*j, "status");
  o.finalize = str(*j, "finalize");
  o.certificate = str(*j, "certificate");
  if (auto it = j->find("authorizations"); it != j->end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) {
        o.authorizations.push_back(a.get<std::string>());
      }
    }
  }
  if (auto it = j->find("error"); it != j->end() && it->is_object()) {
    o.failure = problemFromJSON(*it, 0);
  }
  if (o.status.empty() || o.finalize.empty()) {
    return Error::make("malformed order from server: no status or finalize URL");
  }
  return o;
}

Result<Authorization> parseAuthorization(const HttpResponse& res, std::string url) {
  auto j = parseObject(res, "authorization");
  if (!j.ok()) {
    return j.error();
  }
  Authorization a;
  a.url = std::move(url);
  a.status = str(*j, "status");
  if (auto it = j->find("identifier"); it != j->end() && it->is_object()) {
    a.identifier = str(*it, "value");
  }
  if (auto it = j->find("wildcard"); it != j->end() && it->is_boolean()) {
    a.wildcard = it->get<bool>();
  }
  if (auto it = j->find("challenges"); it != j->end() && it->is_array()) {
    for (const auto& c : *it) {
      if (!c.is_object()) {
        continue;
      }
      Challenge ch{str(c, "type"), str(c, "url"), str(c, "token"), str(c, "status")};
      if (auto e = c.find("error"); e != c.end() && e->is_object() && a.failure.ok()) {
        a.failure = problemFromJSON(*e, 0);
      }
      a.challenges.push_back(std::move(ch));
    }
  }
  if (a.status.empty() || a.identifier.empty()) {
    return Error::make("malformed authorization from server: no status or identifier");
  }
  return a;
}

bool isSuccess(long status) { return status >= 200 && status < 300; }

}  // namespace

Error ProblemError(const HttpResponse& res) {
  json j = json::parse(res.body, nullptr, false);
  if (!j.is_discarded() && j.is_object() && j.contains("type")) {
    return problemFromJSON(j, res.status);
  }
  std::string start = res.body.substr(0, 200);
  return Error::make("http " + std::to_string(res.status) + ": " + start);
}

Client::Client(ClientOptions options, EVP_PKEY* accountKey)
    : options_(std::move(options)), http_(options_.http), key_(accountKey) {}

Result<Directory> Client::GetDirectory() {
  if (dir_) {
    return *dir_;
  }
  auto res = http_.Do({.method = "GET", .url = options_.directoryURL, .headers = {}, .body = {}});
  if (!res.ok()) {
    return res.error().wrap("acme directory");
  }
  if (res->status != 200) {
    return ProblemError(*res).wrap("acme directory");
  }
  auto j = parseObject(*res, "directory");
  if (!j.ok()) {
    return j.error().wrap("acme directory");
  }
  Directory d{str(*j, "newNonce"), str(*j, "newAccount"), str(*j, "newOrder"), ""};
  if (auto it = j->find("meta"); it != j->end() && it->is_object()) {
    d.termsOfService = str(*it, "termsOfService");
  }
  if (d.newNonce.empty() || d.newAccount.empty() || d.newOrder.empty()) {
    return Error::make("acme directory: missing newNonce, newAccount or newOrder");
  }
  dir_ = d;
  return d;
}

void Client::keepNonce(const HttpResponse& res) {
  std::string n = res.header("replay-nonce");
  if (!n.empty()) {
    std::lock_guard lock(nonceMu_);
    nonce_ = std::move(n);
  }
}

Result<std::string> Client::nonce() {
  {
    std::lock_guard lock(nonceMu_);
    if (!nonce_.empty()) {
      // A nonce is good for one request only.
      return std::exchange(nonce_, std::string());
    }
  }
  auto dir = GetDirectory();
  if (!dir.ok()) {
    return dir.error();
  }
  auto res = http_.Do({.method = "HEAD", .url = dir->newNonce, .headers = {}, .body = {}});
  if (!res.ok()) {
    return res.error().wrap("new nonce");
  }
  std::string n = res->header("replay-nonce");
  if (n.empty()) {
    return Error::make("new nonce: no Replay-Nonce in the answer (http " +
                       std::to_string(res->status) + ")");
  }
  return n;
}

Result<Client::Reply> Client::post(const std::string& url, const std::string& payload,
                                   bool useJWK) {
  if (!useJWK && accountURL_.empty()) {
    return Error::make("no ACME account");
  }
  // One retry: a server may refuse any nonce as stale, and then hands a fresh one.
  for (int attempt = 0;; ++attempt) {
    auto n = nonce();
    if (!n.ok()) {
      return n.error();
    }
    auto body =
        SignJWS(key_, url, *n, useJWK ? JWSKey::jwk() : JWSKey::account(accountURL_), payload);
    if (!body.ok()) {
      return body.error().wrap("sign request");
    }
    auto res = http_.Do({.method = "POST",
                         .url = url,
                         .headers = {"Content-Type: application/jose+json"},
                         .body = *body});
    if (!res.ok()) {
      return res.error();
    }
    keepNonce(*res);
    if (isSuccess(res->status)) {
      return Reply{*res, res->header("location")};
    }
    Error err = ProblemError(*res);
    const Problem* p = err.find<Problem>();
    if (attempt == 0 && p != nullptr && p->type == kBadNonce) {
      continue;
    }
    return err;
  }
}

Error Client::Register(const std::string& email) {
  auto dir = GetDirectory();
  if (!dir.ok()) {
    return dir.error();
  }
  json payload = {{"termsOfServiceAgreed", true}};
  if (!email.empty()) {
    payload["contact"] = json::array({"mailto:" + email});
  }
  auto reply = post(dir->newAccount, payload.dump(), /*useJWK=*/true);
  if (!reply.ok()) {
    return reply.error().wrap("register account");
  }
  if (reply->location.empty()) {
    return Error::make("register account: no account URL in the answer");
  }
  accountURL_ = reply->location;
  return Error();
}

Result<Order> Client::NewOrder(const std::string& name) {
  auto dir = GetDirectory();
  if (!dir.ok()) {
    return dir.error();
  }
  json payload = {{"identifiers", json::array({{{"type", "dns"}, {"value", name}}})}};
  auto reply = post(dir->newOrder, payload.dump());
  if (!reply.ok()) {
    return reply.error().wrap("new order");
  }
  if (reply->location.empty()) {
    return Error::make("new order: no order URL in the answer");
  }
  auto order = parseOrder(reply->http, reply->location);
  if (!order.ok()) {
    return order.error().wrap("new order");
  }
  return order;
}

std::chrono::milliseconds Client::retryAfter(const HttpResponse& res) const {
  std::string v = res.header("retry-after");
  long seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  std::chrono::milliseconds wait = options_.pollInterval;
  // Only the delay-seconds form; an HTTP date falls back to our own interval.
  if (ec == std::errc() && end == v.data() + v.size() && seconds > 0) {
    wait = std::max(wait, std::chrono::milliseconds(std::chrono::seconds(seconds)));
  }
  return std::min(wait, options_.maxRetryAfter);
}

Result<Order> Client::fetchOrder(const std::string& url, std::chrono::milliseconds* wait) {
  auto reply = post(url, "");
  if (!reply.ok()) {
    return reply.error().wrap("get order");
  }
  if (wait != nullptr) {
    *wait = retryAfter(reply->http);
  }
  auto o = parseOrder(reply->http, url);
  if (!o.ok()) {
    return o.error().wrap("get order");
  }
  return o;
}

Result<Authorization> Client::fetchAuthorization(const std::string& url,
                                                 std::chrono::milliseconds* wait) {
  auto reply = post(url, "");
  if (!reply.ok()) {
    return reply.error().wrap("get authorization");
  }
  if (wait != nullptr) {
    *wait = retryAfter(reply->http);
  }
  auto a = parseAuthorization(reply->http, url);
  if (!a.ok()) {
    return a.error().wrap("get authorization");
  }
  return a;
}

Result<Order> Client::GetOrder(const std::string& url) { return fetchOrder(url, nullptr); }

Result<Authorization> Client::GetAuthorization(const std::string& url) {
  return fetchAuthorization(url, nullptr);
}

Error Client::Accept(const Challenge& ch) {
  auto reply = post(ch.url, "{}");
  if (!reply.ok()) {
    return reply.error().wrap("accept " + ch.type + " challenge");
  }
  return Error();
}

Result<Authorization> Client::WaitAuthorization(const std::string& url) {
  auto deadline = Clock::now() + options_.pollLimit;
  for (;;) {
    std::chrono::milliseconds wait{0};
    auto a = fetchAuthorization(url, &wait);
    if (!a.ok()) {
      return a.error();
    }
    if (a->status == "valid") {
      return a;
    }
    if (a->status != "pending" && a->status != "processing") {
      Error why = a->failure.ok() ? Error::make("no reason given") : a->failure;
      return why.wrap("authorization for " + a->identifier + " is " + a->status);
    }
    if (Clock::now() + wait > deadline) {
      return Error::make("authorization for " + a->identifier + " still " + a->status + " after " +
                         std::to_string(options_.pollLimit.count()) + " ms");
    }
    std::this_thread::sleep_for(wait);
  }
}

Result<Order> Client::WaitOrderReady(const std::string& url) {
  auto deadline = Clock::now() + options_.pollLimit;
  for (;;) {
    std::chrono::milliseconds wait{0};
    auto o = fetchOrder(url, &wait);
    if (!o.ok()) {
      return o.error();
    }
    if (o->status == "ready" || o->status == "valid") {
      return o;
    }
    if (o->status != "pending" && o->status != "processing") {
      Error why = o->failure.ok() ? Error::make("no reason given") : o->failure;
      return why.wrap("order is " + o->status);
    }
    if (Clock::now() + wait > deadline) {
      return Error::make("order still " + o->status + " after " +
                         std::to_string(options_.pollLimit.count()) + " ms");
    }
    std::this_thread::sleep_for(wait);
  }
}

Result<Order> Client::Finalize(const Order& order, const std::string& csrDer) {
  json payload = {{"csr", Base64URL(csrDer)}};
  auto reply = post(order.finalize, payload.dump());
  if (!reply.ok()) {
    return reply.error().wrap("finalize order");
  }
  auto deadline = Clock::now() + options_.pollLimit;
  std::chrono::milliseconds wait = retryAfter(reply->http);
  auto o = parseOrder(reply->http, order.url);
  for (;;) {
    if (!o.ok()) {
      return o.error().wrap("finalize order");
    }
    if (o->status == "valid") {
      if (o->certificate.empty()) {
        return Error::make("finalize order: valid order without a certificate URL");
      }
      return o;
    }
    if (o->status != "processing" && o->status != "ready" && o->status != "pending") {
      Error why = o->failure.ok() ? Error::make("no reason given") : o->failure;
      return why.wrap("finalize order: order is " + o->status);
    }
    if (Clock::now() + wait > deadline) {
      return Error::make("finalize order: still " + o->status + " after " +
                         std::to_string(options_.pollLimit.count()) + " ms");
    }
    std::this_thread::sleep_for(wait);
    o = fetchOrder(order.url, &wait);
  }
}

Result<std::string> Client::DownloadCertificate(const std::string& url) {
  auto reply = post(url, "");
  if (!reply.ok()) {
    return reply.error().wrap("download certificate");
  }
  if (reply->http.body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Error::make("download certificate: no PEM certificate in the answer");
  }
  return reply->http.body;
}

}  // namespace kelvo::certs::acme
