#include "certs/acme/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/matchers.h"
#include "certs/acme/fake_acme.h"
#include "certs/acme/jws.h"
#include "certs/acme/manager.h"
#include "certs/test_util.h"

namespace kelvo::certs::acme {
namespace {

using ::kelvo::testing::ErrorText;
using ::kelvo::testing::IsOk;
using testing::FakeACME;
using testing::FakeReply;
using testing::FakeRequest;
using ::testing::HasSubstr;

constexpr char kBadNonce[] = "urn:ietf:params:acme:error:badNonce";

ClientOptions fastOptions(const FakeACME& fake) {
  ClientOptions o;
  o.directoryURL = fake.DirectoryURL();
  o.pollLimit = std::chrono::milliseconds(500);
  o.pollInterval = std::chrono::milliseconds(20);
  o.http.timeout = std::chrono::seconds(5);
  return o;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = NewP256Key();
    ASSERT_THAT(k, IsOk());
    key_ = std::move(*k);
  }
  FakeACME fake_;
  EvpPkeyPtr key_;
};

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
  const Problem* p = err.find<Problem>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type, "urn:ietf:params:acme:error:unauthorized");
  EXPECT_EQ(p->detail, "no");
  EXPECT_EQ(p->status, 403);
  // No contact member at all without an e-mail address.
  EXPECT_FALSE(fake_.Requests("POST /account")[0].payload.contains("contact"));
}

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

TEST_F(ClientTest, PendingAuthorizationEndsAtTheTimeLimit) {
  Client c(fastOptions(fake_), key_.get());
  ASSERT_THAT(c.Register(""), IsOk());
  auto a = c.WaitAuthorization(fake_.Base() + "/authz/1");
  EXPECT_THAT(a, ErrorText("authorization for fake.example.test still pending after 500 ms"));
  EXPECT_GE(fake_.Requests("POST /authz/1").size(), 2u) << "polled more than once";
}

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

// Every file below the storage root, relative to it.
std::vector<std::string> filesUnder(const std::string& root) {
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
    for (const auto& f : filesUnder(dir.file("certs"))) {
      EXPECT_TRUE(f.starts_with("acme/")) << "only the account may be stored: " << f;
      EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
    }
  }
}

}  // namespace
}  // namespace kelvo::certs::acme
