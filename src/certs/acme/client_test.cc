/*
 * Tests the ACME client and the manager against FakeACME, an in-process server that records each
 * request with its decoded protected header, payload and signature. The client tests cover request
 * signing and nonce use, the error texts for bad answers, the single badNonce retry, poll limits,
 * Retry-After, cancellation, and the refusal of every non-https URL before any request reaches it.
 * CheckCertificate is tested on leaves made by IssuePEM. The manager tests drive ManageSync
 * through walkToCertificate to show that only certificates passing those checks are stored, and
 * that failures leave only the account on disk.
 */
#include "certs/acme/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/testing/matchers.h"
#include "certs/acme/fake_acme.h"
#include "certs/acme/jws.h"
#include "certs/acme/manager.h"
#include "certs/test_util.h"

namespace kelvo::certs::acme {
namespace {

using ::kelvo::testing::ErrorText;
using ::kelvo::testing::IsOk;
using ::testing::AnyOf;
using testing::FakeACME;
using testing::FakeReply;
using testing::FakeRequest;
using ::testing::HasSubstr;

// Repeated here because the client's constant sits in an unnamed namespace of its own file.
constexpr char kBadNonce[] = "urn:ietf:params:acme:error:badNonce";

// The short poll limit and interval keep polling tests under a second, and the fake's CA file lets
// the https client trust it.
ClientOptions fastOptions(const FakeACME& fake) {
  ClientOptions o;
  o.directoryURL = fake.DirectoryURL();
  o.http.caFile = fake.CAFile();
  o.pollLimit = std::chrono::milliseconds(500);
  o.pollInterval = std::chrono::milliseconds(20);
  o.http.timeout = std::chrono::seconds(5);
  return o;
}

class ClientTest : public ::testing::Test {
 protected:
  // Each test gets a fresh P-256 account key; fake_ serves its default answers for every route a
  // test does not override.
  void SetUp() override {
    auto k = NewP256Key();
    ASSERT_THAT(k, IsOk());
    key_ = std::move(*k);
  }
  FakeACME fake_;
  EvpPkeyPtr key_;
};

// Register must sign with jwk and no kid, and NewOrder with the returned account URL as kid. Both
// signatures must verify with the key, and FreshNonce must accept each nonce used.
TEST_F(ClientTest, RegistersWithSignedRequestsAndFreshNonces) {
  Client c(fastOptions(fake_), key_.get());
  ASSERT_THAT(c.Register("ops@example.test"), IsOk());
  EXPECT_EQ(c.AccountURL(), fake_.Base() + "/acct/1");
  ASSERT_THAT(c.NewOrder("fake.example.test"), IsOk());

  auto account = fake_.Requests("POST /account");
  ASSERT_EQ(account.size(), 1u);
  const FakeRequest& a = account[0];
  EXPECT_EQ(a.protectedHeader.value("alg", ""), "ES256");
  EXPECT_EQ(a.protectedHeader.value("url", ""), fake_.Base() + "/account");
  EXPECT_TRUE(a.protectedHeader.contains("jwk"));
  EXPECT_FALSE(a.protectedHeader.contains("kid"));
  EXPECT_EQ(a.payload,
            nlohmann::json::parse(
                R"({"termsOfServiceAgreed":true,"contact":["mailto:ops@example.test"]})"));
  EXPECT_TRUE(VerifyES256(key_.get(), a.signingInput, a.signature));
  EXPECT_TRUE(fake_.FreshNonce(a.protectedHeader.value("nonce", "")));

  auto order = fake_.Requests("POST /order");
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0].protectedHeader.value("kid", ""), fake_.Base() + "/acct/1");
  EXPECT_FALSE(order[0].protectedHeader.contains("jwk"));
  EXPECT_EQ(order[0].payload["identifiers"][0]["value"], "fake.example.test");
  EXPECT_TRUE(VerifyES256(key_.get(), order[0].signingInput, order[0].signature));
  EXPECT_TRUE(fake_.FreshNonce(order[0].protectedHeader.value("nonce", "")));
}

