// The agent's command line as a user meets it: a real process, its standard
// output, standard error and exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/instant.h"
#include "certs/test_util.h"
#include "testing/netns.h"
#include "testing/process.h"
#include "testing/test_ca.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Path of the built agent binary; each test starts it as a separate process.
std::string kelvo() { return testing::BuiltProgram("src/cmd/agent/kelvo"); }

// Prepends the binary to the arguments and allows 20 seconds before the process counts as timed
// out.
testing::ProcessResult run(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kelvo()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The agent dials a host that does not exist here; it must not matter.
  return testing::RunProcess(argv, {}, 20s);
}

TEST(CommandLineTest, Version) {
  auto r = run({"--version"});
  EXPECT_EQ(r.exitStatus, 0);
  // Execute prints "kelvo version " before the version text; the regex needs three dot-separated
  // numbers, an optional parenthesised suffix, and exactly one newline.
  EXPECT_THAT(r.out, MatchesRegex("kelvo version [0-9]+\\.[0-9]+\\.[0-9]+( \\(.+\\))?\n"));
  EXPECT_EQ(r.err, "");
}

TEST(CommandLineTest, ParserOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // substring of standard output; "" means none at all
    const char* err;  // standard error, exactly
  };
  // Empty arguments print the root help, which lists "tunnel". "-h" wins over missing required
  // flags because Execute checks those only after parsing. "tunel" is one edit from "tunnel" and
  // "tun" is a prefix of it, so both get a suggestion; "serve" gets neither. In the last case the
  // secrets are loaded before the URL is parsed, so the missing file is what gets reported.
  const Case cases[] = {
      {{}, 0, "tunnel", ""},
      {{"--help"}, 0, "help for kelvo", ""},
      {{"help"}, 0, "connect as agent to gateway", ""},
      {{"help", "tunnel"}, 0, "path to this tunnel secrets", ""},
      {{"tunnel", "--help"}, 0, "local url to expose", ""},
      {{"tunnel", "-h", "--url", "x"}, 0, "help for tunnel", ""},
      // A flag of the root only: the tunnel command line is unchanged.
      {{"tunnel", "--version"},
       1,
       "",
       "Error: The following argument was not expected: --version\n"},
      {{"tunnel"}, 1, "", "Error: required flag(s) \"secrets\", \"url\" not set\n"},
      {{"tunnel", "--secrets", "f"}, 1, "", "Error: required flag(s) \"url\" not set\n"},
      {{"tunnel", "--url=http://x"}, 1, "", "Error: required flag(s) \"secrets\" not set\n"},
      {{"tunel"},
       1,
       "",
       "Error: unknown command \"tunel\" for \"kelvo\"\n\nDid you mean this?\n\ttunnel\n\n"
       "Run 'kelvo --help' for usage.\n"},
      {{"tun"},
       1,
       "",
       "Error: unknown command \"tun\" for \"kelvo\"\n\nDid you mean this?\n\ttunnel\n\n"
       "Run 'kelvo --help' for usage.\n"},
      {{"serve"},
       1,
       "",
       "Error: unknown command \"serve\" for \"kelvo\"\nRun 'kelvo --help' for usage.\n"},
      // An empty --url satisfies the requirement and fails the URL check.
      {{"tunnel", "--secrets", "/nonexistent/kelvo.secrets", "--url", ""},
       1,
       "",
       "Error: load tunnel secrets: readfile: open /nonexistent/kelvo.secrets: no such file or "
       "directory\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) {
      joined += a + " ";
    }
    // The joined arguments label any failure with its case; an empty case shows as an empty trace.
    SCOPED_TRACE(joined);
    auto r = run(c.args);
    // ASSERT ends the whole loop, so later cases are not run after a process that hung.
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.err, c.err);
    // An empty expected string demands empty standard output, not merely any output.
    if (*c.out == '\0') {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_THAT(r.out, HasSubstr(c.out));
    }
  }
}

// One authority serves the whole suite; each test gets its own temporary directory and a counter
// for file names.
class SecretsFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = testing::TestCA::create();
    ASSERT_TRUE(ca.ok()) << ca.error().text();
    // The authority is released into a raw static pointer that TearDownTestSuite deletes.
    ca_ = std::move(*ca).release();
  }
  static void TearDownTestSuite() { delete ca_; }

  void SetUp() override {
    // The agent resolves and dials its gateway in the background; outside a
    // private network that would send traffic off this machine.
    if (!testing::InPrivateNetwork()) {
      GTEST_SKIP() << testing::PrivateNetworkProblem();
    }
    // mkdtemp rewrites the X's in place, so the template must be a writable array; dir_ copies the
    // result before the array goes out of scope.
    char tmpl[] = "/tmp/kelvo-cli-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  // A secrets file for `host` that expires at `notAfter`.
  std::string secrets(const std::string& host, std::chrono::system_clock::time_point notAfter) {
    auto cert = ca_->issueClient(host, notAfter);
    EXPECT_TRUE(cert.ok());
    // Files are named 0.secrets, 1.secrets and so on, unique within one test.
    std::string path = dir_ + "/" + std::to_string(counter_++) + ".secrets";
    Error err = testing::WriteSecretsFile(path, *cert);
    EXPECT_TRUE(err.ok()) << err.text();
    return path;
  }

  static testing::TestCA* ca_;
  std::string dir_;
  int counter_ = 0;
};
testing::TestCA* SecretsFileTest::ca_ = nullptr;

