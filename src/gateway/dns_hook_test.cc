/*
 * Exercises DNSHook and RunCommand against small /bin/sh scripts written into a temporary
 * directory. The scripts cover each way a hook can end: success, an exit status, a signal, the
 * time limit, a failed start, and an exit status lost to an ignored SIGCHLD. Other tests check
 * that arguments reach the script byte for byte with no shell in between, and that a timeout also
 * kills the hook's children. Further tests check the bound on the reported stderr line and that a
 * server's ignored signals are not inherited. A final test runs a full wildcard issuance against
 * pebble when it and curl are available.
 */
#include "gateway/dns_hook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/matchers.h"
#include "certs/acme/manager.h"
#include "certs/acme/pebble_fixture.h"
#include "certs/test_util.h"

namespace kelvo::gateway {
namespace {

using ::kelvo::testing::ErrorText;
using ::kelvo::testing::IsOk;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kDomain[] = "example.test";
constexpr char kKeyAuth[] = "token-123.thumbprint-456";

// A script in `dir` with `body` after the interpreter line, executable
// unless `mode` says otherwise.
std::string writeScript(const certs::testutil::TempDir& dir, const std::string& name,
                        const std::string& body, mode_t mode = 0755) {
  std::string path = dir.file(name);
  certs::testutil::writeFile(path, "#!/bin/sh\n" + body);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

// base64url without padding of SHA-256(text), computed here on its own.
std::string digestValue(const std::string& text) {
  // SHA-256 yields 32 bytes.
  unsigned char md[32];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr), 1);
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // 32 bytes make ten full 3-byte groups and a last group of 2 bytes. At i = 30, i+1 < 32 but i+2
  // is not, so 3 characters are emitted and the result is 43 characters with no padding.
  for (unsigned int i = 0; i < len; i += 3) {
    uint32_t n = uint32_t(md[i]) << 16;
    if (i + 1 < len) n |= uint32_t(md[i + 1]) << 8;
    if (i + 2 < len) n |= md[i + 2];
    int chars = i + 2 < len ? 4 : (i + 1 < len ? 3 : 2);
    for (int k = 0; k < chars; ++k) {
      out += kAlphabet[(n >> (18 - 6 * k)) & 63];
    }
  }
  return out;
}

// Whether process `pid` is gone or only a zombie, waiting at most 5 s.
bool ended(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // An unreadable stat file means the process is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(stat, all)) {
      return true;
    }
    // The state letter follows ") " after the last ')', since the command name in parentheses may
    // itself contain ')'. A zombie counts as ended because an orphaned child waits there until
    // something reaps it.
    auto close = all.rfind(')');
    if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

TEST(DNSHook, OutcomesOfTheHook) {
  certs::testutil::TempDir dir;
  const std::string record = "_acme-challenge.example.test.";
  struct Case {
    const char* what;
    std::string body;  // the script after "#!/bin/sh"; empty: no such file
    mode_t mode;
    milliseconds timeout;
    std::string error;  // empty: success; otherwise the whole text, or its start when ending in '*'
  };
  // The timeout case expects "300ms" because 300 is not a whole number of seconds. The exit 3 case
  // expects "no API token" because the trailing empty line on stderr is skipped.
  const Case kCases[] = {
      {"exit 0", "exit 0\n", 0755, milliseconds(10000), ""},
      {"exit 3 with a message",
       "echo 'first line' >&2\necho 'no API token' >&2\necho >&2\nexit 3\n", 0755,
       milliseconds(10000), "dns hook present " + record + ": exit status 3: no API token"},
      {"exit 1, nothing said", "exit 1\n", 0755, milliseconds(10000),
       "dns hook present " + record + ": exit status 1"},
      {"killed by a signal", "kill -9 $$\n", 0755, milliseconds(10000),
       "dns hook present " + record + ": killed by signal 9 (Killed)"},
      {"hangs past the limit", "echo 'waiting for the API' >&2\nexec sleep 60\n", 0755,
       milliseconds(300),
       "dns hook present " + record + ": no result within 300ms, killed: waiting for the API"},
      {"control characters in its message", "printf 'bad\\033[31mred\\r\\n' >&2\nexit 2\n", 0755,
       milliseconds(10000), "dns hook present " + record + ": exit status 2: bad?[31mred"},
      {"not executable", "exit 0\n", 0644, milliseconds(10000),
       "dns hook present " + record + ": start *"},
      {"missing", "", 0755, milliseconds(10000), "dns hook present " + record + ": start *"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh name per case keeps scripts from replacing each other.
    std::string name = "hook" + std::to_string(n++);
    // An empty body leaves the path absent, so spawning fails.
    std::string path = c.body.empty() ? dir.file(name) : writeScript(dir, name, c.body, c.mode);
    DNSHook hook(path, c.timeout);
    Error err = hook.Present(kDomain, "token-123", kKeyAuth);
    if (c.error.empty()) {
      EXPECT_THAT(err, IsOk());
    } else if (c.error.back() == '*') {
      // The '*' is dropped and the hook's path appended, so the error must begin with "…: start
      // <path>".
      EXPECT_THAT(err, ErrorText(StartsWith(c.error.substr(0, c.error.size() - 1) + path)));
    } else {
      EXPECT_THAT(err, ErrorText(c.error));
    }
  }
}

TEST(DNSHook, ArgumentsArriveExactlyWithoutAShell) {
  certs::testutil::TempDir dir;
  const std::string log = dir.file("args");
  const std::string marker = dir.file("marker");
  // Each argument ends in a NUL, so any byte in it is kept and seen.
  const std::string script = writeScript(dir, "hook", "printf '%s\\0' \"$@\" >> '" + log + "'\n");
  DNSHook hook(script);
  struct Case {
    const char* what;
    std::string domain;
  };
  // Each domain tries to escape as shell syntax, quoting, globbing or an option; any shell
  // evaluation would create the marker file.
  const Case kCases[] = {
      {"plain", "example.test"},
      {"shell syntax",
       "a;touch " + marker + ";$(touch " + marker + ")`touch " + marker + "`.example.test"},
      {"quotes, blanks, glob", "it's \"q\" *?[x] .example.test"},
      {"leading hyphen", "-n.example.test"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The log is removed before each case, so it holds exactly one present and one cleanup call.
    std::filesystem::remove(log);
    ASSERT_THAT(hook.Present(c.domain, "tok", kKeyAuth), IsOk());
    ASSERT_THAT(hook.CleanUp(c.domain, "tok", kKeyAuth), IsOk());
    std::string got = certs::testutil::readFile(log);
    std::vector<std::string> args;
    // The log is split on the NUL after each argument.
    for (size_t start = 0, end; (end = got.find('\0', start)) != std::string::npos;
         start = end + 1) {
      args.push_back(got.substr(start, end - start));
    }
    // The record is the domain under _acme-challenge with a trailing dot, and the value is the
    // digest computed independently above.
    const std::string record = "_acme-challenge." + c.domain + ".";
    const std::string value = digestValue(kKeyAuth);
    EXPECT_THAT(args, ElementsAre("present", record, value, "cleanup", record, value));
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST(DNSHook, TimeLimitEndsTheHooksChildrenToo) {
  certs::testutil::TempDir dir;
  const std::string pidFile = dir.file("child.pid");
  // The hook's own child, which holds standard error open as well.
  const std::string script =
      writeScript(dir, "hook", "sleep 60 &\necho $! > '" + pidFile + "'\nwait\n");
  // The 500 ms limit ends the hook long before the 60 s sleep would.
  DNSHook hook(script, milliseconds(500));
  Error err = hook.CleanUp(kDomain, "tok", kKeyAuth);
  EXPECT_THAT(err, ErrorText(StartsWith("dns hook cleanup _acme-challenge.example.test.: no result "
                                        "within 500ms, killed")));
  std::string pid = certs::testutil::readFile(pidFile);
  ASSERT_FALSE(pid.empty());
  // The pid file was written before the limit, so the child existed; it must be gone or a zombie
  // within 5 s.
  EXPECT_TRUE(ended(std::stoi(pid))) << "the hook's child outlived the time limit";
}

TEST(DNSHook, ErrorLineIsBounded) {
  certs::testutil::TempDir dir;
  // The loop writes 400 runs of x's with no newline, thousands of bytes in all. RunCommand keeps
  // only its last 4096 bytes, and lastLine cuts that to 300 and adds "...".
  const std::string script =
      writeScript(dir, "hook",
                  "i=0\nwhile [ $i -lt 400 ]; do printf 'xxxxxxxxxxxxxxxxxxxxxxxxx'; "
                  "i=$((i+1)); done >&2\nexit 4\n");
  DNSHook hook(script);
  Error err = hook.Present(kDomain, "tok", kKeyAuth);
  EXPECT_THAT(err, ErrorText(StartsWith("dns hook present _acme-challenge.example.test.: exit "
                                        "status 4: xxxx")));
  EXPECT_THAT(err, ErrorText(EndsWith("x...")));
  EXPECT_LT(err.text().size(), 400u);
}

TEST(RunCommand, HookSeesNoInputAndDefaultSignals) {
  certs::testutil::TempDir dir;
  // A server ignores SIGPIPE; its hooks must not inherit that, nor wait for input.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  // The old action is saved so it can be restored right after the run, before any assertion can
  // end the test early.
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  const std::string script =
      writeScript(dir, "hook",
                  "cat >/dev/null\n"
                  "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status >&2\n");
  auto outcome = RunCommand({script}, milliseconds(10000));
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_THAT(outcome, IsOk());
  EXPECT_FALSE(outcome->timedOut);
  EXPECT_EQ(outcome->exitStatus, 0) << outcome->lastErrorLine;
  ASSERT_FALSE(outcome->lastErrorLine.empty());
  unsigned long long ignored = std::stoull(outcome->lastErrorLine, nullptr, 16);
  // In SigIgn, signal s is bit s-1.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored in the hook";
}

// A process that ignores SIGCHLD has its children reaped by the kernel: the
// hook's status is lost, which must not pass for success nor wait for the limit.
TEST(DNSHook, LostExitStatusIsAnError) {
  certs::testutil::TempDir dir;
  const std::string script = writeScript(dir, "hook", "exit 0\n");
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  // With SIGCHLD ignored, the kernel reaps the hook itself, so waitpid in RunCommand sees ECHILD.
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  // The limit is 20 s, so an error reading "no result within 20s" would show the loop had waited
  // for the time limit instead.
  DNSHook hook(script, milliseconds(20000));
  Error err = hook.Present(kDomain, "tok", kKeyAuth);
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_THAT(err, ErrorText("dns hook present _acme-challenge.example.test.: ended, its exit "
                             "status unknown"));
}

// A wildcard certificate from pebble, its DNS-01 record published and removed
// by a hook script through challtestsrv's management API.
TEST(DNSHookPebble, ObtainsAWildcardCertificateThroughTheHook) {
  std::string why;
  // Start is tried first so that why holds the reason when pebble is unavailable.
  auto pebble = certs::acme::testing::Pebble::Start(&why);
  if (!certs::acme::testing::havePebble()) {
    GTEST_SKIP() << why;
  }
  ASSERT_NE(pebble, nullptr) << why;
  if (std::system("command -v curl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "curl is not installed";
  }
  certs::testutil::TempDir dir;
  const std::string log = dir.file("calls");
  // The script logs the step and record, then posts a JSON body to challtestsrv's set-txt or
  // clear-txt. Under set -eu, a failed curl makes the hook fail.
  const std::string script = writeScript(
      dir, "hook",
      "set -eu\n"
      "echo \"$1 $2\" >> '" +
          log +
          "'\n"
          "case \"$1\" in\n"
          "present) body=\"{\\\"host\\\":\\\"$2\\\",\\\"value\\\":\\\"$3\\\"}\"; path=set-txt ;;\n"
          "cleanup) body=\"{\\\"host\\\":\\\"$2\\\"}\"; path=clear-txt ;;\n"
          "*) echo \"unknown step $1\" >&2; exit 2 ;;\n"
          "esac\n"
          "curl -sS --fail --max-time 10 -X POST -d \"$body\" '" +
          pebble->MgmtURL() + "'/$path\n");
  auto opts = pebble->Options();
  opts.dns01 = std::make_shared<DNSHook>(script, milliseconds(20000));
  auto m = certs::acme::Manager::Create(dir.file("certs"), opts);
  ASSERT_THAT(m, IsOk());
  // ManageSync runs the whole order, so Present and CleanUp have both run when it returns.
  ASSERT_THAT((*m)->ManageSync({"*.hook.example.test"}), IsOk());
  auto cert = (*m)->Cached("*.hook.example.test");
  ASSERT_NE(cert, nullptr);
  const std::string host = "app-one.hook.example.test";
  // The wildcard certificate must cover a name one label below it.
  EXPECT_EQ(X509_check_host(cert->tls.chain.front().get(), host.c_str(), host.size(), 0, nullptr),
            1);
  // The wildcard label is absent from the record name, and exactly one present and one cleanup
  // ran.
  EXPECT_EQ(certs::testutil::readFile(log),
            "present _acme-challenge.hook.example.test.\n"
            "cleanup _acme-challenge.hook.example.test.\n");
}

}  // namespace
}  // namespace kelvo::gateway