// Each case builds its own fake and client, so no cached directory or nonce carries over. Only the
// named route is replaced, and the text must match exactly, including the wrap prefixes.
TEST_F(ClientTest, BadServerAnswersBecomeClearErrors) {
  struct Case {
    const char* what;
    const char* route;
    FakeReply reply;
    const char* text;
  };
  const Case kCases[] = {
      {"directory not JSON",
       "GET /dir",
       {200, "{not json"},
       "acme directory: malformed directory from server: not a JSON object"},
      {"directory without URLs",
       "GET /dir",
       {200, R"({"meta":{}})"},
       "acme directory: missing newNonce, newAccount or newOrder"},
      {"directory is an array",
       "GET /dir",
       {200, "[1,2]"},
       "acme directory: malformed directory from server: not a JSON object"},
      {"problem document", "POST /account",
       FakeACME::Problem(400, "urn:ietf:params:acme:error:invalidContact", "bad mailbox"),
       "register account: urn:ietf:params:acme:error:invalidContact: bad mailbox"},
      {"error page",
       "POST /account",
       {502, "<html>gateway</html>", "text/html"},
       "register account: http 502: <html>gateway</html>"},
      {"account without location",
       "POST /account",
       {201, "{}"},
       "register account: no account URL in the answer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeACME fake;
    // Copied so the lambda captures its own reply by value.
    FakeReply reply = c.reply;
    fake.On(c.route, [reply](const FakeRequest&) { return reply; });
    Client client(fastOptions(fake), key_.get());
    EXPECT_THAT(client.Register("ops@example.test"), ErrorText(c.text));
  }
}

TEST_F(ClientTest, ProblemCarriesTypeDetailAndStatus) {
  fake_.On("POST /account", [](const FakeRequest&) {
    return FakeACME::Problem(403, "urn:ietf:params:acme:error:unauthorized", "no");
  });
  Client c(fastOptions(fake_), key_.get());
  Error err = c.Register("");
  // The Problem payload survives the "register account" wrap, and its status is the answer's HTTP
  // status.
  const Problem* p = err.find<Problem>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type, "urn:ietf:params:acme:error:unauthorized");
  EXPECT_EQ(p->detail, "no");
  EXPECT_EQ(p->status, 403);
  // No contact member at all without an e-mail address.
  EXPECT_FALSE(fake_.Requests("POST /account")[0].payload.contains("contact"));
}

// rejections counts the badNonce answers before success. With 0 or 1 Register succeeds; with 2 or
// 5 it fails after exactly two requests, which shows there is only one retry.
TEST_F(ClientTest, RetriesOnceOnBadNonce) {
  struct Case {
    int rejections;
    bool ok;
    size_t requests;
  };
  constexpr Case kCases[] = {{0, true, 1}, {1, true, 2}, {2, false, 2}, {5, false, 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rejections);
    FakeACME fake;
    // Shared so every call of the copied lambda decrements the same counter.
    auto left = std::make_shared<int>(c.rejections);
    std::string base = fake.Base();
    fake.On("POST /account", [left, base](const FakeRequest&) {
      if ((*left)-- > 0) {
        return FakeACME::Problem(400, kBadNonce, "stale");
      }
      return FakeReply{201, "{}", "application/json", {"Location: " + base + "/acct/1"}};
    });
    Client client(fastOptions(fake), key_.get());
    Error err = client.Register("ops@example.test");
    EXPECT_EQ(err.ok(), c.ok) << err.text();
    auto sent = fake.Requests("POST /account");
    EXPECT_EQ(sent.size(), c.requests);
    if (sent.size() == 2) {
      // The retry uses the nonce the rejection carried, not the rejected one.
      EXPECT_NE(sent[0].protectedHeader["nonce"], sent[1].protectedHeader["nonce"]);
      EXPECT_TRUE(fake.FreshNonce(sent[1].protectedHeader.value("nonce", "")));
    }
  }
}

// The fake's default authorization stays pending, so the 500 ms limit is reached. At least two
// requests show that it polled again rather than stopping after one.
TEST_F(ClientTest, PendingAuthorizationEndsAtTheTimeLimit) {
  Client c(fastOptions(fake_), key_.get());
  ASSERT_THAT(c.Register(""), IsOk());
  auto a = c.WaitAuthorization(fake_.Base() + "/authz/1");
  EXPECT_THAT(a, ErrorText("authorization for fake.example.test still pending after 500 ms"));
  EXPECT_GE(fake_.Requests("POST /authz/1").size(), 2u) << "polled more than once";
}

