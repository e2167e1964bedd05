/*
 * Speaks the ACME protocol over an HttpClient: it fetches and caches the directory, keeps one
 * replay nonce, signs each POST as a JWS with the account key, and parses orders and
 * authorizations into plain structs. Every signed request goes through post(). It checks that the
 * URL is https, takes a nonce (cached from the last answer or fetched with HEAD from newNonce),
 * signs, sends, stores the answer's Replay-Nonce, and retries once on badNonce. Register or
 * SetAccountURL must come before any kid-signed call, because post refuses those without an
 * account URL. The Wait* and Finalize loops poll, with Retry-After clamped between pollInterval
 * and maxRetryAfter, until pollLimit passes or the context is cancelled.
 */
#include "certs/acme/client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "certs/acme/jws.h"
#include "certs/acme/openssl_extra.h"

namespace kelvo::certs::acme {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The problem type that lets post() retry once with the fresh nonce the rejection carried.
constexpr char kBadNonce[] = "urn:ietf:params:acme:error:badNonce";

// Parses without exceptions. A parse failure yields a discarded value, which becomes an error
// naming `what`, just as any non-object such as an array does.
Result<json> parseObject(const HttpResponse& res, const char* what) {
  json j = json::parse(res.body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return Error::make(std::string("malformed ") + what + " from server: not a JSON object");
  }
  return j;
}

// Gives an empty string when the key is missing or its value is not a string, so callers test
// required members by emptiness.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text is the type, or "unknown problem" when the type is empty, followed by ": detail" if
// there is a detail; type T with detail "no" gives "T: no". The status is 0 for problems embedded
// in orders or challenges.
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

// Non-string entries in authorizations are dropped silently, and an embedded error object becomes
// the order's failure. Only status and finalize are required; certificate stays empty until the
// server fills it in.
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

// Challenges that are not objects are skipped, and members missing from a challenge become empty
// strings.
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
      // The a.failure.ok() test keeps only the first challenge error; once failure holds one,
      // later challenge errors are ignored.
      if (auto e = c.find("error"); e != c.end() && e->is_object() && a.failure.ok()) {
        a.failure = problemFromJSON(*e, 0);
      }
      a.challenges.push_back(std::move(ch));
    }
  }
  // Status and identifier are required, but an authorization with no challenges at all is still
  // accepted.
  if (a.status.empty() || a.identifier.empty()) {
    return Error::make("malformed authorization from server: no status or identifier");
  }
  return a;
}

// Any 2xx counts as success, so both 200 and 201 answers pass.
bool isSuccess(long status) { return status >= 200 && status < 300; }

std::string lower(std::string s) {
  // Casts through unsigned char so that bytes above 127 never reach tolower as negative values.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Scheme names are case-insensitive; nothing else about the URL matters here.
bool isHTTPS(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() &&
         lower(std::string(url.substr(0, kScheme.size()))) == kScheme;
}

// Every URL the server hands out is followed only over https: a hostile or
// compromised directory could otherwise steer signed requests and the
// certificate download to plain HTTP. (OCSP responders are plain HTTP by
// design; they are not fetched through here.)
Error requireHTTPS(const std::string& url) {
  if (!isHTTPS(url)) {
    return Error::make("refusing a URL that is not https: " + url);
  }
  return Error();
}

std::string asn1Text(const ASN1_STRING* s) {
  // Uses the explicit length rather than stopping at a NUL, so the text holds exactly the string's
  // bytes.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     size_t(ASN1_STRING_length(s)));
}

// "DNS:<name>" or "IP:<address>" for each subject alternative name; other
// kinds by their kind only.
std::vector<std::string> altNames(X509* cert) {
  std::vector<std::string> out;
  // The extension is decoded into an owned stack; a certificate without one gives null and so an
  // empty list.
  GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" + asn1Text(n->d.dNSName));
    } else if (n->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = n->d.iPAddress;
      char text[64] = "?";
      // Only 4- or 16-byte addresses are converted; any other length keeps the text "?", giving
      // "IP:?".
      int family = ASN1_STRING_length(ip) == 4 ? AF_INET : AF_INET6;
      if (ASN1_STRING_length(ip) == 4 || ASN1_STRING_length(ip) == 16) {
        inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text);
      }
      out.push_back(std::string("IP:") + text);
    } else if (n->type == GEN_EMAIL) {
      out.push_back("email");
    } else if (n->type == GEN_URI) {
      out.push_back("URI");
    } else {
      out.push_back("other");
    }
  }
  return out;
}

