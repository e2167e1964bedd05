/*
 * Checks how AuthorityFromText and LoadAuthority read a tunnel authority. Each test's fixture
 * creates a fresh authority with common name "tunnels.test" in its own temporary directory. It
 * keeps both the PEM bundle and the text of the kelvo-ca JSON file written from it, and removes
 * the directory afterwards. The tests cover certificates that are accepted, any text that carries
 * the private key, and input that holds no certificate.
 */
#include "gateway/authority.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "certs/ca.h"

namespace kelvo::gateway {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class AuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array rather than
    // a string literal.
    char tmpl[] = "/tmp/kelvo-authority-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    certs::AuthorityOptions opts;
    opts.commonName = "tunnels.test";
    auto pem = certs::NewAuthority(opts);
    ASSERT_TRUE(pem.ok());
    bundle_ = *pem;
    // The JSON text is read back into json_ so that tests can edit it before parsing.
    ASSERT_TRUE(bundle_.CreateFile(dir_ + "/ca.json").ok());
    std::ifstream in(dir_ + "/ca.json");
    std::stringstream text;
    text << in.rdbuf();
    json_ = text.str();
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
  certs::PEM bundle_;
  std::string json_;
};

TEST_F(AuthorityTest, TakesTheCertificateAndItsCommonNameAsTheDomain) {
  // The second text puts a comment line before the certificate and repeats it; both must still
  // yield the domain.
  for (const std::string& text : {bundle_.Cert, "# a comment\n" + bundle_.Cert + bundle_.Cert}) {
    auto a = AuthorityFromText(text, "authority.pem");
    ASSERT_TRUE(a.ok()) << a.error().text();
    EXPECT_EQ(a->domain, "tunnels.test");
    EXPECT_NE(a->cert, nullptr);
  }
  // A kelvo-ca file that holds no key is the certificate alone.
  std::string keyless = json_;
  // "\"key\"" is 5 characters, so this renames the key member and leaves a JSON file that holds
  // the certificate alone.
  keyless.replace(keyless.find("\"key\""), 5, "\"unused\"");
  auto a = AuthorityFromText(keyless, "ca-cert.json");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->domain, "tunnels.test");
}

TEST_F(AuthorityTest, RefusesAFileThatCarriesTheKey) {
  // The key is refused whether it sits in JSON, after the certificate or before it.
  for (const std::string& text : {json_, bundle_.Cert + bundle_.Key, bundle_.Key + bundle_.Cert}) {
    auto a = AuthorityFromText(text, "ca.json");
    ASSERT_FALSE(a.ok());
    EXPECT_THAT(a.error().text(), HasSubstr("ca.json carries the tunnel authority's private key"));
    EXPECT_THAT(a.error().text(), HasSubstr("kelvo-ca cert ca.json > authority.pem"));
    // No PEM armour may appear in the message, so the key's text is never echoed into an error.
    EXPECT_THAT(a.error().text(), Not(HasSubstr("BEGIN")));
  }
  auto fromFile = LoadAuthority(dir_ + "/ca.json");
  ASSERT_FALSE(fromFile.ok());
  EXPECT_THAT(fromFile.error().text(), HasSubstr("private key"));
}

TEST_F(AuthorityTest, ReportsWhatIsNotACertificate) {
  const struct {
    std::string text;
    const char* says;
  } cases[] = {
      {"", "neither a PEM certificate nor a kelvo-ca file"},
      {"hello", "neither a PEM certificate nor a kelvo-ca file"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "no certificate"},
      {"{}", "no certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = AuthorityFromText(c.text, "x.pem");
    ASSERT_FALSE(a.ok());
    EXPECT_THAT(a.error().text(), HasSubstr(c.says));
  }
  EXPECT_THAT(LoadAuthority(dir_ + "/missing.pem").error().text(), HasSubstr("cannot read"));
}

}  // namespace
}  // namespace kelvo::gateway