// A stopped client ends its polling at once, not at the poll limit; the test
// would run into ctest's time limit without it.
TEST_F(ClientTest, CancelledContextEndsTheWaitBetweenPolls) {
  ClientOptions o = fastOptions(fake_);
  o.pollLimit = std::chrono::hours(1);
  // retryAfter clamps this to maxRetryAfter, by default 10 s, which is still far longer than the
  // test may take.
  o.pollInterval = std::chrono::seconds(600);
  o.context = Context::background().child();
  Client c(o, key_.get());
  ASSERT_THAT(c.Register(""), IsOk());
  // Checks every 10 ms, for about 10 s at most, until the first authorization request arrives,
  // then cancels.
  std::jthread stopper([&] {
    for (int i = 0; i < 1000 && fake_.Requests("POST /authz/1").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    o.context.cancel();
  });
  // The first poll has reached the server: its answer may still be on the
  // way (the exchange ends), or the client waits for the next poll.
  const std::string url = fake_.Base() + "/authz/1";
  EXPECT_THAT(c.WaitAuthorization(url),
              ErrorText(AnyOf("authorization for fake.example.test: context canceled",
                              "get authorization: http POST " + url + ": context canceled")));
}

// ... and the exchange in flight, not at its timeout: here with a server that
// takes the connection and never answers.
TEST_F(ClientTest, CancelledContextEndsTheExchangeInFlight) {
  // A listening socket that nobody accepts from: connections complete into the backlog, but
  // nothing is ever answered.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  // Reads back the ephemeral port the kernel chose for the zero port given to bind.
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ClientOptions o = fastOptions(fake_);
  o.directoryURL = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/directory";
  // With an hour-long timeout, only the cancel after 300 ms can end the request.
  o.http.timeout = std::chrono::hours(1);
  o.context = Context::background().child();
  Client c(o, key_.get());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    o.context.cancel();
  });
  EXPECT_THAT(c.GetDirectory(), ErrorText(HasSubstr("/directory: context canceled")));
  ::close(silent);
}

// The authorization is invalid from the first poll, and its one challenge's error appears after
// the status in the text.
TEST_F(ClientTest, InvalidAuthorizationReportsTheChallengeProblem) {
  fake_.On("POST /authz/1", [](const FakeRequest&) {
    nlohmann::json j = {
        {"status", "invalid"},
        {"identifier", {{"type", "dns"}, {"value", "fake.example.test"}}},
        {"challenges",
         {{{"type", "http-01"},
           {"url", "x"},
           {"token", "t"},
           {"status", "invalid"},
           {"error",
            {{"type", "urn:ietf:params:acme:error:connection"}, {"detail", "refused"}}}}}}};
    return FakeReply{200, j.dump()};
  });
  Client c(fastOptions(fake_), key_.get());
  ASSERT_THAT(c.Register(""), IsOk());
  EXPECT_THAT(c.WaitAuthorization(fake_.Base() + "/authz/1"),
              ErrorText("authorization for fake.example.test is invalid: "
                        "urn:ietf:params:acme:error:connection: refused"));
}

// "Retry-After: 0" is not a positive delay, so each wait falls back to the 20 ms interval. The
// third poll turns valid, and there must be exactly three polls.
TEST_F(ClientTest, RetryAfterIsHonouredWithinBounds) {
  auto polls = std::make_shared<std::atomic<int>>(0);
  fake_.On("POST /authz/1", [this, polls](const FakeRequest&) {
    FakeReply r = fake_.PendingAuthz();
    if (++*polls >= 3) {
      auto j = nlohmann::json::parse(r.body);
      j["status"] = "valid";
      r.body = j.dump();
    }
    r.headers.push_back("Retry-After: 0");
    return r;
  });
  Client c(fastOptions(fake_), key_.get());
  ASSERT_THAT(c.Register(""), IsOk());
  ASSERT_THAT(c.WaitAuthorization(fake_.Base() + "/authz/1"), IsOk());
  EXPECT_EQ(polls->load(), 3);
}

