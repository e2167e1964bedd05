/*
 * Exercises Manager end to end against a local Pebble ACME server, plus a few checks that need no
 * server. Pebble starts once per suite in the fixture, and its tests skip when Pebble is
 * unavailable. Each test gets its own storage directory and builds a Manager from options derived
 * from the fixture. It then calls ManageSync and inspects the cached certificate, the files in
 * FileStorage and, where relevant, the calls that a DNS provider or a caller-held challenge
 * listener received. The storage and option tests point the client at an address nobody serves, so
 * success shows the result came from disk or from Create alone.
 */
#include "certs/acme/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/testing/matchers.h"
#include "certs/acme/fake_acme.h"
#include "certs/acme/jws.h"
#include "certs/acme/pebble_fixture.h"
#include "certs/test_util.h"

namespace kelvo::certs::acme {
namespace {

using ::kelvo::testing::ErrorText;
using ::kelvo::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns the leaf's serial number as a hex string through a BIGNUM. Tests compare serials to tell
// whether two cached certificates are the same issuance.
std::string serialOf(const CachedCert& c) {
  BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(c.tls.chain.front().get()), nullptr));
  OpensslBufPtr<char> hex(BN_bn2hex(bn.get()));
  return hex.get();
}

// Whether the leaf's subject alternative names hold exactly `name`.
bool coversExactly(const CachedCert& c, const std::string& name) {
  // With X509_CHECK_FLAG_NO_WILDCARDS a SAN such as "*.dns.example.test" matches only that literal
  // string. So a wildcard certificate does not pass for a single host under it, and a host
  // certificate does not pass for the wildcard.
  return X509_check_host(c.tls.chain.front().get(), name.c_str(), name.size(),
                         X509_CHECK_FLAG_NO_WILDCARDS, nullptr) == 1;
}

// Returns only the permission bits, e.g. 0600 for an owner-only file. If stat fails, the test
// records a failure and the zeroed struct yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Shares one Pebble across the suite. SetUpTestSuite starts it and keeps either the server or the
// reason it could not start, and SetUp skips or fails each test from that. Both are static raw
// pointers so they outlive single tests, and they are freed in TearDownTestSuite.
class ManagerPebbleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    pebble_ = testing::Pebble::Start(&why).release();
    if (pebble_ == nullptr) {
      skipReason_ = new std::string(why);
    }
  }
  static void TearDownTestSuite() {
    delete pebble_;
    pebble_ = nullptr;
    delete skipReason_;
    skipReason_ = nullptr;
  }
  void SetUp() override {
    // Skips when the environment has no Pebble at all. If Pebble should be there but failed to
    // start, the assertion below fails the test with the startup reason instead.
    if (!testing::havePebble()) {
      GTEST_SKIP() << *skipReason_;
    }
    ASSERT_NE(pebble_, nullptr) << *skipReason_;
  }

  static testing::Pebble* pebble_;
  static std::string* skipReason_;
  // Fresh per-test storage root; tests that loop over cases make their own TempDir per case
  // instead.
  testutil::TempDir dir_;
};
testing::Pebble* ManagerPebbleTest::pebble_ = nullptr;
std::string* ManagerPebbleTest::skipReason_ = nullptr;

