// Runs the kelvo-ca program as a process.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/testing/matchers.h"
#include "certs/ca.h"
#include "certs/pem.h"
#include "certs/test_util.h"
#include "certs/x509.h"

extern char** environ;

namespace kelvo::cmd::ca {
namespace {

using certs::testutil::DamagedInsideKey;
using certs::testutil::DamagedSecrets;
using certs::testutil::LeakedKeyText;
using certs::testutil::readFile;
using certs::testutil::TempDir;
using certs::testutil::writeFile;
using ::kelvo::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs kelvo-ca with `args`, collecting both streams; gives up (and kills the
// child) after 30 seconds.
Outcome runCA(std::vector<std::string> args) {
  args.insert(args.begin(), KELVO_CA_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome o;
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << argv[0] << ": " << rc;
    close(outPipe[0]);
    close(errPipe[0]);
    return o;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "kelvo-ca did not finish within 30 s";
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) {
      close(f.fd);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

class KelvoCATest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(KelvoCATest, InitIssueShow) {
  std::string caFile = dir_.file("ca.json"), tunnelFile = dir_.file("tunnel.json");
  Outcome init = runCA({"init", "--domain", "tunnels.test", "--out", caFile, "--days", "30"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_THAT(init.out, HasSubstr("authority: tunnels.test"));
  struct stat st {};
  ASSERT_EQ(stat(caFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400);

  Outcome issue = runCA({"issue", "--ca", caFile, "--out", tunnelFile, "My-Tunnel-01"});
  ASSERT_EQ(issue.status, 0) << issue.err;
  EXPECT_THAT(issue.out, HasSubstr("host: My-Tunnel-01.tunnels.test\nexpires: "));

  auto caPem = certs::PEMFromFile(caFile);
  ASSERT_THAT(caPem, IsOk());
  auto loaded = certs::ToCA(*caPem);
  ASSERT_THAT(loaded, IsOk());
  // 30 days of validity, as asked.
  EXPECT_EQ(certs::NotAfter(loaded->ca.Cert()).unixSeconds -
                certs::NotBefore(loaded->ca.Cert()).unixSeconds,
            30 * 86400);
  EXPECT_EQ(X509_check_ca(const_cast<X509*>(loaded->ca.Cert())), 1);

  auto tunnel = certs::PEMFromFile(tunnelFile);
  ASSERT_THAT(tunnel, IsOk());
  auto kc = tunnel->KeyCert();
  ASSERT_THAT(kc, IsOk());
  EXPECT_EQ(certs::CommonName(kc->cert.get()), "My-Tunnel-01.tunnels.test");
  certs::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), loaded->ca.CertPool(), kc->cert.get(), nullptr), 1);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  EXPECT_EQ(X509_verify_cert(ctx.get()), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));

  Outcome show = runCA({"show", tunnelFile});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_THAT(show.out, HasSubstr("common name: My-Tunnel-01.tunnels.test\n"));
  EXPECT_THAT(show.out, HasSubstr("issuer: CN=tunnels.test\n"));
  EXPECT_THAT(show.out, HasSubstr("not before: "));
  EXPECT_THAT(show.out, HasSubstr("not after: "));
  EXPECT_THAT(show.out, HasSubstr("key matches certificate: yes\n"));
  EXPECT_THAT(show.out, Not(HasSubstr("PRIVATE KEY")));
  std::string keyB64Line = tunnel->Key.substr(tunnel->Key.find('\n') + 1, 40);
  EXPECT_THAT(show.out, Not(HasSubstr(keyB64Line)));
}

TEST_F(KelvoCATest, ShowTellsAMismatchedKey) {
  auto a = certs::NewAuthority({.commonName = "a.test"});
  auto b = certs::NewAuthority({.commonName = "b.test"});
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  std::string file = dir_.file("mixed.json");
  ASSERT_THAT((certs::PEM{a->Cert, b->Key, a->Expires}.CreateFile(file)), IsOk());
  Outcome show = runCA({"show", file});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_THAT(show.out, HasSubstr("key matches certificate: no\n"));
}

TEST_F(KelvoCATest, ExistingOutputIsRefused) {
  std::string caFile = dir_.file("ca.json");
  ASSERT_EQ(runCA({"init", "--domain", "tunnels.test", "--out", caFile}).status, 0);
  std::string before = readFile(caFile);
  Outcome again = runCA({"init", "--domain", "other.test", "--out", caFile});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, StartsWith("Error: creating file: "));
  EXPECT_EQ(readFile(caFile), before);

  std::string tunnelFile = dir_.file("tunnel.json");
  ASSERT_EQ(runCA({"issue", "--ca", caFile, "--out", tunnelFile, "tunnel-01"}).status, 0);
  Outcome reissue = runCA({"issue", "--ca", caFile, "--out", tunnelFile, "tunnel-02"});
  EXPECT_EQ(reissue.status, 1);
  EXPECT_THAT(reissue.err, StartsWith("Error: creating file: "));
}

TEST_F(KelvoCATest, Errors) {
  std::string caFile = dir_.file("ca.json");
  ASSERT_EQ(runCA({"init", "--domain", "tunnels.test", "--out", caFile}).status, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // expected prefix of standard error
  } cases[] = {
      {"short tunnel name",
       {"issue", "--ca", caFile, "--out", dir_.file("t1.json"), "short"},
       "Error: ca.TunnelName: short: tunnel name must be at least 8 symbols long\n"},
      {"invalid tunnel name",
       {"issue", "--ca", caFile, "--out", dir_.file("t2.json"), "bad_name_here"},
       "Error: ca.TunnelName: invalid tunnel name\n"},
      {"missing authority",
       {"issue", "--ca", dir_.file("none.json"), "--out", dir_.file("t3.json"), "tunnel-01"},
       "Error: readfile: "},
      {"missing secrets file", {"show", dir_.file("none.json")}, "Error: readfile: "},
      {"no subcommand", {}, "Error: "},
      {"missing required flag", {"init", "--out", dir_.file("ca2.json")}, "Error: "},
      {"bad days",
       {"init", "--domain", "d.test", "--out", dir_.file("ca3.json"), "--days", "0"},
       "Error: --days must be positive\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runCA(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, StartsWith(c.err));
  }
}

// The authority's key is what a damaged file holds; neither command may show
// any of it, on either stream.
TEST_F(KelvoCATest, DamagedFileNeverShowsTheKey) {
  auto authority = certs::NewAuthority({.commonName = "tunnels.test"});
  ASSERT_THAT(authority, IsOk());
  for (const DamagedSecrets& c : DamagedInsideKey(*authority)) {
    SCOPED_TRACE(c.name);
    std::string file = dir_.file("damaged.json");
    writeFile(file, c.json);
    for (const auto& args : {std::vector<std::string>{"show", file},
                             std::vector<std::string>{"issue", "--ca", file, "--out",
                                                      dir_.file("t.json"), "tunnel-01"}}) {
      SCOPED_TRACE(args[0]);
      Outcome o = runCA(args);
      EXPECT_EQ(o.status, 1);
      EXPECT_THAT(o.err, StartsWith("Error: decode: "));
      EXPECT_EQ(LeakedKeyText(*authority, o.out + o.err), "");
    }
  }
}

TEST_F(KelvoCATest, Help) {
  Outcome o = runCA({"-h"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, HasSubstr("init"));
  EXPECT_THAT(o.out, HasSubstr("issue"));
  EXPECT_THAT(o.out, HasSubstr("show"));
}

}  // namespace
}  // namespace kelvo::cmd::ca
