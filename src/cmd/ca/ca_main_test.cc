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

#include "base/instant.h"
#include "base/testing/matchers.h"
#include "base/text.h"
#include "certs/ca.h"
#include "certs/pem.h"
#include "certs/pem_block.h"
#include "certs/test_util.h"
#include "certs/x509.h"

// posix_spawn is given environ, so kelvo-ca inherits the test's environment.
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
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// status stays -1 when the spawn fails or the child does not exit normally, for example when it is
// killed after the timeout.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs kelvo-ca with `args`, collecting both streams; gives up (and kills the
// child) after 30 seconds.
Outcome runCA(std::vector<std::string> args) {
  // The binary path becomes argv[0], and posix_spawn also uses it as the program to run.
  args.insert(args.begin(), KELVO_CA_BINARY);
  std::vector<char*> argv;
  // argv points into the strings of args, the function's own copy, which outlives the spawn.
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child. dup2 clears the flag on descriptors 1 and 2,
  // so the child's stdout and stderr still reach the pipes.
  EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write ends so reads see end of file once the child exits. Otherwise the
  // loop would run until the deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome o;
  // posix_spawn returns an error number instead of setting errno, so rc itself is reported.
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << argv[0] << ": " << rc;
    close(outPipe[0]);
    close(errPipe[0]);
    return o;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  // Counts the streams still open; the loop ends when both have reached end of file.
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once the 30 s are spent, the child is killed. Its pipes are closed below and waitpid reaps
    // it.
    if (left.count() <= 0) {
      ADD_FAILURE() << "kelvo-ca did not finish within 30 s";
      kill(pid, SIGKILL);
      break;
    }
    // A failed poll, such as one interrupted by a signal, is retried with the time left
    // recomputed.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // Closed streams carry fd -1, which poll ignores, and streams with no event are skipped.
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
  // Only the deadline can leave a stream open here, so those are closed.
  for (auto& f : fds) {
    if (f.fd >= 0) {
      close(f.fd);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A signalled child gives -1, so tests expecting 0 or 1 fail.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

class KelvoCATest : public ::testing::Test {
 protected:
  // Every test writes its files under its own temporary directory.
  TempDir dir_;
};

TEST_F(KelvoCATest, InitIssueShow) {
  std::string caFile = dir_.file("ca.json"), tunnelFile = dir_.file("tunnel.json");
  Outcome init = runCA({"init", "--domain", "tunnels.test", "--out", caFile, "--days", "30"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_THAT(init.out, HasSubstr("authority: tunnels.test"));
  struct stat st {};
  ASSERT_EQ(stat(caFile.c_str(), &st), 0);
  // The authority file holds the CA's private key, so it must be readable by its owner only: 0400,
  // with no other permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0400);

  Outcome issue = runCA({"issue", "--ca", caFile, "--out", tunnelFile, "My-Tunnel-01"});
  ASSERT_EQ(issue.status, 0) << issue.err;
  // The tunnel name keeps its capitals and is joined to the domain with a point.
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
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  // The issued tunnel certificate must verify against the authority's certificate pool for TLS
  // client use.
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
  // These are the first 40 base64 characters after the key's PEM header line. show must print none
  // of them, which is a check beyond the "PRIVATE KEY" marker.
  std::string keyB64Line = tunnel->Key.substr(tunnel->Key.find('\n') + 1, 40);
  EXPECT_THAT(show.out, Not(HasSubstr(keyB64Line)));
}

TEST_F(KelvoCATest, ShowTellsAMismatchedKey) {
  auto a = certs::NewAuthority({.commonName = "a.test"});
  auto b = certs::NewAuthority({.commonName = "b.test"});
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  std::string file = dir_.file("mixed.json");
  // The certificate of authority a is paired with the key of authority b.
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
  // A second init onto an existing file fails and leaves the file byte for byte as it was.
  EXPECT_THAT(again.err, StartsWith("Error: creating file: "));
  EXPECT_EQ(readFile(caFile), before);

  std::string tunnelFile = dir_.file("tunnel.json");
  ASSERT_EQ(runCA({"issue", "--ca", caFile, "--out", tunnelFile, "tunnel-01"}).status, 0);
  Outcome reissue = runCA({"issue", "--ca", caFile, "--out", tunnelFile, "tunnel-02"});
  EXPECT_EQ(reissue.status, 1);
  // issue also refuses to overwrite an existing output file.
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
  // Every case must exit with status 1 and a stderr starting with its listed prefix. SCOPED_TRACE
  // names the case in any failure.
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
  // Each damaged variant of the authority file is fed to the show, cert and issue subcommands.
  for (const DamagedSecrets& c : DamagedInsideKey(*authority)) {
    SCOPED_TRACE(c.name);
    std::string file = dir_.file("damaged.json");
    writeFile(file, c.json);
    for (const auto& args :
         {std::vector<std::string>{"show", file}, std::vector<std::string>{"cert", file},
          std::vector<std::string>{"issue", "--ca", file, "--out", dir_.file("t.json"),
                                   "tunnel-01"}}) {
      SCOPED_TRACE(args[0]);
      Outcome o = runCA(args);
      EXPECT_EQ(o.status, 1);
      EXPECT_THAT(o.err, StartsWith("Error: decode: "));
      // LeakedKeyText, given both streams together, must find none of the authority key's text.
      EXPECT_EQ(LeakedKeyText(*authority, o.out + o.err), "");
    }
  }
}

// "<stem><n>.json". Appended rather than "stem" + to_string(n): GCC 12 at -O3
// warns of a false overlap in the latter.
std::string numbered(const char* stem, int n) {
  std::string name = stem;
  name += std::to_string(n);
  name += ".json";
  return name;
}

// Tells whether a command left its output file behind. Refused commands must not create one.
bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

TEST_F(KelvoCATest, IssuePrintsExpiryInWholeSeconds) {
  std::string caFile = dir_.file("ca.json");
  ASSERT_EQ(runCA({"init", "--domain", "tunnels.test", "--out", caFile}).status, 0);
  Outcome issue = runCA({"issue", "--ca", caFile, "--out", dir_.file("t.json"), "tunnel-01"});
  ASSERT_EQ(issue.status, 0) << issue.err;
  // The expiry line is last and shows whole seconds followed by "+0000 UTC".
  EXPECT_THAT(issue.out, ContainsRegex("\nexpires: [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                       "[0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000 UTC\n$"));
}

// A domain becomes the suffix of every tunnel's host name and the authority's
// common name: it must be a DNS name that leaves room for a tunnel name.
TEST_F(KelvoCATest, InitRequiresADNSDomain) {
  // 51 + 4 = 55 characters. An 8-letter name, the point and this domain make 8 + 1 + 55 = 64, the
  // limit. The 56-character "e" + domain55 would need 65 and is refused.
  const std::string domain55 = std::string(51, 'd') + ".org";  // 55: an 8-letter name fits
  struct Case {
    const char* name;
    std::string domain;
    std::string err;  // expected prefix of standard error; empty: accepted
  } cases[] = {
      {"two labels", "tunnels.test", ""},
      {"one label, capitals, digits, inner hyphen", "Tunnels-01", ""},
      {"longest that leaves room", domain55, ""},
      {"port, path and space", "evil.com:8443/../x y",
       "Error: --domain \"evil.com:8443/../x y\" is not a DNS name: \":\" is not allowed; a "
       "domain is labels of 1 to 63 ASCII letters, digits and inner hyphens, joined by points "
       "(tunnels.example.com)\n"},
      {"underscore", "my_tunnels.test",
       "Error: --domain \"my_tunnels.test\" is not a DNS name: \"_\""},
      {"empty", "", "Error: --domain \"\" is not a DNS name: it is empty"},
      {"empty label", "tunnels..test",
       "Error: --domain \"tunnels..test\" is not a DNS name: it has an empty label"},
      {"final point", "tunnels.test.",
       "Error: --domain \"tunnels.test.\" is not a DNS name: it has an empty label"},
      {"leading hyphen", "-tunnels.test",
       "Error: --domain \"-tunnels.test\" is not a DNS name: the label \"-tunnels\" begins or "
       "ends"},
      {"label of 64", std::string(64, 'a') + ".test",
       "Error: --domain \"" + std::string(64, 'a') + ".test\" is not a DNS name: the label"},
      {"no room for a tunnel name", "e" + domain55,
       "Error: --domain \"e" + domain55 + "\" is 56 characters long: "},
  };
  // Each case writes a different file, so an accepted case cannot make the next fail for an
  // existing output.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = dir_.file(numbered("ca", n++));
    Outcome o = runCA({"init", "--domain", c.domain, "--out", out});
    // An accepted domain must create the file; a refused one must leave no file behind.
    if (c.err.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_TRUE(exists(out));
    } else {
      EXPECT_EQ(o.status, 1);
      EXPECT_THAT(o.err, StartsWith(c.err));
      EXPECT_FALSE(exists(out));
    }
  }
}

// The library's error stays as it is; the tool adds what a tunnel name may hold.
TEST_F(KelvoCATest, InvalidNameSaysWhatIsAllowed) {
  std::string caFile = dir_.file("ca.json");
  ASSERT_EQ(runCA({"init", "--domain", "tunnels.test", "--out", caFile}).status, 0);
  // The same rule text ends every hint below.
  const std::string rule =
      "; a tunnel name is 8 to 63 ASCII letters, digits and hyphens, each hyphen between two "
      "letters or digits (my-app-01)\n";
  struct Case {
    const char* name;
    std::string hint;  // the line after the library's error
  } cases[] = {
      {"My_App-01", "\"My_App-01\": \"_\" is not allowed" + rule},
      {"my.app-01", "\"my.app-01\": \".\" is not allowed" + rule},
      {"my-app-01-", "\"my-app-01-\": a hyphen may not begin or end it, nor follow another" + rule},
      {"my--app-01", "\"my--app-01\": a hyphen may not begin or end it, nor follow another" + rule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = dir_.file("t.json");
    Outcome o = runCA({"issue", "--ca", caFile, "--out", out, c.name});
    EXPECT_EQ(o.status, 1);
    // All of stderr is compared: the library's line comes first, unchanged, then the tool's hint.
    EXPECT_EQ(o.err, "Error: ca.TunnelName: invalid tunnel name\n" + c.hint);
    EXPECT_FALSE(exists(out));
  }
}

// name + "." + domain is the certificate's common name, 64 characters at most.
TEST_F(KelvoCATest, HostNameMustFitACommonName) {
  // 50 + 4 = 54 characters. A 9-character name plus the point reaches exactly 64, and a
  // 10-character one reaches 65.
  const std::string domain = std::string(50, 'd') + ".org";  // 54
  std::string caFile = dir_.file("ca.json");
  ASSERT_EQ(runCA({"init", "--domain", domain, "--out", caFile}).status, 0);
  struct Case {
    std::string name;
    std::string err;  // expected standard error; empty: issued
  } cases[] = {
      {"tunnel-01", ""},  // 9 + 1 + 54 = 64
      {"tunnel-012",
       "Error: host name \"tunnel-012." + domain +
           "\" is 65 characters long, more than the 64 a certificate's common name holds: under "
           "\"" +
           domain + "\" a tunnel name may have at most 9 characters\n"},
      // A name the library refuses keeps the library's error.
      {"bad_name_here", "Error: ca.TunnelName: invalid tunnel name\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = dir_.file(c.name + ".json");
    Outcome o = runCA({"issue", "--ca", caFile, "--out", out, c.name});
    if (c.err.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_THAT(o.out, HasSubstr("host: " + c.name + "." + domain + "\n"));
    } else {
      EXPECT_EQ(o.status, 1);
      EXPECT_THAT(o.err, StartsWith(c.err));
      EXPECT_FALSE(exists(out));
    }
  }
}

// An authority as init makes it, and a tunnel it issued.
struct Issued {
  certs::PEM authority;
  certs::PEM tunnel;
};

// Builds both files in-process through the library rather than the tool, so tests can write them
// in any form. EXPECT is used because ASSERT needs a void function.
Issued issueOne() {
  auto authority = certs::NewAuthority({.commonName = "tunnels.test"});
  EXPECT_THAT(authority, IsOk());
  auto loaded = certs::ToCA(*authority);
  EXPECT_THAT(loaded, IsOk());
  auto tunnel = loaded->ca.CreateTunnelCerts("my-app-01");
  EXPECT_THAT(tunnel, IsOk());
  return {*authority, *tunnel};
}

// An authority file whose certificate cannot sign certificates, such as a
// tunnel's own secrets file, is refused before anything is signed.
TEST_F(KelvoCATest, IssueRefusesAnAuthorityThatIsNotACA) {
  const Issued issued = issueOne();
  const certs::PEM* authority = &issued.authority;
  const certs::PEM* tunnel = &issued.tunnel;

  // Self-signed certificates with the given extensions.
  auto selfSigned = [](const std::string& basicConstraints,
                       const std::string& keyUsage) -> Result<certs::PEM> {
    // The key is a fresh P-256 key for each call.
    auto key = certs::newECKey(NID_X9_62_prime256v1);
    if (!key.ok()) {
      return key.error();
    }
    auto serial = certs::newSerial();
    if (!serial.ok()) {
      return serial.error();
    }
    X509NamePtr subject(X509_NAME_new());
    X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("tunnels.test"), -1, -1, 0);
    // Each certificate is valid for one day from now.
    Instant now = Instant::utc(std::chrono::system_clock::now());
    certs::CertTemplate tmpl{.serial = std::move(*serial),
                             .subject = std::move(subject),
                             .notBefore = now,
                             .notAfter = Instant::utcSeconds(now.unixSeconds + 86400),
                             .keyUsage = keyUsage,
                             .extKeyUsage = "",
                             .basicConstraints = basicConstraints};
    // The same key is passed twice and no issuer certificate is given, so the certificate signs
    // itself.
    auto cert = certs::createCertificate(tmpl, key->get(), nullptr, key->get());
    if (!cert.ok()) {
      return cert.error();
    }
    auto der = certs::CertDER(cert->get());
    if (!der.ok()) {
      return der.error();
    }
    return certs::ToPEM(key->get(), *der, tmpl.notAfter);
  };

  struct Case {
    const char* name;
    Result<certs::PEM> pem;
    bool accepted;
  } cases[] = {
      {"a tunnel's secrets file", *tunnel, false},
      {"CA:FALSE", selfSigned("critical,CA:FALSE", "critical,keyCertSign"), false},
      {"no basic constraints", selfSigned("", "critical,keyCertSign"), false},
      {"CA without keyCertSign", selfSigned("critical,CA:TRUE", "critical,digitalSignature"),
       false},
      {"what init makes", *authority, true},
      // Without a key usage extension the key's use is not restricted.
      {"CA, no key usage", selfSigned("critical,CA:TRUE", ""), true},
  };
  // n numbers both the authority file and the output file, keeping every case's files apart.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(c.pem, IsOk());
    std::string caFile = dir_.file(numbered("ca", n));
    std::string out = dir_.file(numbered("t", n++));
    ASSERT_THAT(c.pem->CreateFile(caFile), IsOk());
    Outcome o = runCA({"issue", "--ca", caFile, "--out", out, "tunnel-01"});
    if (c.accepted) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_TRUE(exists(out));
    } else {
      EXPECT_EQ(o.status, 1);
      // The refusal names the --ca file and starts quoting the certificate's subject, which begins
      // with CN=.
      EXPECT_THAT(o.err, StartsWith("Error: " + caFile + ": the certificate of \"CN="));
      EXPECT_THAT(o.err, HasSubstr("is not a certificate authority (it needs basic constraints "
                                   "CA:TRUE and key usage keyCertSign); --ca takes the file that "
                                   "\"kelvo-ca init\" made, not a tunnel's secrets file\n"));
      EXPECT_FALSE(exists(out));
    }
  }
}

// What a gateway is given: the authority's certificate alone, the same DER
// as in the file, and nothing of any key.
TEST_F(KelvoCATest, CertPrintsTheAuthorityCertificateOnly) {
  const Issued issued = issueOne();
  const certs::PEM* authority = &issued.authority;
  const certs::PEM* tunnel = &issued.tunnel;
  // The expected stdout is the authority file's certificate, decoded and re-encoded as one
  // CERTIFICATE block.
  auto authorityBlock = certs::decodePEMBlock(authority->Cert);
  ASSERT_TRUE(authorityBlock.has_value());
  const std::string authorityPEM = certs::encodePEMBlock("CERTIFICATE", authorityBlock->bytes);
  // The real certificate in base64 lets cases build JSON with a broken key or no key at all.
  std::string certBase64 = kelvo::base64Encode(authority->Cert);

  struct Case {
    const char* name;
    // The json field uses marker values. "tunnel" writes the tunnel's secrets file, and "missing"
    // writes nothing. Any other non-empty text is written as the file.
    std::string json;  // the file's content; empty: no file at all
    std::string out;   // standard output on success
    std::string err;   // expected prefix of standard error on failure
  };
  const Case cases[] = {
      {"what init makes", "", authorityPEM, ""},
      {"key that is no PEM",
       "{\"cert\":\"" + certBase64 + "\",\"key\":\"" + kelvo::base64Encode("garbage") + "\"}",
       authorityPEM, ""},
      {"no key at all", "{\"cert\":\"" + certBase64 + "\"}", authorityPEM, ""},
      {"a tunnel's secrets file", "tunnel", "",
       "is not a certificate authority (it needs basic constraints CA:TRUE and key usage "
       "keyCertSign); kelvo-ca cert takes the file that \"kelvo-ca init\" made, not a tunnel's "
       "secrets file\n"},
      {"no certificate", "{}", "", "Error: parse PEM cert\n"},
      {"certificate block of garbage",
       "{\"cert\":\"" + kelvo::base64Encode(certs::encodePEMBlock("CERTIFICATE", "garbage")) +
           "\"}",
       "", "Error: parse cert"},
      {"missing file", "missing", "", "Error: readfile: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir_.file(numbered("cert", n++));
    if (c.json.empty()) {
      ASSERT_THAT(authority->CreateFile(file), IsOk());
    } else if (c.json == "tunnel") {
      ASSERT_THAT(tunnel->CreateFile(file), IsOk());
    } else if (c.json != "missing") {
      writeFile(file, c.json);
    }
    Outcome o = runCA({"cert", file});
    // A non-empty expected stdout marks the cases that must succeed.
    if (!c.out.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.out, c.out);
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_THAT(o.err, StartsWith("Error: "));
      EXPECT_THAT(o.err, HasSubstr(c.err));
    }
    // Standard output is compared whole above; the key's text may not
    // appear in an error either.
    EXPECT_EQ(LeakedKeyText(*authority, o.err), "");
    // Neither the authority's key nor the tunnel's key may appear in any error text.
    EXPECT_EQ(LeakedKeyText(*tunnel, o.err), "");
    EXPECT_THAT(o.out, Not(HasSubstr("PRIVATE KEY")));
  }
}

TEST_F(KelvoCATest, Version) {
  Outcome o = runCA({"--version"});
  EXPECT_EQ(o.status, 0);
  // The version is three dot-separated numbers, optionally followed by a note in parentheses.
  EXPECT_THAT(o.out, MatchesRegex("kelvo-ca version [0-9]+\\.[0-9]+\\.[0-9]+( \\(.+\\))?\n"));
  EXPECT_EQ(o.err, "");
}

TEST_F(KelvoCATest, Help) {
  Outcome o = runCA({"-h"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, HasSubstr("init"));
  EXPECT_THAT(o.out, HasSubstr("issue"));
  EXPECT_THAT(o.out, HasSubstr("show"));
  EXPECT_THAT(o.out, HasSubstr("cert"));
}

}  // namespace
}  // namespace kelvo::cmd::ca