TEST_F(ManagerPebbleTest, ObtainsWithEachChallengeType) {
  struct Case {
    const char* challenge;
    const char* name;
  };
  // Each challenge type alone, plus a wildcard, which only dns-01 can validate.
  constexpr Case kCases[] = {
      {"http-01", "http.example.test"},
      {"tls-alpn-01", "alpn.example.test"},
      {"dns-01", "dns.example.test"},
      {"dns-01", "*.dns.example.test"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.challenge) + " " + c.name);
    testutil::TempDir dir;
    ManagerOptions opts = pebble_->Options();
    std::shared_ptr<testing::ChallTestDNS> dns;
    std::string type = c.challenge;
    // Turns off every challenge but the one under test, so success shows that type worked on its
    // own; for dns-01 both others are off.
    opts.disableHTTP01 = type != "http-01";
    opts.disableTLSALPN01 = type != "tls-alpn-01";
    if (type == "dns-01") {
      // The provider is built on Pebble's management URL and records each call, read back below
      // through Calls().
      dns = std::make_shared<testing::ChallTestDNS>(pebble_->MgmtURL());
      opts.dns01 = dns;
    }
    auto m = Manager::Create(dir.file("certs"), opts);
    ASSERT_THAT(m, IsOk());
    ASSERT_THAT((*m)->ManageSync({c.name}), IsOk());
    auto cert = (*m)->Cached(c.name);
    ASSERT_NE(cert, nullptr);
    EXPECT_TRUE(coversExactly(*cert, c.name));
    EXPECT_GE(cert->tls.chain.size(), 2u) << "leaf and intermediate";
    EXPECT_EQ(X509_check_private_key(cert->tls.chain.front().get(), cert->tls.key.get()), 1);
    if (dns) {
      // For a wildcard the provider sees the base domain: "*.dns.example.test" gives
      // "dns.example.test". Exactly one present followed by one cleanup is expected, in that
      // order.
      std::string domain = std::string(c.name).starts_with("*.") ? std::string(c.name + 2) : c.name;
      EXPECT_THAT(dns->Calls(), ::testing::ElementsAre("present " + domain, "cleanup " + domain));
    }
    FileStorage store(dir.file("certs"));
    // The private key file must be owner-only (0600), and the certificate and the .json file
    // beside it must also exist.
    EXPECT_EQ(modeOf(store.Path((*m)->CertKeyForTest(c.name, ".key"))), 0600u);
    EXPECT_TRUE(store.Exists((*m)->CertKeyForTest(c.name, ".crt")));
    EXPECT_TRUE(store.Exists((*m)->CertKeyForTest(c.name, ".json")));
  }
}

// Finds account.key by walking the storage tree, since only its file name is fixed here. Identical
// bytes after a second issuance show the key was kept and reused, not regenerated.
TEST_F(ManagerPebbleTest, AccountKeyIsPrivateAndReused) {
  auto m = Manager::Create(dir_.file("certs"), pebble_->Options());
  ASSERT_THAT(m, IsOk());
  ASSERT_THAT((*m)->ManageSync({"one.example.test"}), IsOk());
  std::string keyPath;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.file("certs"))) {
    if (e.path().filename() == "account.key") {
      keyPath = e.path().string();
    }
  }
  ASSERT_FALSE(keyPath.empty());
  EXPECT_EQ(modeOf(keyPath), 0600u);
  std::string before = testutil::readFile(keyPath);
  ASSERT_THAT((*m)->ManageSync({"two.example.test"}), IsOk());
  EXPECT_EQ(testutil::readFile(keyPath), before);
}

// A wildcard with no dns01 provider must fail with an error that starts with the name and mentions
// dns-01, and must leave nothing cached under that name.
TEST_F(ManagerPebbleTest, WildcardWithoutDNSProviderFails) {
  auto m = Manager::Create(dir_.file("certs"), pebble_->Options());
  ASSERT_THAT(m, IsOk());
  Error err = (*m)->ManageSync({"*.plain.example.test"});
  EXPECT_THAT(err, ErrorText(StartsWith("*.plain.example.test: ")));
  EXPECT_THAT(err, ErrorText(HasSubstr("dns-01")));
  EXPECT_EQ((*m)->Cached("*.plain.example.test"), nullptr);
}

// A first manager issues and stores a certificate. A second manager over the same directory, but
// unable to reach the server, must then serve the same serial.
TEST_F(ManagerPebbleTest, LoadsFromStorageWithoutContactingTheServer) {
  auto first = Manager::Create(dir_.file("certs"), pebble_->Options());
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT((*first)->ManageSync({"stored.example.test"}), IsOk());
  std::string serial = serialOf(*(*first)->Cached("stored.example.test"));

  // Same directory URL, but a trust root pebble's certificate does not chain
  // to: any request to the server would fail.
  ManagerOptions opts = pebble_->Options();
  opts.client.http.caFile = dir_.file("nothing.pem");
  testutil::writeFile(opts.client.http.caFile, "");
  auto second = Manager::Create(dir_.file("certs"), opts);
  ASSERT_THAT(second, IsOk());
  ASSERT_THAT((*second)->ManageSync({"stored.example.test"}), IsOk());
  EXPECT_EQ(serialOf(*(*second)->Cached("stored.example.test")), serial);

  // And a name not in storage does need the server, which proves the seam.
  EXPECT_THAT((*second)->ManageSync({"other.example.test"}),
              ErrorText(HasSubstr("acme directory")));
}