// Answers that carry an order through to a certificate: authorization
// valid, order ready, finalize valid, and a certificate that `issue` makes
// for the CSR's key (when it returns empty, for the CSR's name).
void walkToCertificate(
    FakeACME& fake, std::function<std::string(EVP_PKEY* csrKey, const std::string& name)> issue) {
  const std::string base = fake.Base();
  fake.On("POST /authz/1", [](const FakeRequest&) {
    nlohmann::json j = {{"status", "valid"},
                        {"identifier", {{"type", "dns"}, {"value", "name.example.test"}}},
                        {"challenges", nlohmann::json::array()}};
    return FakeReply{200, j.dump()};
  });
  // Builds an order answer with the given status; only a valid one carries the certificate URL.
  auto order = [base](const std::string& status) {
    nlohmann::json j = {{"status", status},
                        {"authorizations", {base + "/authz/1"}},
                        {"finalize", base + "/finalize/1"}};
    if (status == "valid") {
      j["certificate"] = base + "/cert/1";
    }
    return FakeReply{200, j.dump()};
  };
  fake.On("POST /order/1", [order](const FakeRequest&) { return order("ready"); });
  // Shared by the finalize and certificate handlers: finalize stores what issue made, and the
  // certificate route serves it.
  auto issued = std::make_shared<std::string>();
  fake.On("POST /finalize/1", [order, issued, issue](const FakeRequest& r) {
    // A CSR that does not decode gets a badCSR problem instead of a certificate.
    std::string der = testing::base64URLDecode(r.payload.value("csr", ""));
    auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509_REQ, OpensslFree<X509_REQ_free>> csr(
        d2i_X509_REQ(nullptr, &p, long(der.size())));
    if (!csr) {
      return FakeACME::Problem(400, "urn:ietf:params:acme:error:badCSR", "unreadable");
    }
    EvpPkeyPtr key(X509_REQ_get_pubkey(csr.get()));
    *issued = issue(key.get(), "name.example.test");
    return order("valid");
  });
  fake.On("POST /cert/1", [issued](const FakeRequest&) {
    return FakeReply{200, *issued, "application/pem-certificate-chain"};
  });
}

TEST_F(ClientTest, RefusesEveryURLThatIsNotHttps) {
  // Plain HTTP: whatever is sent there is seen, and nothing may be.
  FakeACME elsewhere(FakeACME::Scheme::kHTTP);
  const std::string http = elsewhere.Base() + "/x";
  struct Case {
    const char* what;
    const char* route;  // answered with `http` in `member`; nullptr: none
    const char* member;
    std::string want;
  };
  // Each case makes exactly one URL plain HTTP. want is the error the client's walk meets at that
  // point, and elsewhere must receive no request in any case.
  const Case kCases[] = {
      {"directory itself", nullptr, nullptr,
       "acme directory: refusing a URL that is not https: " + elsewhere.DirectoryURL()},
      {"new nonce", "GET /dir", "newNonce",
       "register account: new nonce: refusing a URL that is not https: " + http},
      {"new account", "GET /dir", "newAccount",
       "register account: refusing a URL that is not https: " + http},
      {"new order", "GET /dir", "newOrder", "new order: refusing a URL that is not https: " + http},
      {"account location", "POST /account", "Location",
       "register account: refusing a URL that is not https: " + http},
      {"order location", "POST /order", "Location",
       "new order: refusing a URL that is not https: " + http},
      {"authorization", "POST /order", "authorizations",
       "get authorization: refusing a URL that is not https: " + http},
      {"challenge", "POST /authz/1", "challenges",
       "accept http-01 challenge: refusing a URL that is not https: " + http},
      {"finalize", "POST /order", "finalize",
       "finalize order: refusing a URL that is not https: " + http},
      {"certificate", "POST /finalize/1", "certificate",
       "download certificate: refusing a URL that is not https: " + http},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeACME fake;
    ClientOptions options = fastOptions(fake);
    if (c.route == nullptr) {
      options.directoryURL = elsewhere.DirectoryURL();
    } else {
      // The default answer of the route, with one URL made plain HTTP.
      std::string route = c.route;
      std::string member = c.member;
      // Captures fake by reference; the handler only runs inside this iteration, while fake is
      // alive.
      fake.On(route, [&fake, route, member, http](const FakeRequest&) {
        const std::string b = fake.Base();
        nlohmann::json j;
        std::vector<std::string> headers;
        long status = 200;
        // Rebuilds the route's normal answer, with only the member named by the case set to the
        // http URL.
        if (route == "GET /dir") {
          j = {{"newNonce", b + "/nonce"},
               {"newAccount", b + "/account"},
               {"newOrder", b + "/order"}};
          j[member] = http;
        } else if (route == "POST /account") {
          status = 201;
          j = {{"status", "valid"}};
          headers.push_back("Location: " + http);
        } else if (route == "POST /order") {
          status = 201;
          j = {{"status", "pending"},
               {"authorizations", {b + "/authz/1"}},
               {"finalize", b + "/finalize/1"}};
          // The order's Location is the http URL only in the "order location" case.
          headers.push_back("Location: " + (member == "Location" ? http : b + "/order/1"));
          if (member == "authorizations") {
            j[member] = {http};
          } else if (member == "finalize") {
            j[member] = http;
          }
        } else if (route == "POST /authz/1") {
          j = {{"status", "pending"},
               {"identifier", {{"type", "dns"}, {"value", "name.example.test"}}},
               {"challenges", {{{"type", "http-01"}, {"url", http}, {"token", "t"}}}}};
        } else if (route == "POST /finalize/1") {
          j = {{"status", "valid"},
               {"authorizations", {b + "/authz/1"}},
               {"finalize", b + "/finalize/1"},
               {"certificate", http}};
        }
        return FakeReply{status, j.dump(), "application/json", headers};
      });
    }
    // The client's way through an order, up to the first failure.
    Client client(options, key_.get());
    // Walks register, new order, authorization, accept, finalize and download, and returns the
    // first error, or the download's.
    auto run = [&]() -> Error {
      if (Error err = client.Register(""); !err.ok()) {
        return err;
      }
      auto order = client.NewOrder("name.example.test");
      if (!order.ok()) {
        return order.error();
      }
      auto authz = client.GetAuthorization(order->authorizations.at(0));
      if (!authz.ok()) {
        return authz.error();
      }
      if (!authz->challenges.empty()) {
        if (Error err = client.Accept(authz->challenges[0]); !err.ok()) {
          return err;
        }
      }
      auto done = client.Finalize(*order, "csr");
      if (!done.ok()) {
        return done.error();
      }
      return client.DownloadCertificate(done->certificate).error();
    };
    EXPECT_THAT(run(), ErrorText(c.want));
    // The refusal must come before anything reaches the plain-HTTP server.
    EXPECT_TRUE(elsewhere.AllRequests().empty());
  }
}