// Formats in UTC whatever the local zone, e.g. 2030-01-02T03:04:05Z.
std::string utcText(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm parts{};
  gmtime_r(&secs, &parts);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

// Nothing when OpenSSL cannot read the time.
std::optional<std::chrono::system_clock::time_point> asnTime(const ASN1_TIME* t) {
  std::tm parts{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) {
    return std::nullopt;
  }
  // timegm reads the broken-down time as UTC, which keeps it aligned with how OpenSSL filled it.
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

// The client's context ends its exchanges too, not only the waits between them.
HttpOptions httpOptionsOf(const ClientOptions& o) {
  // Any context already set in o.http is discarded in favour of the client's.
  HttpOptions h = o.http;
  h.context = o.context;
  return h;
}

}  // namespace

Error CheckCertificate(X509* leaf, EVP_PKEY* key, const std::string& name,
                       std::chrono::system_clock::time_point now) {
  std::vector<std::string> names = altNames(leaf);
  // Exactly one SAN is allowed, and it must be DNS:name. Both sides are lowercased, so
  // "DNS:Name.Example.test" matches "name.example.test". An extra DNS, IP, email or other entry
  // fails, with the full list in the message.
  if (names.size() != 1 || lower(names.front()) != "dns:" + lower(name)) {
    std::string list;
    for (const auto& n : names) {
      list += (list.empty() ? "" : ", ") + n;
    }
    return Error::make("certificate does not cover exactly " + name + ": it names " +
                       (list.empty() ? "nothing" : list));
  }
  X509_NAME* subject = X509_get_subject_name(leaf);
  // Starting from -1 visits every commonName entry in turn; each one must equal the name, and a
  // subject with none passes.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    std::string cn = asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    if (lower(cn) != lower(name)) {
      return Error::make("certificate does not cover exactly " + name + ": its common name is " +
                         cn);
    }
  }
  auto notBefore = asnTime(X509_get0_notBefore(leaf));
  auto notAfter = asnTime(X509_get0_notAfter(leaf));
  if (!notBefore || !notAfter) {
    return Error::make("certificate has an unreadable validity period");
  }
  if (now < *notBefore) {
    return Error::make("certificate not valid before " + utcText(*notBefore));
  }
  // The notAfter instant itself already counts as expired.
  if (now >= *notAfter) {
    return Error::make("certificate expired at " + utcText(*notAfter));
  }
  if (X509_check_private_key(leaf, key) != 1) {
    // Empties OpenSSL's error queue so that this mismatch does not show up in later OpenSSL error
    // reports.
    ERR_clear_error();
    return Error::make("certificate does not match its key");
  }
  return Error();
}

Error ProblemError(const HttpResponse& res) {
  json j = json::parse(res.body, nullptr, false);
  // A JSON object counts as a problem document only when it has a type member.
  if (!j.is_discarded() && j.is_object() && j.contains("type")) {
    return problemFromJSON(j, res.status);
  }
  // Quotes at most the first 200 bytes of any other body, e.g. "http 502: <html>gateway</html>".
  std::string start = res.body.substr(0, 200);
  return Error::make("http " + std::to_string(res.status) + ": " + start);
}

Client::Client(ClientOptions options, EVP_PKEY* accountKey)
    : options_(std::move(options)), http_(httpOptionsOf(options_)), key_(accountKey) {}

Result<Directory> Client::GetDirectory() {
  // Only a successful fetch is cached, so a failed one is tried again on the next call.
  if (dir_) {
    return *dir_;
  }
  if (Error err = requireHTTPS(options_.directoryURL); !err.ok()) {
    return err.wrap("acme directory");
  }
  auto res = http_.Do({.method = "GET", .url = options_.directoryURL, .headers = {}, .body = {}});
  if (!res.ok()) {
    return res.error().wrap("acme directory");
  }
  // Only 200 is accepted here, not any 2xx.
  if (res->status != 200) {
    return ProblemError(*res).wrap("acme directory");
  }
  auto j = parseObject(*res, "directory");
  if (!j.ok()) {
    return j.error().wrap("acme directory");
  }
  // termsOfService is read from the optional meta object and may stay empty.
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

// Runs after every signed POST, success or not, so the next request can use the server's fresh
// nonce without a HEAD. An answer without the header leaves nonce_ as it was.
void Client::keepNonce(const HttpResponse& res) {
  std::string n = res.header("replay-nonce");
  if (!n.empty()) {
    std::lock_guard lock(nonceMu_);
    nonce_ = std::move(n);
  }
}

// The lock covers only the cache and is released before the HEAD, so two callers that find it
// empty each fetch their own nonce.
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
  if (Error err = requireHTTPS(dir->newNonce); !err.ok()) {
    return err.wrap("new nonce");
  }
  auto res = http_.Do({.method = "HEAD", .url = dir->newNonce, .headers = {}, .body = {}});
  if (!res.ok()) {
    return res.error().wrap("new nonce");
  }
  // A nonce fetched here is handed straight to the caller and never cached.
  std::string n = res->header("replay-nonce");
  if (n.empty()) {
    return Error::make("new nonce: no Replay-Nonce in the answer (http " +
                       std::to_string(res->status) + ")");
  }
  return n;
}