// Renewal runs on the injected clock: opts.now returns real time plus an offset shared through an
// atomic. The test can thus move the manager's time without waiting, and RenewDueForTest runs one
// renewal pass on demand.
TEST_F(ManagerPebbleTest, RenewsInsideTheWindowOnly) {
  auto clock = std::make_shared<std::atomic<std::chrono::system_clock::duration>>(
      std::chrono::system_clock::duration::zero());
  ManagerOptions opts = pebble_->Options();
  opts.now = [clock] { return std::chrono::system_clock::now() + clock->load(); };
  auto m = Manager::Create(dir_.file("certs"), opts);
  ASSERT_THAT(m, IsOk());
  ASSERT_THAT((*m)->ManageSync({"renew.example.test"}), IsOk());
  auto old = (*m)->Cached("renew.example.test");
  FileStorage store(dir_.file("certs"));
  std::string storedBefore = *store.Load((*m)->CertKeyForTest("renew.example.test", ".crt"));

  // Just before the window: nothing happens.
  *clock = old->renewAt() - std::chrono::system_clock::now() - std::chrono::hours(1);
  ASSERT_THAT((*m)->RenewDueForTest(), IsOk());
  EXPECT_EQ((*m)->Cached("renew.example.test"), old);

  // Inside the window: a new certificate, served and stored.
  *clock = old->renewAt() - std::chrono::system_clock::now() + std::chrono::hours(1);
  ASSERT_THAT((*m)->RenewDueForTest(), IsOk());
  auto renewed = (*m)->Cached("renew.example.test");
  ASSERT_NE(renewed, nullptr);
  EXPECT_NE(serialOf(*renewed), serialOf(*old));
  EXPECT_NE(*store.Load((*m)->CertKeyForTest("renew.example.test", ".crt")), storedBefore);
}

// What a server that keeps port 80 for itself does with the manager's
// HTTP-01 answers: serve them from the responder it handed over. Records each
// requested path and whether it was answered.
class CallerHTTP01 {
 public:
  explicit CallerHTTP01(std::shared_ptr<HTTP01Responder> responder)
      : responder_(std::move(responder)) {}

  // Accepts connections on hostPort and runs serve for each one. The server lives in server_,
  // declared last so it is destroyed before the members that serve touches.
  Error Listen(const std::string& hostPort) {
    auto s = ChallengeServer::Listen(hostPort, [this](int fd) { serve(fd); });
    if (!s.ok()) {
      return s.error();
    }
    server_ = std::move(*s);
    return Error();
  }
  // Returns a copy made under the lock, so callers can read while serve is still appending.
  std::vector<std::pair<std::string, bool>> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Reads until the blank line that ends the headers, giving up at 8192 bytes or on a closed or
  // failing socket. Only the request line is used.
  void serve(int fd) {
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 8192) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        return;
      }
      req.append(buf, size_t(n));
    }
    // Takes the target from the request line: "GET /.well-known/acme-challenge/abc HTTP/1.1"
    // becomes "/.well-known/acme-challenge/abc".
    std::string line = req.substr(0, req.find("\r\n"));
    std::string path = line.substr(line.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    // Recorded with whether the responder had an answer, so the test can check both that the
    // validator came here and that each request was served.
    auto answer = responder_->Lookup(path);
    {
      std::lock_guard lock(mu_);
      requests_.emplace_back(path, answer.has_value());
    }
    // Answers 200 with the responder's body, or 404 for a path the responder does not know.
    std::string res = answer
                          ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer->size()) +
                                "\r\n\r\n" + *answer
                          : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    (void)::send(fd, res.data(), res.size(), MSG_NOSIGNAL);
  }

  std::shared_ptr<HTTP01Responder> responder_;
  std::mutex mu_;
  std::vector<std::pair<std::string, bool>> requests_;
  std::unique_ptr<ChallengeServer> server_;
};