TEST(CheckCertificate, CoversExactlyTheNameNowWithItsKey) {
  auto key = NewP256Key();
  auto other = NewP256Key();
  ASSERT_THAT(key, IsOk());
  ASSERT_THAT(other, IsOk());
  const std::string name = "name.example.test";
  struct Case {
    const char* what;
    testing::LeafSpec spec;
    bool otherKey;
    std::string want;  // error text prefix; empty: accepted
  };
  // Times appear in some texts, so only prefixes are compared; "20" matches the start of any year
  // this century in utcText's format.
  const Case kCases[] = {
      {"exact", testing::LeafSpec({"DNS:" + name}), false, ""},
      {"exact with its common name", testing::LeafSpec({"DNS:" + name}, name), false, ""},
      {"other case", testing::LeafSpec({"DNS:Name.EXAMPLE.test"}, "NAME.example.test"), false, ""},
      {"another name", testing::LeafSpec({"DNS:other.example.test"}), false,
       "certificate does not cover exactly name.example.test: it names DNS:other.example.test"},
      {"one name more", testing::LeafSpec({"DNS:" + name, "DNS:evil.example.test"}), false,
       "certificate does not cover exactly name.example.test: it names DNS:name.example.test, "
       "DNS:evil.example.test"},
      {"an address more", testing::LeafSpec({"DNS:" + name, "IP:10.0.0.1"}), false,
       "certificate does not cover exactly name.example.test: it names DNS:name.example.test, "
       "IP:10.0.0.1"},
      {"the wildcard instead", testing::LeafSpec({"DNS:*.example.test"}), false,
       "certificate does not cover exactly name.example.test: it names DNS:*.example.test"},
      {"no names", testing::LeafSpec(std::vector<std::string>{}, name), false,
       "certificate does not cover exactly name.example.test: it names nothing"},
      {"another common name", testing::LeafSpec({"DNS:" + name}, "other.example.test"), false,
       "certificate does not cover exactly name.example.test: its common name is "
       "other.example.test"},
      {"not valid yet", testing::LeafSpec({"DNS:" + name}, "", 3600, 7200), false,
       "certificate not valid before 20"},
      {"expired", testing::LeafSpec({"DNS:" + name}, "", -7200, -3600), false,
       "certificate expired at 20"},
      {"another key", testing::LeafSpec({"DNS:" + name}), true,
       "certificate does not match its key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string pem = testing::IssuePEM(c.otherKey ? other->get() : key->get(), c.spec);
    BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(cert, nullptr);
    // The check always gets key; otherKey only changes which key the leaf was issued for.
    Error err = CheckCertificate(cert.get(), key->get(), name, std::chrono::system_clock::now());
    if (c.want.empty()) {
      EXPECT_THAT(err, IsOk());
    } else {
      EXPECT_THAT(err, ErrorText(::testing::StartsWith(c.want)));
    }
  }
}

// Every file below the storage root, relative to it.
std::vector<std::string> filesUnder(const std::string& root) {
  // The error_code overloads end the walk quietly, even on a missing root, and keep what was
  // collected so far.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) {
      out.push_back(std::filesystem::relative(it->path(), root).string());
    }
  }
  return out;
}

