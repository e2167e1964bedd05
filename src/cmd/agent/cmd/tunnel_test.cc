/*
 * Tests loadSecrets against secrets files issued by a test certificate authority into a per-test
 * temporary directory, and logCertificateStatus against a captured logger. The `now` argument is
 * passed explicitly, so the expiry boundary and the one-week warning threshold are checked at
 * exact instants rather than at the wall clock. Each LoadSecretsTest builds its own authority in
 * SetUp, and write() gives each file a numbered name in the directory that TearDown removes.
 */
#include "cmd/agent/cmd/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/log_capture.h"
#include "base/testing/matchers.h"
#include "testing/test_ca.h"

namespace kelvo::cmd {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
using std::chrono::system_clock;

// Unlike the command-line suite, this fixture creates a fresh authority for every test.
class LoadSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testing::TestCA::create();
    ASSERT_TRUE(ca.ok());
    ca_ = std::move(*ca);
    char tmpl[] = "/tmp/kelvo-secrets-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string write(const std::string& host, system_clock::time_point notAfter) {
    auto cert = ca_->issueClient(host, notAfter);
    EXPECT_TRUE(cert.ok());
    std::string path = dir_ + "/" + std::to_string(n_++);
    EXPECT_THAT(testing::WriteSecretsFile(path, *cert), testing::IsOk());
    return path;
  }

  std::unique_ptr<testing::TestCA> ca_;
  std::string dir_;
  int n_ = 0;
};

TEST_F(LoadSecretsTest, ExpiryBoundary) {
  // Floored to whole seconds so that the certificate's end of validity reads back equal to
  // notAfter and the Instant comparison below is exact.
  auto notAfter = std::chrono::floor<seconds>(system_clock::now() + 1h);
  std::string path = write("t1.kelvo.test", notAfter);

  // Judged exactly at notAfter the file still loads, because loadSecrets refuses only when now is
  // strictly later than the expiry; one second later it fails.
  auto atExpiry = loadSecrets(path, Logger::discard(), notAfter);
  ASSERT_THAT(atExpiry, testing::IsOk());
  EXPECT_EQ(atExpiry->host, "t1.kelvo.test");
  EXPECT_EQ(atExpiry->expiry, Instant::utc(notAfter));
  EXPECT_EQ(atExpiry->expiry.zone, "UTC");

  auto after = loadSecrets(path, Logger::discard(), notAfter + 1s);
  EXPECT_THAT(after,
              testing::ErrorText("certificate for t1.kelvo.test expired on " +
                                 formatV(Instant::utc(notAfter)) + ", please request a new one"));
}

TEST_F(LoadSecretsTest, Failures) {
  EXPECT_THAT(loadSecrets(dir_ + "/missing", Logger::discard()),
              testing::ErrorText(::testing::StartsWith("load tunnel secrets: readfile: ")));
  std::string garbage = dir_ + "/garbage";
  FILE* f = std::fopen(garbage.c_str(), "w");
  std::fputs("not json", f);
  std::fclose(f);
  EXPECT_THAT(loadSecrets(garbage, Logger::discard()),
              testing::ErrorText(::testing::StartsWith("load tunnel secrets: decode: ")));
}

TEST(CertificateStatusTest, WarnsStrictlyBelowAWeek) {
  // A fixed `now`, so that every case measures its remaining validity from the same instant.
  const SysNanos now{seconds(1609840800)};
  struct Case {
    std::chrono::nanoseconds left;
    bool warn;
  };
  // The warning needs strictly less than 168h left, so 168h exactly stays silent, while 168h - 1s
  // and 0s both warn.
  const Case cases[] = {
      {168h, false}, {168h - 1s, true}, {168h + 1s, false}, {0s, true}, {720h, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.count());
    testing::LogCapture logs;
    Instant expiry = Instant::utc(now + c.left);
    logCertificateStatus(logs.logger(), expiry, now);
    auto lines = logs.lines();
    // The INFO line always comes first; the WARN line is a second line only when the case expects
    // it.
    ASSERT_EQ(lines.size(), c.warn ? 2u : 1u);
    EXPECT_EQ(lines[0],
              "2021-01-05T10:00:00.000Z\tINFO\tloaded tunnel certificate\t{\"expires\": \"" +
                  formatLogTime(expiry) + "\"}\n");
    if (c.warn) {
      EXPECT_EQ(lines[1],
                "2021-01-05T10:00:00.000Z\tWARN\tcertificate will expire soon, please request a "
                "new one to avoid service interruption\n");
    }
  }
}

}  // namespace
}  // namespace kelvo::cmd