// For each of http-01 and tls-alpn-01, the caller rather than the manager owns the challenge
// ports. The manager gets empty listen addresses, and its HTTP-01 answers go through a shared
// HTTP01Responder.
TEST_F(ManagerPebbleTest, CallerServesTheChallengesOnItsOwnPorts) {
  constexpr const char* kTypes[] = {"http-01", "tls-alpn-01"};
  for (const std::string type : kTypes) {
    SCOPED_TRACE(type);
    testutil::TempDir dir;
    ManagerOptions opts = pebble_->Options();
    auto responder = std::make_shared<HTTP01Responder>();
    opts.http01 = responder;
    opts.disableHTTP01 = type != "http-01";
    opts.disableTLSALPN01 = type != "tls-alpn-01";
    // The caller holds both ports; a manager that tried to listen there
    // would fail to (http-01) or answer from a socket of its own.
    const std::string httpAddr = opts.httpListen, tlsAddr = opts.tlsListen;
    opts.httpListen = "";
    opts.tlsListen = "";
    auto m = Manager::Create(dir.file("certs"), opts);
    ASSERT_THAT(m, IsOk());
    CallerHTTP01 http(responder);
    ASSERT_THAT(http.Listen(httpAddr), IsOk());
    // The caller's port 443: handshakes with the manager's context, and
    // tells validators from other clients.
    std::atomic<int> validators{0}, others{0};
    // Handshakes on this listener go through the manager's context, so its ClientHello and ALPN
    // callbacks choose the certificate without the manager listening anywhere.
    SSL_CTX* ctx = (*m)->TLSContext();
    auto tls = ChallengeServer::Listen(tlsAddr, [&](int fd) {
      SslPtr ssl(SSL_new(ctx));
      if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
        // Counts each completed handshake as a validator's or another client's; a failed handshake
        // counts as neither.
        ++(IsTLSALPN01Handshake(ssl.get()) ? validators : others);
        SSL_shutdown(ssl.get());
      }
      // Clears this thread's OpenSSL error queue so a failed handshake leaves nothing behind for a
      // later call to misread.
      ERR_clear_error();
    });
    ASSERT_THAT(tls, IsOk());

    const std::string name = "caller-" + type + ".example.test";
    ASSERT_THAT((*m)->ManageSync({name}), IsOk());
    ASSERT_NE((*m)->Cached(name), nullptr);
    auto requests = http.Requests();
    if (type == "http-01") {
      ASSERT_FALSE(requests.empty()) << "the validator asked the caller's port 80";
      for (const auto& [path, answered] : requests) {
        EXPECT_THAT(path, StartsWith("/.well-known/acme-challenge/"));
        EXPECT_TRUE(answered) << path;
        // Lookup must now miss, showing the manager removed the token from the responder once
        // validation was over.
        EXPECT_EQ(responder->Lookup(path), std::nullopt) << "token removed afterwards";
      }
      EXPECT_EQ(validators.load(), 0);
    } else {
      EXPECT_TRUE(requests.empty());
      EXPECT_GT(validators.load(), 0) << "the validator's handshake was told apart";
    }
    // No handshake on the caller's port may come from anything but a validator.
    EXPECT_EQ(others.load(), 0);
  }
}