TEST(ManagerFailures, LeaveNoCertificateBehind) {
  struct Case {
    const char* what;
    const char* route;
    std::function<FakeReply(FakeACME&)> reply;
    const char* text;
  };
  // A null route keeps the fake's defaults, whose authorization never leaves pending, so
  // ManageSync fails at the poll limit.
  const Case kCases[] = {
      {"challenge stays pending", nullptr, nullptr,
       "name.example.test: http-01: authorization for fake.example.test still pending"},
      {"order not JSON", "POST /order",
       [](FakeACME& f) {
         return FakeReply{201, "<html>", "text/html", {"Location: " + f.Base() + "/order/1"}};
       },
       "name.example.test: new order: malformed order from server"},
      {"order refused", "POST /order",
       [](FakeACME&) {
         return FakeACME::Problem(400, "urn:ietf:params:acme:error:rejectedIdentifier", "no");
       },
       "name.example.test: new order: urn:ietf:params:acme:error:rejectedIdentifier: no"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeACME fake;
    if (c.route != nullptr) {
      auto reply = c.reply;
      // The handler gets the fake so that Location can be built from its base URL.
      fake.On(c.route, [&fake, reply](const FakeRequest&) { return reply(fake); });
    }
    testutil::TempDir dir;
    ManagerOptions opts;
    opts.client = fastOptions(fake);
    opts.httpListen = "127.0.0.1:0";
    opts.disableTLSALPN01 = true;
    opts.logger = Logger::discard();
    auto m = Manager::Create(dir.file("certs"), opts);
    ASSERT_THAT(m, IsOk());
    EXPECT_THAT((*m)->ManageSync({"name.example.test"}), ErrorText(HasSubstr(c.text)));
    EXPECT_EQ((*m)->Cached("name.example.test"), nullptr);
    // Only files under acme/ may remain, and no .tmp file left over from an unfinished write.
    for (const auto& f : filesUnder(dir.file("certs"))) {
      EXPECT_TRUE(f.starts_with("acme/")) << "only the account may be stored: " << f;
      EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
    }
  }
}

TEST(ManagerIssued, StoresAndServesOnlyACertificateThatPassesTheChecks) {
  auto stranger = NewP256Key();
  ASSERT_THAT(stranger, IsOk());
  struct Case {
    const char* what;
    std::function<std::string(EVP_PKEY* csrKey, const std::string& name)> issue;
    std::string want;  // error text prefix; empty: obtained
  };
  // Each case issues a different certificate. The right one must be cached and stored under a path
  // containing /v1/; any other must be rejected with CheckCertificate's text under "issued
  // certificate".
  const Case kCases[] = {
      {"as asked",
       [](EVP_PKEY* k, const std::string& n) {
         return testing::IssuePEM(k, testing::LeafSpec({"DNS:" + n}));
       },
       ""},
      {"another name",
       [](EVP_PKEY* k, const std::string&) {
         return testing::IssuePEM(k, testing::LeafSpec({"DNS:other.example.test"}));
       },
       "name.example.test: issued certificate: certificate does not cover exactly "
       "name.example.test: it names DNS:other.example.test"},
      {"expired",
       [](EVP_PKEY* k, const std::string& n) {
         return testing::IssuePEM(k, testing::LeafSpec({"DNS:" + n}, "", -7200, -60));
       },
       "name.example.test: issued certificate: certificate expired at "},
      {"for another key",
       [&](EVP_PKEY*, const std::string& n) {
         return testing::IssuePEM(stranger->get(), testing::LeafSpec({"DNS:" + n}));
       },
       "name.example.test: issued certificate: certificate does not match its key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeACME fake;
    walkToCertificate(fake, c.issue);
    testutil::TempDir dir;
    ManagerOptions opts;
    opts.client = fastOptions(fake);
    opts.httpListen = "127.0.0.1:0";
    opts.disableTLSALPN01 = true;
    opts.logger = Logger::discard();
    auto m = Manager::Create(dir.file("certs"), opts);
    ASSERT_THAT(m, IsOk());
    Error err = (*m)->ManageSync({"name.example.test"});
    // Exactly one download per case shows that each rejection came after the certificate was
    // fetched.
    ASSERT_EQ(fake.Requests("POST /cert/1").size(), 1u) << err.text();
    if (c.want.empty()) {
      EXPECT_THAT(err, IsOk());
      EXPECT_NE((*m)->Cached("name.example.test"), nullptr);
      EXPECT_THAT((*m)->CertKeyForTest("name.example.test", ".crt"), HasSubstr("/v1/"));
      continue;
    }
    EXPECT_THAT(err, ErrorText(::testing::StartsWith(c.want)));
    EXPECT_EQ((*m)->Cached("name.example.test"), nullptr);
    for (const auto& f : filesUnder(dir.file("certs"))) {
      EXPECT_TRUE(f.starts_with("acme/")) << "only the account may be stored: " << f;
    }
  }
}

// A renewal that waits on the ACME server does not hold the manager's end:
// without the cancel, the destructor would wait for the hour-long poll limit
// (and the test for ctest's time limit).
TEST(ManagerStop, EndsARenewalThatWaitsOnTheServer) {
  FakeACME fake;
  walkToCertificate(fake, [](EVP_PKEY* k, const std::string& n) {
    return testing::IssuePEM(k, testing::LeafSpec({"DNS:" + n}));
  });
  testutil::TempDir dir;
  // Days added to the manager's clock; raising it moves the stored certificate into its renewal
  // window without real waiting.
  std::atomic<int> daysAhead = 0;
  ManagerOptions opts;
  opts.client = fastOptions(fake);
  opts.client.pollLimit = std::chrono::hours(1);
  opts.httpListen = "127.0.0.1:0";
  opts.disableTLSALPN01 = true;
  opts.logger = Logger::discard();
  // Renewal is checked every 20 ms, so the jump in days is noticed quickly.
  opts.renewCheckInterval = std::chrono::milliseconds(20);
  opts.now = [&] {
    return std::chrono::system_clock::now() + std::chrono::hours(24) * daysAhead.load();
  };
  auto m = Manager::Create(dir.file("certs"), opts);
  ASSERT_THAT(m, IsOk());
  ASSERT_THAT((*m)->ManageSync({"name.example.test"}), IsOk());

  // From now on the server keeps every authorization pending, and the
  // certificate is inside its renewal window.
  fake.On("POST /order/1", [&fake](const FakeRequest&) {
    nlohmann::json j = {{"status", "pending"},
                        {"authorizations", {fake.Base() + "/authz/1"}},
                        {"finalize", fake.Base() + "/finalize/1"}};
    return FakeReply{200, j.dump()};
  });
  fake.On("POST /authz/1", [&fake](const FakeRequest&) { return fake.PendingAuthz(); });
  // Counts the polls made so far, so only the renewal's own polls are awaited.
  const size_t before = fake.Requests("POST /authz/1").size();
  daysAhead = 70;
  // Waits up to about 10 s for two more authorization polls, which shows that a renewal is polling
  // the pending server.
  for (int i = 0; i < 1000 && fake.Requests("POST /authz/1").size() < before + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(fake.Requests("POST /authz/1").size(), before + 2) << "the renewal never polled";
  // Destroying the manager must end the renewal's hour-long wait; the test finishes only if it
  // does.
  m->reset();
}

}  // namespace
}  // namespace kelvo::certs::acme