TEST_F(SecretsFileTest, ExpiredCertificateIsRefusedWithItsEnd) {
  // Floored to whole seconds so that the expiry formatted here matches what the agent reads back
  // from the certificate; 48h in the past makes it expired.
  auto notAfter = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 48h);
  auto r = run({"tunnel", "--secrets", secrets("t1.kelvo.test", notAfter), "--url",
                "http://localhost:8080"});
  EXPECT_EQ(r.exitStatus, 1);
  // The expiry check fails inside loadSecrets before any logging, so this error is the whole of
  // standard error.
  EXPECT_EQ(r.err, "Error: certificate for t1.kelvo.test expired on " +
                       formatV(Instant::utc(notAfter)) + ", please request a new one\n");
}

TEST_F(SecretsFileTest, StartUpLinesThenURLError) {
  // 72h left is under the 168h threshold, so the WARN line is expected.
  auto notAfter = std::chrono::system_clock::now() + 72h;
  // The positional arguments are accepted and ignored; the ftp URL fails only after the start-up
  // lines, because exec logs them before parsing the URL.
  auto r = run({"tunnel", "--secrets", secrets("t1.kelvo.test", notAfter), "--url", "ftp://host",
                "extra", "positional"});
  EXPECT_EQ(r.exitStatus, 1);
  // The first line must be the INFO line: timestamp, level, the host as logger name, the message
  // and a JSON field, tab-separated; (.|\n)* admits the rest.
  EXPECT_THAT(r.err,
              AllOf(MatchesRegex("[0-9T:.+-]+(Z|[+-][0-9]{4})\tINFO\tt1\\.kelvo\\.test\tloaded "
                                 "tunnel certificate\t\\{\"expires\": \"[0-9T:.-]+Z\"\\}\n(.|\n)*"),
                    HasSubstr("\tWARN\tt1.kelvo.test\tcertificate will expire soon, please "
                              "request a new one to avoid service interruption\n"),
                    HasSubstr("Error: unsupported URL scheme \"ftp\"\n")));
}

TEST_F(SecretsFileTest, EmptyCommonNameLeavesTheLoggerUnnamed) {
  // 720h is far above a week, so no warning is expected.
  auto r = run({"tunnel", "--secrets", secrets("", std::chrono::system_clock::now() + 720h),
                "--url", "http://host/api"});
  EXPECT_EQ(r.exitStatus, 1);
  // With an empty common name there is no name column between the level and the message.
  EXPECT_THAT(r.err, HasSubstr("\tINFO\tloaded tunnel certificate\t{\"expires\": "));
  EXPECT_THAT(r.err, Not(HasSubstr("certificate will expire soon")));
  EXPECT_THAT(r.err, HasSubstr("Error: URL path must be /, got \"/api\"\n"));
}

TEST_F(SecretsFileTest, AcceptsWhatTheAuthorityToolIssues) {
  // The authority tool runs init and then issue into the test directory; its secrets must load
  // just like those from TestCA.
  std::string kelvoCA = testing::BuiltProgram("src/cmd/ca/kelvo-ca");
  auto init = testing::RunProcess(
      {kelvoCA, "init", "--domain", "kelvo.test", "--out", dir_ + "/ca.secrets"}, {}, 20s);
  ASSERT_EQ(init.exitStatus, 0) << init.err;
  auto issue = testing::RunProcess(
      {kelvoCA, "issue", "--ca", dir_ + "/ca.secrets", "--out", dir_ + "/t.secrets", "tunnel-one"},
      {}, 20s);
  ASSERT_EQ(issue.exitStatus, 0) << issue.err;
  // The ftp URL makes the agent stop right after its start-up lines.
  auto r = run({"tunnel", "--secrets", dir_ + "/t.secrets", "--url", "ftp://x"});
  // The issued name "tunnel-one" shows up as "tunnel-one.kelvo.test" in the log.
  EXPECT_THAT(r.err, HasSubstr("\tINFO\ttunnel-one.kelvo.test\tloaded tunnel certificate\t"));
  EXPECT_THAT(r.err, Not(HasSubstr("certificate will expire soon")));
  EXPECT_THAT(r.err, HasSubstr("Error: unsupported URL scheme \"ftp\"\n"));
}

TEST_F(SecretsFileTest, DamagedFileNeverShowsTheKey) {
  // The intact file's contents give DamagedInsideKey a base and LeakedKeyText the key text to look
  // for.
  auto good = certs::PEMFromFile(secrets("t1.kelvo.test", std::chrono::system_clock::now() + 72h));
  ASSERT_TRUE(good.ok());
  // Each damaged variant overwrites the same path before its own run.
  for (const auto& c : certs::testutil::DamagedInsideKey(*good)) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/damaged.secrets";
    certs::testutil::writeFile(path, c.json);
    auto r = run({"tunnel", "--secrets", path, "--url", "http://x"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_THAT(r.err, StartsWith("Error: load tunnel secrets: decode: "));
    // Both streams are searched together; an empty result is required.
    EXPECT_EQ(certs::testutil::LeakedKeyText(*good, r.out + r.err), "");
  }
}

TEST_F(SecretsFileTest, UndecodableSecretsName) {
  std::string path = dir_ + "/empty.secrets";
  {
    // "{}" reads as a file but holds no key, so the failure comes from decoding the key, with a
    // different prefix from the "load tunnel secrets: decode:" of a damaged file.
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("{}", f);
    std::fclose(f);
  }
  auto r = run({"tunnel", "--secrets", path, "--url", "http://x"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Error: decode tunnel secrets: parse PEM key\n");
}

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  // Runs before any test; SecretsFileTest skips itself when InPrivateNetwork reports false.
  kelvo::testing::EnterPrivateNetworkForTests({"t1.kelvo.test"});
  return RUN_ALL_TESTS();
}