// Manager::Create builds the TLS context, so these option checks need no server. Each ALPN name
// goes on the wire behind one length byte: 255 bytes fits, while 256 bytes or an empty name must
// fail under the "tls context: " prefix.
TEST(ManagerOptions, ApplicationProtocolsMustFitTheirLengthByte) {
  struct Case {
    const char* what;
    std::vector<std::string> alpn;
    bool ok;
  };
  const Case kCases[] = {
      {"default list", ManagerOptions().alpn, true}, {"none", {}, true},
      {"255 bytes", {std::string(255, 'p')}, true},  {"empty entry", {"http/1.1", ""}, false},
      {"256 bytes", {std::string(256, 'p')}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    ManagerOptions opts;
    opts.alpn = c.alpn;
    opts.logger = Logger::discard();
    auto m = Manager::Create(dir.file("certs"), opts);
    if (c.ok) {
      EXPECT_THAT(m, IsOk());
    } else {
      EXPECT_THAT(m, ErrorText(StartsWith("tls context: application protocol")));
    }
  }
}

// Storage may hold several versions of a name's files plus the two loose files of earlier
// releases. Loading must pick the newest version whose certificate is unexpired and matches its
// key, fall back past unusable ones, and go to the server only when nothing is usable.
TEST(ManagerStorage, LoadsTheNewestUsablePair) {
  const std::string name = "stored.example.test";
  struct Pair {
    EvpPkeyPtr key;
    std::string crt;
    std::string keyPEM;
  };
  // Builds a fresh P-256 key and a leaf for name with the given notBefore and notAfter. Here older
  // and newer differ only in notBefore, and expired has a negative notAfter.
  auto pair = [&](long notBefore, long notAfter) {
    auto k = NewP256Key();
    EXPECT_THAT(k, IsOk());
    Pair p{std::move(*k), "", ""};
    p.crt =
        testing::IssuePEM(p.key.get(), testing::LeafSpec({"DNS:" + name}, "", notBefore, notAfter));
    p.keyPEM = testing::KeyPEM(p.key.get());
    return p;
  };
  const Pair older = pair(-7200, 90L * 24 * 3600);
  const Pair newer = pair(-3600, 90L * 24 * 3600);
  const Pair expired = pair(-7200, -3600);
  using Files = std::vector<FileStorage::File>;
  auto whole = [&](const Pair& p) {
    return Files{{"stored.example.test.crt", p.crt, 0644},
                 {"stored.example.test.key", p.keyPEM, 0600}};
  };
  struct Case {
    const char* what;
    std::vector<Files> versions;  // oldest first
    const Pair* legacy;           // the two files side by side, as earlier releases kept them
    const Pair* want;             // served; nullptr: nothing usable
  };
  const Case kCases[] = {
      {"newest whole", {whole(older), whole(newer)}, nullptr, &newer},
      {"newest key of another certificate",
       {whole(older),
        {{"stored.example.test.crt", newer.crt, 0644},
         {"stored.example.test.key", older.keyPEM, 0600}}},
       nullptr,
       &older},
      {"newest without its key",
       {whole(older), {{"stored.example.test.crt", newer.crt, 0644}}},
       nullptr,
       &older},
      {"newest expired", {whole(older), whole(expired)}, nullptr, &older},
      {"only the files of earlier releases", {}, &older, &older},
      {"versions before the files of earlier releases", {whole(newer)}, &older, &newer},
      {"nothing usable", {whole(expired)}, nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    ManagerOptions opts;
    // Nothing listens there: loading must not need the server.
    opts.client.directoryURL = "https://127.0.0.1:1/dir";
    opts.client.http.timeout = std::chrono::seconds(5);
    opts.logger = Logger::discard();
    auto m = Manager::Create(dir.file("certs"), opts);
    ASSERT_THAT(m, IsOk());
    FileStorage store(dir.file("certs"));
    // The versions go in the folder of the legacy .crt path, the same folder where the loose files
    // of earlier releases sit.
    const std::string legacyCrt = (*m)->CertKeyForTest(name, ".crt");
    const std::string folder = std::filesystem::path(legacyCrt).parent_path().string();
    for (const auto& files : c.versions) {
      ASSERT_THAT(store.StoreVersion(folder, files), IsOk());
    }
    if (c.legacy != nullptr) {
      ASSERT_THAT(store.Store(folder + "/stored.example.test.crt", c.legacy->crt, 0644), IsOk());
      ASSERT_THAT(store.Store(folder + "/stored.example.test.key", c.legacy->keyPEM, 0600), IsOk());
    }
    Error err = (*m)->ManageSync({name});
    if (c.want == nullptr) {
      // Nothing usable on disk, so the manager asks the unreachable directory, and the error names
      // it.
      EXPECT_THAT(err, ErrorText(HasSubstr("acme directory")));
      continue;
    }
    ASSERT_THAT(err, IsOk());
    auto cached = (*m)->Cached(name);
    ASSERT_NE(cached, nullptr);
    // Identifies which pair was loaded by comparing the served key with the expected one.
    EXPECT_EQ(EVP_PKEY_eq(cached->tls.key.get(), c.want->key.get()), 1);
  }
}

// With AES instructions AES-GCM leads the TLS 1.2 list; without them ChaCha20-Poly1305 does.
TEST(TLS12Ciphers, OrderFollowsAESInstructions) {
  EXPECT_THAT(TLS12Ciphers(true), StartsWith("ECDHE-ECDSA-AES256-GCM-SHA384:"));
  EXPECT_THAT(TLS12Ciphers(false), StartsWith("ECDHE-ECDSA-CHACHA20-POLY1305:"));
}

}  // namespace
}  // namespace kelvo::certs::acme