// useJWK embeds the public key, which newAccount needs before any account URL exists. Every other
// call names the account URL as kid, which is why an empty accountURL_ is refused.
Result<Client::Reply> Client::post(const std::string& url, const std::string& payload,
                                   bool useJWK) {
  // Checked before anything is signed for it.
  if (Error err = requireHTTPS(url); !err.ok()) {
    return err;
  }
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
    // Stored before the status is looked at, so error answers refill the nonce as well.
    keepNonce(*res);
    if (isSuccess(res->status)) {
      // location is empty when the answer has no Location header.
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
  // The account URL comes only from Location; the body is not read.
  if (reply->location.empty()) {
    return Error::make("register account: no account URL in the answer");
  }
  if (Error err = requireHTTPS(reply->location); !err.ok()) {
    return err.wrap("register account");
  }
  accountURL_ = reply->location;
  return Error();
}

// The order URL comes from Location and is passed to parseOrder as the order's url. URLs inside
// the body are not checked here; post() checks each one when it is used.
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
  if (Error err = requireHTTPS(reply->location); !err.ok()) {
    return err.wrap("new order");
  }
  auto order = parseOrder(reply->http, reply->location);
  if (!order.ok()) {
    return order.error().wrap("new order");
  }
  return order;
}

// With pollInterval 1000 ms and maxRetryAfter 10 s: "3" gives 3000 ms; "0", "3s", an HTTP date or
// no header gives 1000 ms; "60" gives 10000 ms.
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
  // POST-as-GET: the payload is empty, so the JWS carries no body.
  auto reply = post(url, "");
  if (!reply.ok()) {
    return reply.error().wrap("get order");
  }
  // Set from this answer before parsing, so wait is filled in even when parsing fails.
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
  // Sends the empty object "{}" rather than the empty POST-as-GET payload, and ignores the
  // answer's body.
  auto reply = post(ch.url, "{}");
  if (!reply.ok()) {
    return reply.error().wrap("accept " + ch.type + " challenge");
  }
  return Error();
}

Result<Authorization> Client::WaitAuthorization(const std::string& url) {
  // The deadline counts from this call. Any status other than valid, pending or processing, such
  // as invalid, ends the wait with the failure or "no reason given".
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
    // Gives up before sleeping when the next wait would pass the deadline. With pollLimit 500 ms
    // and a 20 ms wait, it stops once less than 20 ms remain.
    if (Clock::now() + wait > deadline) {
      return Error::make("authorization for " + a->identifier + " still " + a->status + " after " +
                         std::to_string(options_.pollLimit.count()) + " ms");
    }
    // A true result from waitFor is treated as cancellation, and the context's error is returned.
    if (options_.context.waitFor(wait)) {
      return options_.context.err().wrap("authorization for " + a->identifier);
    }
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
    // valid counts as done too, for an order that is already past ready.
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
    if (options_.context.waitFor(wait)) {
      return options_.context.err().wrap("order");
    }
  }
}

Result<Order> Client::Finalize(const Order& order, const std::string& csrDer) {
  // The DER CSR is sent base64url-encoded.
  json payload = {{"csr", Base64URL(csrDer)}};
  auto reply = post(order.finalize, payload.dump());
  if (!reply.ok()) {
    return reply.error().wrap("finalize order");
  }
  auto deadline = Clock::now() + options_.pollLimit;
  // The first round uses the finalize answer's body and Retry-After, and the deadline starts only
  // after that POST.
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
    // ready and pending are tolerated as well as processing.
    if (o->status != "processing" && o->status != "ready" && o->status != "pending") {
      Error why = o->failure.ok() ? Error::make("no reason given") : o->failure;
      return why.wrap("finalize order: order is " + o->status);
    }
    if (Clock::now() + wait > deadline) {
      return Error::make("finalize order: still " + o->status + " after " +
                         std::to_string(options_.pollLimit.count()) + " ms");
    }
    if (options_.context.waitFor(wait)) {
      return options_.context.err().wrap("finalize order");
    }
    // Later rounds re-fetch by order.url. A fetch error lands in o and is reported at the top of
    // the loop.
    o = fetchOrder(order.url, &wait);
  }
}

Result<std::string> Client::DownloadCertificate(const std::string& url) {
  auto reply = post(url, "");
  if (!reply.ok()) {
    return reply.error().wrap("download certificate");
  }
  // Only checks that a PEM certificate marker appears somewhere. The body is returned whole and
  // its chain is not parsed.
  if (reply->http.body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Error::make("download certificate: no PEM certificate in the answer");
  }
  return reply->http.body;
}

}  // namespace kelvo::certs::acme
