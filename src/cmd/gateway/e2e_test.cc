// kelvo-gateway with real kelvo agents, inside a private network where the
// gateway owns 127.0.0.1:443 and every tunnel host name maps to loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/logger.h"
#include "certs/acme/pebble_fixture.h"
#include "certs/ca.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "reverse/hello.h"
#include "testing/echo_service.h"
#include "testing/netns.h"
#include "testing/process.h"
#include "testing/test_ca.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The authority's domain. Both test authorities are made for it, and every host below except
// kElsewhere ends in it.
constexpr const char* kDomain = "tunnels.test";
constexpr const char* kOne = "app-one-01.tunnels.test";
constexpr const char* kTwo = "app-two-02.tunnels.test";
// No agent is ever started for kThree, so the gateway has to answer for a valid tunnel name that
// has no agent.
constexpr const char* kThree = "app-three-03.tunnels.test";
// Its name part has 11 characters, long enough for a tunnel name, so only the domain is wrong.
constexpr const char* kElsewhere = "wrongname01.other.test";
// "short" has 5 characters, under the 8 the gateway demands, while its domain is right.
constexpr const char* kShort = "short.tunnels.test";

// Reads until `want` bytes, the end of stream or 10 s.
std::string readUpTo(net::Conn& conn, size_t want) {
  (void)conn.setReadDeadline(std::chrono::steady_clock::now() + 10s);
  // The result may be shorter than `want`; callers compare it with what they expected.
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    // Each read asks only for what is still missing, so bytes that belong to a later exchange on
    // the same connection are never consumed here.
    auto r = conn.read(buf, std::min(sizeof buf, want - got.size()));
    // A zero count covers end of stream, an error and the deadline alike.
    if (r.n == 0) {
      break;
    }
    got.append(buf, r.n);
  }
  return got;
}

// Whether the peer has ended the connection within 15 s (a read sees the
// end or an error rather than data or nothing).
bool endsSoon(net::Conn& conn) {
  (void)conn.setReadDeadline(std::chrono::steady_clock::now() + 15s);
  char buf[4096];
  // Data that still arrives is read and dropped. The cap of 10000 reads bounds a peer that keeps
  // sending, and that case counts as not ending.
  for (int i = 0; i < 10000; ++i) {
    auto r = conn.read(buf, sizeof buf);
    if (r.n == 0) {
      // A deadline also gives zero bytes, so it is told apart by its error: only end of stream or
      // a real error count as an end.
      return !r.err.timeout();
    }
  }
  return false;
}

class GatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both authorities are made for the same domain, so an agent certificate from otherCA_ is
    // refused for its issuer, not its name, as the refusal test expects.
    auto ca = testing::TestCA::create(kDomain);
    ASSERT_TRUE(ca.ok());
    ca_ = ca->release();
    auto other = testing::TestCA::create(kDomain);
    ASSERT_TRUE(other.ok());
    otherCA_ = other->release();
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kelvo-gw-e2e-XXXXXX";
    // Suite-wide state lives behind static pointers, created here and deleted in
    // TearDownTestSuite; each test's own files go in dir_.
    suiteDir_ = new std::string(::mkdtemp(tmpl));
    // This one file is both the gateway's --authority and every agent's SSL_CERT_FILE.
    ASSERT_TRUE(ca_->writeCertFile(*suiteDir_ + "/ca.pem").ok());
    // The test's own visitors and hand-made agents trust the gateway as
    // the real agents do.
    testing::UseTrustRoots(*suiteDir_ + "/ca.pem");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(*suiteDir_, ec);
    delete suiteDir_;
    delete ca_;
    delete otherCA_;
  }

  void SetUp() override {
    if (!testing::InPrivateNetwork()) {
      GTEST_SKIP() << testing::PrivateNetworkProblem();
    }
    char tmpl[] = "/tmp/kelvo-gw-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Not the domain first: it becomes the subject, which must differ from
    // the authority's (the same name) or the certificate reads as self-signed.
    auto server = ca_->issueServer({std::string("*.") + kDomain, kDomain, "*.other.test"});
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(write(dir_ + "/gw.crt", server->certPEM));
    ASSERT_TRUE(write(dir_ + "/gw.key", server->keyPEM));
  }
  void TearDown() override {
    agents_.clear();
    gateway_.reset();
    std::error_code ec;
    // remove_all with an error_code reports failure there instead of throwing, so teardown goes on
    // either way.
    std::filesystem::remove_all(dir_, ec);
  }

  static bool write(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
      return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose flushes what fwrite buffered, so a write failure can surface only at close; both
    // results must hold.
    return std::fclose(f) == 0 && ok;
  }

  // A port free for the gateway's --tcp (nothing else runs in the namespace).
  static uint16_t freePort() {
    auto l = net::TCPListener::Listen("127.0.0.1:0");
    // Port 0 lets the kernel pick a free port. The helper returns 0 when listening fails.
    return l.ok() ? (*l)->port() : 0;
  }

  // Starts kelvo-gateway with the test's certificate, fast Echo checks and
  // `extra` flags; waits until it listens.
  // Without `certFiles`, `extra` says where the certificates come from.
  void startGateway(std::vector<std::string> extra = {}, bool certFiles = true) {
    // The 500 ms echo interval and 1 s echo timeout let a frozen agent be found within about 1.5
    // s, which the echo-check test relies on.
    std::vector<std::string> argv = {testing::BuiltProgram("src/cmd/gateway/kelvo-gateway"),
                                     "--authority",
                                     *suiteDir_ + "/ca.pem",
                                     "--listen",
                                     "127.0.0.1:443",
                                     "--echo-interval",
                                     "500ms",
                                     "--echo-timeout",
                                     "1s"};
    // The ACME tests pass certFiles false and supply their --acme flags in `extra` instead.
    if (certFiles) {
      argv.insert(argv.end(), {"--cert", dir_ + "/gw.crt", "--key", dir_ + "/gw.key"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    gateway_ = std::make_unique<testing::Process>(argv, std::vector<std::string>{});
    // An ASSERT in a void helper returns only from the helper. The test is still marked failed,
    // but its body runs on.
    ASSERT_TRUE(gateway_->waitForStderr("\tlistening\t", 10s)) << gateway_->err();
  }

  // Starts a kelvo agent for host `host` (its certificate's common name)
  // in front of `url`.
  testing::Process& startAgent(const std::string& host, const std::string& url,
                               const testing::TestCA* ca = nullptr) {
    // Certificates are valid for 720 hours (30 days). Passing otherCA_ yields one the gateway does
    // not trust.
    auto cert = (ca != nullptr ? ca : ca_)->issueClient(host, system_clock::now() + 720h);
    EXPECT_TRUE(cert.ok());
    // Numbering by the count of agents so far gives each agent its own file: agent0.secrets,
    // agent1.secrets and so on.
    std::string path = dir_ + "/agent" + std::to_string(agents_.size()) + ".secrets";
    EXPECT_TRUE(testing::WriteSecretsFile(path, *cert).ok());
    // The vector holds unique_ptrs, so the returned reference stays valid when later agents make
    // the vector grow.
    agents_.push_back(std::make_unique<testing::Process>(
        std::vector<std::string>{testing::BuiltProgram("src/cmd/agent/kelvo"), "tunnel",
                                 "--secrets", path, "--url", url},
        std::vector<std::string>{"SSL_CERT_FILE=" + *suiteDir_ + "/ca.pem"}));
    return *agents_.back();
  }

  // Waits until the gateway has admitted `n` agents in all.
  void waitForAgents(size_t n) {
    // The count covers the gateway's whole log, so a second agent is awaited with n = 2, not 1.
    // The newest agent's stderr is added to explain a failure.
    ASSERT_TRUE(gateway_->waitForStderr("\tagent connected\t", 20s, n))
        << gateway_->err() << (agents_.empty() ? "" : agents_.back()->err());
  }

  // A visitor of the TLS port asking for `host`.
  net::ConnPtr visitTLS(const std::string& host) {
    net::TLSConfig cfg;
    // No client certificate is set: a visitor names its tunnel only through the server name.
    cfg.serverName = host;
    auto conn = net::DialTLS(Context::background(), "127.0.0.1:443", cfg);
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    return conn.ok() ? net::ConnPtr(std::move(*conn)) : nullptr;
  }

  // A hand-made agent connection: TLS with a tunnel certificate for
  // `commonName`, sending `serverName`, before its hello.
  net::ConnPtr agentTLS(const std::string& commonName, const std::string& serverName) {
    auto cert = ca_->issueClient(commonName, system_clock::now() + 720h);
    EXPECT_TRUE(cert.ok());
    net::TLSConfig cfg;
    // The server name may differ from `commonName`, so the hello test can present one tunnel's
    // certificate while asking for another.
    cfg.serverName = serverName;
    cfg.certificates.push_back(cert->tls());
    auto conn = net::DialTLS(Context::background(), "127.0.0.1:443", cfg);
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    return conn.ok() ? net::ConnPtr(std::move(*conn)) : nullptr;
  }

  static net::ConnPtr visitTCP(uint16_t port) {
    auto conn = net::DialTCP(Context::background(), "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    // On failure this returns null after recording the error, so callers check with ASSERT_NE
    // before use.
    return conn.ok() ? std::move(*conn) : nullptr;
  }

  // Sends `msg` and reads back `greeting` and the echo.
  static std::string exchange(net::Conn& conn, const std::string& greeting,
                              const std::string& msg) {
    if (!conn.write(msg.data(), msg.size()).err.ok()) {
      return "write failed";
    }
    // The greeting counts only for its length. With "one:" and the 18-byte request, the read waits
    // for 22 bytes, and the caller checks the content.
    return readUpTo(conn, greeting.size() + msg.size());
  }

  static testing::TestCA* ca_;
  static testing::TestCA* otherCA_;
  static std::string* suiteDir_;
  std::string dir_;
  std::unique_ptr<testing::Process> gateway_;
  std::vector<std::unique_ptr<testing::Process>> agents_;
};

testing::TestCA* GatewayTest::ca_ = nullptr;
testing::TestCA* GatewayTest::otherCA_ = nullptr;
std::string* GatewayTest::suiteDir_ = nullptr;

TEST_F(GatewayTest, RoutesVisitorsByServerNameAndTCPPort) {
  uint16_t tcp = freePort();
  // --tcp maps a plain port to a tunnel by the tunnel's name alone, without the domain.
  startGateway({"--tcp", "127.0.0.1:" + std::to_string(tcp) + "=app-one-01"});
  testing::EchoService one("one:"), two("two:");
  startAgent(kOne, one.url());
  startAgent(kTwo, two.url());
  waitForAgents(2);

  // The mixed-case host must reach the same agent as kTwo, so server names are matched without
  // regard to case.
  const struct {
    const char* host;
    const char* greeting;
  } cases[] = {{kOne, "one:"}, {kTwo, "two:"}, {"APP-TWO-02.Tunnels.Test", "two:"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto conn = visitTLS(c.host);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(exchange(*conn, c.greeting, "GET / HTTP/1.1\r\n\r\n"),
              std::string(c.greeting) + "GET / HTTP/1.1\r\n\r\n");
  }
  auto plain = visitTCP(tcp);
  ASSERT_NE(plain, nullptr);
  // 2 << 20 is 2097152 bytes (2 MiB), far more than one 4096-byte read, so the stream must cross
  // the tunnel in many pieces.
  std::string big(2 << 20, 'x');
  for (size_t i = 0; i < big.size(); ++i) {
    // The pattern shifts every 4096 bytes, so a lost, repeated or reordered block breaks the
    // comparison instead of matching by chance.
    big[i] = static_cast<char>(i * 7 + i / 4096);
  }
  // EXPECT_TRUE on a comparison keeps a failure from printing two 2 MiB strings, as EXPECT_EQ
  // would.
  EXPECT_TRUE(exchange(*plain, "one:", big) == "one:" + big);
  // The visitor's half-close reaches the service, whose end comes back.
  ::shutdown(plain->fd(), SHUT_WR);
  EXPECT_TRUE(endsSoon(*plain));
}

TEST_F(GatewayTest, TunnelWithoutAgentGetsA503PageAndTCPPortCloses) {
  uint16_t tcp = freePort();
  // This --tcp form gives a bare port with no address, and it names the tunnel no agent serves.
  startGateway({"--tcp", std::to_string(tcp) + "=app-three-03"});
  // The bare domain and "x" are not tunnels of this gateway at all, so their pages differ from the
  // one for app-three-03, a known name without an agent.
  const struct {
    const char* host;
    const char* says;
  } cases[] = {{kThree, "app-three-03.tunnels.test is not connected"},
               {"tunnels.test", "tunnels.test is not a tunnel of this gateway"},
               {"x.tunnels.test", "is not a tunnel of this gateway"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto conn = visitTLS(c.host);
    ASSERT_NE(conn, nullptr);
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(conn->write(req.data(), req.size()).err.ok());
    std::string page = readUpTo(*conn, 4096);
    EXPECT_THAT(page, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_THAT(page, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(page, HasSubstr(c.says));
  }
  auto plain = visitTCP(tcp);
  ASSERT_NE(plain, nullptr);
  // With no agent, the plain port yields no bytes: readUpTo returns empty on close, or at its 10 s
  // deadline.
  EXPECT_EQ(readUpTo(*plain, 1), "");
}

TEST_F(GatewayTest, AgentsOfOneTunnelShareStreamsAndTakeOverFromOneThatDies) {
  startGateway();
  testing::EchoService first("a1"), second("a2");
  testing::Process& a1 = startAgent(kOne, first.url());
  waitForAgents(1);
  startAgent(kOne, second.url());
  waitForAgents(2);

  // The four visitors stay open in `open`, so every stream is still live while the next one is
  // routed.
  std::vector<net::ConnPtr> open;
  std::map<std::string, int> by;
  for (int i = 0; i < 4; ++i) {
    open.push_back(visitTLS(kOne));
    ASSERT_NE(open.back(), nullptr);
    by[readUpTo(*open.back(), 2)]++;
  }
  // Two each shows that streams alternate between the tunnel's two agents. Each two-byte read took
  // exactly one greeting, "a1" or "a2".
  EXPECT_EQ(by["a1"], 2);
  EXPECT_EQ(by["a2"], 2);

  // SIGKILL leaves the agent no orderly goodbye, so the gateway has to notice the lost connection
  // itself.
  ASSERT_EQ(::kill(a1.pid(), SIGKILL), 0);
  ASSERT_TRUE(a1.waitForExit(10s));
  ASSERT_TRUE(gateway_->waitForStderr("\tagent disconnected\t", 10s)) << gateway_->err();
  for (int i = 0; i < 3; ++i) {
    auto conn = visitTLS(kOne);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(exchange(*conn, "a2", "after"), "a2after");
  }
  // The first service saw only the two earlier streams. The second saw two plus the three after
  // the kill, which makes 5.
  EXPECT_EQ(first.accepted(), 2);
  EXPECT_EQ(second.accepted(), 5);
}

TEST_F(GatewayTest, PrependsAProxyProtocolHeaderToEveryStream) {
  uint16_t tcp = freePort();
  // The header must come on both the plain port and the TLS port; both are checked below.
  startGateway({"--proxy-protocol", "--tcp", "127.0.0.1:" + std::to_string(tcp) + "=app-one-01"});
  testing::EchoService local;
  startAgent(kOne, local.url());
  waitForAgents(1);

  // portOf returns a port as two bytes, high byte first: port 443 gives 1 then 187.
  auto portOf = [](int fd, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // getsockname gives the visitor's own port (the source), and getpeername gives the gateway's
    // port (the destination).
    peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
         : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return std::string{static_cast<char>(ntohs(a.sin_port) >> 8),
                       static_cast<char>(ntohs(a.sin_port) & 0xff)};
  };
  const std::string loopback("\x7f\x00\x00\x01", 4);
  // The expected header is this fixed prefix, then loopback twice for source and destination, then
  // the two ports that each connection appends.
  const std::string head = std::string("\r\n\r\n\0\r\nQUIT\n", 12) + "\x21\x11" +
                           std::string("\x00\x0c", 2) + loopback + loopback;
  auto plain = visitTCP(tcp);
  ASSERT_NE(plain, nullptr);
  auto tls = visitTLS(kOne);
  ASSERT_NE(tls, nullptr);
  for (net::Conn* c : {plain.get(), tls.get()}) {
    std::string want = head + portOf(c->fd(), false) + portOf(c->fd(), true) + "ping";
    // Using the header without "ping" as the greeting makes the read wait for all of `want`.
    EXPECT_EQ(exchange(*c, want.substr(0, want.size() - 4), "ping"), want);
  }
}

TEST_F(GatewayTest, RefusesAgentsWithTheWrongAuthorityOrName) {
  startGateway();
  // The gateway's log escapes quotes, hence the backslashes around the domain in the second case.
  const struct {
    const char* host;
    bool otherAuthority;
    const char* gatewaySays;
    const char* agentSays;
  } cases[] = {
      {kOne, true, "unable to get local issuer certificate", "tls"},
      {kElsewhere, false, "is not a host under \\\"tunnels.test\\\"", "code: FATAL"},
      {kShort, false, "tunnel name must be at least 8 symbols long", "code: FATAL"},
  };
  testing::EchoService local;
  size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    testing::Process& agent =
        startAgent(c.host, local.url(), c.otherAuthority ? otherCA_ : nullptr);
    ++refused;
    EXPECT_TRUE(gateway_->waitForStderr("\tagent refused\t", 15s, refused)) << gateway_->err();
    EXPECT_THAT(gateway_->err(), HasSubstr(c.gatewaySays));
    EXPECT_TRUE(agent.waitForStderr(c.agentSays, 15s)) << agent.err();
    EXPECT_THAT(agent.err(), Not(HasSubstr("connected to gateway")));
    agent.stop();
    // The total is recounted from the log, since one agent may be refused more than once before it
    // stops; the next case then waits for one refusal beyond that total.
    refused = 0;
    for (size_t at = 0; (at = gateway_->err().find("\tagent refused\t", at)) != std::string::npos;
         ++at) {
      ++refused;
    }
  }
  // Across all three cases, no agent may ever be admitted.
  EXPECT_THAT(gateway_->err(), Not(HasSubstr("agent connected")));
}

TEST_F(GatewayTest, HelloVersionAndServerNameDecideAdmission) {
  startGateway();
  // Any 0.1 patch version is admitted; 0.2.0 and 1.0 are refused, and so is a server name that
  // differs from the certificate's common name.
  const struct {
    const char* serverName;
    const char* version;
    int code;  // -1: admitted
    const char* message;
  } cases[] = {
      {kOne, "0.1.10", -1, ""},
      {kOne, "0.1.99", -1, ""},
      {kOne, "0.2.0", ::reverse::ServerHello::Error::FATAL,
       "agent version \"0.2.0\" is not supported: this gateway speaks the 0.1 protocol"},
      {kOne, "1.0", ::reverse::ServerHello::Error::FATAL, "is not supported"},
      {kTwo, "0.1.10", ::reverse::ServerHello::Error::FATAL,
       "server name \"app-two-02.tunnels.test\" differs from the certificate's common name"},
  };
  // A logger at Fatal level, with an empty sink and a zero clock, keeps clientHello from printing
  // anything.
  Logger quiet = Logger::create([](std::string_view) {}, [] { return Instant{}; }, Level::Fatal);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.serverName) + " " + c.version);
    auto conn = agentTLS(kOne, c.serverName);
    ASSERT_NE(conn, nullptr);
    ::reverse::ClientHello hello;
    hello.set_version(c.version);
    Error err = reverse::clientHello(*conn, hello, quiet);
    if (c.code < 0) {
      EXPECT_TRUE(err.ok()) << err.text();
      continue;
    }
    ASSERT_FALSE(err.ok());
    // The refusal is looked up inside the error's chain, so its code and message are checked
    // rather than the error's whole text.
    const auto* refusal = err.find<reverse::ServerHelloError>();
    ASSERT_NE(refusal, nullptr) << err.text();
    EXPECT_EQ(refusal->code(), c.code);
    EXPECT_THAT(refusal->message(), HasSubstr(c.message));
  }
}

TEST_F(GatewayTest, AgentThatSaysNoHelloOrAHugeOneIsDropped) {
  // With a 300 ms hello limit, the silent agent is dropped well within endsSoon's 15 s.
  startGateway({"--hello-timeout", "300ms"});
  auto silent = agentTLS(kOne, kOne);
  ASSERT_NE(silent, nullptr);
  EXPECT_TRUE(endsSoon(*silent));
  EXPECT_TRUE(gateway_->waitForStderr("\tagent hello failed\t", 10s));
  EXPECT_THAT(gateway_->err(), HasSubstr("no client hello within the time limit"));

  auto huge = agentTLS(kOne, kOne);
  ASSERT_NE(huge, nullptr);
  // A length that claims ten megabytes, then more than a hello may hold.
  std::string hello = std::string("\x0a\x80\xa8\xd6\x04", 5) + std::string(64 * 1024, 'v');
  ASSERT_TRUE(huge->write(hello.data(), hello.size()).err.ok());
  // The reply is read until the gateway closes or 1024 bytes arrive. It must parse as one
  // ServerHello, and its size is printed if it does not.
  std::string answer = readUpTo(*huge, 1024);
  ::reverse::ServerHello refusal;
  ASSERT_TRUE(refusal.ParseFromString(answer)) << answer.size();
  EXPECT_EQ(refusal.error().code(), ::reverse::ServerHello::Error::FATAL);
  EXPECT_EQ(refusal.error().message(), "the client hello does not decode");
  EXPECT_THAT(gateway_->err(), Not(HasSubstr("agent connected")));
}

TEST_F(GatewayTest, DrainLetsAnOpenStreamFinishRefusesNewHellosThenExits) {
  uint16_t tcp = freePort();
  startGateway(
      {"--drain-timeout", "30s", "--tcp", "127.0.0.1:" + std::to_string(tcp) + "=app-one-01"});
  testing::EchoService local;
  startAgent(kOne, local.url());
  waitForAgents(1);
  auto visitor = visitTCP(tcp);
  ASSERT_NE(visitor, nullptr);
  // The default EchoService sends no greeting, hence the empty greeting argument.
  EXPECT_EQ(exchange(*visitor, "", "before"), "before");
  // An agent past its handshake whose hello comes after the drain began.
  auto late = agentTLS(kOne, kOne);
  ASSERT_NE(late, nullptr);

  ASSERT_EQ(::kill(gateway_->pid(), SIGTERM), 0);
  ASSERT_TRUE(gateway_->waitForStderr("\tdraining\t", 10s)) << gateway_->err();
  // Once draining, the plain port refuses new visitors while the open one keeps working.
  EXPECT_FALSE(net::DialTCP(Context::background(), "127.0.0.1:" + std::to_string(tcp)).ok());
  EXPECT_EQ(exchange(*visitor, "", "during"), "during");

  ::reverse::ClientHello hello;
  hello.set_version("0.1.10");
  Logger quiet = Logger::create([](std::string_view) {}, [] { return Instant{}; }, Level::Fatal);
  Error err = reverse::clientHello(*late, hello, quiet);
  const auto* refusal = err.find<reverse::ServerHelloError>();
  ASSERT_NE(refusal, nullptr) << err.text();
  EXPECT_EQ(refusal->code(), ::reverse::ServerHello::Error::TRY_LATER);
  (void)late->close();
  // Refusing and closing the late agent must leave the open stream untouched.
  EXPECT_EQ(exchange(*visitor, "", "still"), "still");

  (void)visitor->close();
  // Closing the last stream is what lets the drain end. Exit status 0 and "drained" mark an
  // orderly finish.
  ASSERT_TRUE(gateway_->waitForExit(20s)) << gateway_->err();
  EXPECT_EQ(gateway_->exitStatus(), 0) << gateway_->err();
  EXPECT_THAT(gateway_->err(), HasSubstr("\tdrained\n"));
}

TEST_F(GatewayTest, StreamsOfAnAgentThatStopsAnsweringEndAfterTheEchoCheck) {
  uint16_t tcp = freePort();
  startGateway({"--tcp", "127.0.0.1:" + std::to_string(tcp) + "=app-one-01"});
  testing::EchoService local;
  testing::Process& agent = startAgent(kOne, local.url());
  waitForAgents(1);
  auto visitor = visitTCP(tcp);
  ASSERT_NE(visitor, nullptr);
  EXPECT_EQ(exchange(*visitor, "", "alive"), "alive");

  // Frozen, the agent keeps its socket open: no FIN, no reset, no answer.
  ASSERT_EQ(::kill(agent.pid(), SIGSTOP), 0);
  // With echo checks every 500 ms and a 1 s timeout, the stream should end within about 1.5 s, far
  // inside endsSoon's 15 s.
  EXPECT_TRUE(endsSoon(*visitor));
  EXPECT_TRUE(gateway_->waitForStderr("\tagent disconnected\t", 10s));
  // A stopped process does not act on SIGTERM, so the frozen agent is ended with SIGKILL.
  EXPECT_THAT(gateway_->err(), HasSubstr("echo: DEADLINE_EXCEEDED"));
  ::kill(agent.pid(), SIGKILL);
}

TEST_F(GatewayTest, AFloodOfSlowVisitorsStarvesNeitherAgentsNorVisitors) {
  // The 60 s handshake timeout outlasts the test, so only the cap of 20 can explain why slow
  // connections were closed.
  startGateway({"--max-handshakes", "20", "--handshake-timeout", "60s"});
  std::vector<net::ConnPtr> flood;
  // Silent connections, and some that start a TLS record and never finish it.
  for (int i = 0; i < 150; ++i) {
    auto c = net::DialTCP(Context::background(), "127.0.0.1:443");
    ASSERT_TRUE(c.ok());
    // One connection in three sends the start of a TLS record, one in three an HTTP request, and
    // the rest send nothing.
    if (i % 3 == 0) {
      const char partial[] = "\x16\x03\x01\x02\x00\x01";
      (void)(*c)->write(partial, sizeof partial - 1);
    } else if (i % 3 == 1) {
      const char garbage[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
      (void)(*c)->write(garbage, sizeof garbage - 1);
    }
    flood.push_back(std::move(*c));
  }
  // The agent and the visitor come after the flood, so they must get through while all 150
  // connections are still held.
  testing::EchoService local("svc:");
  startAgent(kOne, local.url());
  waitForAgents(1);
  auto conn = visitTLS(kOne);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(exchange(*conn, "svc:", "served"), "svc:served");
  // Of the slow ones, at most the cap can still be in a handshake: the
  // rest made room and were closed.
  int open = 0;
  for (size_t i = 0; i < flood.size(); ++i) {
    if (i % 3 == 1) {
      continue;  // garbage: failed at once
    }
    char b;
    // MSG_DONTWAIT returns at once. EAGAIN means the socket is open with nothing to read, while a
    // closed socket gives 0 or another error. Of the 100 checked, at most 20 may be open.
    ssize_t n = ::recv(flood[i]->fd(), &b, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ++open;
    }
  }
  EXPECT_LE(open, 20);
}

// One request on a fresh connection to `port`; the whole answer.
std::string httpGet(uint16_t port, const std::string& target, const std::string& host) {
  auto conn = net::DialTCP(Context::background(), "127.0.0.1:" + std::to_string(port));
  if (!conn.ok()) {
    return "dial: " + conn.error().text();
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  if (!(*conn)->write(req.data(), req.size()).err.ok()) {
    return "write failed";
  }
  // Reads up to 1 MiB, ending when the server closes or at readUpTo's 10 s deadline.
  return readUpTo(**conn, 1 << 20);
}

TEST_F(GatewayTest, AdminAddressAndPortEightyServeByDefault) {
  startGateway();
  testing::EchoService local;
  startAgent(kOne, local.url());
  waitForAgents(1);

  // No admin flag was passed, so 9180 is taken as the gateway's default admin port.
  std::string metrics = httpGet(9180, "/metrics", "127.0.0.1");
  EXPECT_THAT(metrics, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(metrics, HasSubstr("text/plain; version=0.0.4"));
  // The metric counts the one agent admitted above.
  EXPECT_THAT(metrics, HasSubstr("\nkelvo_gateway_agents 1\n"));
  EXPECT_THAT(httpGet(9180, "/healthz", "127.0.0.1"), StartsWith("HTTP/1.1 200 "));

  const struct {
    std::string host;
    std::string want;
  } cases[] = {
      {kOne, "HTTP/1.1 308 "},
      {kDomain, "HTTP/1.1 308 "},
      {"evil.example", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Port 80 answers without any flag. Tunnel hosts and the bare domain get a 308 that keeps path
    // and query, and a foreign host gets 400.
    std::string answer = httpGet(80, "/a/b?c=d", c.host);
    EXPECT_THAT(answer, StartsWith(c.want));
    if (c.want.find("308") != std::string::npos) {
      EXPECT_THAT(answer, HasSubstr("Location: https://" + c.host + "/a/b?c=d\r\n"));
    }
  }
}

// The gateway's certificates from an ACME server (pebble), the wildcard
// proved by DNS-01 through an operator's hook script; an agent that trusts
// only that server's root connects, and a visitor is served.
TEST_F(GatewayTest, CertificatesFromACMEThroughTheDNSHook) {
  // The management port is picked here so that pebble's root can be fetched from it later. The
  // variable is set only around Start.
  const uint16_t pebbleManagement = freePort();
  ::setenv("PEBBLE_MANAGEMENT_PORT", std::to_string(pebbleManagement).c_str(), 1);
  std::string why;
  auto pebble = certs::acme::testing::Pebble::Start(&why);
  ::unsetenv("PEBBLE_MANAGEMENT_PORT");
  if (pebble == nullptr) {
    // When pebble is not installed the test is skipped; when it is installed, a failed start fails
    // the test.
    if (!certs::acme::testing::havePebble()) {
      GTEST_SKIP() << why;
    }
    FAIL() << why;
  }
  const std::string hook = dir_ + "/dns-hook";
  // The hook maps present and cleanup to the management server's set-txt and clear-txt, posting
  // the host and value from its second and third arguments. Any other action exits 2.
  ASSERT_TRUE(write(hook,
                    "#!/bin/sh\n"
                    "case \"$1\" in present) path=set-txt ;; cleanup) path=clear-txt ;; "
                    "*) exit 2 ;; esac\n"
                    "body=$(printf '{\"host\":\"%s\",\"value\":\"%s\"}' \"$2\" \"$3\")\n"
                    "exec curl -sS --fail --max-time 10 -X POST -d \"$body\" '" +
                        pebble->MgmtURL() + "/'$path\n"));
  // The gateway runs the hook as a program, so the file must be executable.
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  startGateway(
      {"--acme-directory", pebble->DirectoryURL(), "--acme-roots", pebble->RootFile(),
       "--acme-email", "ops@tunnels.test", "--cert-dir", dir_ + "/acme", "--dns-hook", hook},
      false);
  // The 90 s wait leaves room for the whole ACME exchange, DNS-01 proof included.
  ASSERT_TRUE(gateway_->waitForStderr("\tcertificates ready", 90s)) << gateway_->err();

  // The root that pebble's certificates chain to, for the agent.
  const std::string issuer = dir_ + "/acme-root.pem";
  std::string fetch = "curl -sS --fail --max-time 10 --cacert '" + pebble->RootFile() + "' -o '" +
                      issuer + "' https://127.0.0.1:" + std::to_string(pebbleManagement) +
                      "/roots/0";
  // This is the root the served certificates chain to, fetched from the management port; the file
  // given to --acme-roots is used only to trust the fetch.
  ASSERT_EQ(std::system(fetch.c_str()), 0);
  testing::EchoService local("acme:");
  // The agent's own certificate still comes from the tunnel authority; only its trust in the
  // gateway comes from pebble.
  auto cert = ca_->issueClient(kOne, system_clock::now() + 720h);
  ASSERT_TRUE(cert.ok());
  const std::string secrets = dir_ + "/acme-agent.secrets";
  ASSERT_TRUE(testing::WriteSecretsFile(secrets, *cert).ok());
  // The agent is started by hand, not through startAgent, so that SSL_CERT_FILE names only
  // pebble's root.
  agents_.push_back(std::make_unique<testing::Process>(
      std::vector<std::string>{testing::BuiltProgram("src/cmd/agent/kelvo"), "tunnel", "--secrets",
                               secrets, "--url", local.url()},
      std::vector<std::string>{"SSL_CERT_FILE=" + issuer}));
  waitForAgents(1);

  net::TLSConfig cfg;
  cfg.serverName = kOne;
  cfg.insecureSkipVerify = true;  // the chain was checked by the agent above
  auto visitor = net::DialTLS(Context::background(), "127.0.0.1:443", cfg);
  ASSERT_TRUE(visitor.ok()) << visitor.error().text();
  EXPECT_EQ(exchange(**visitor, "acme:", "hello"), "acme:hello");
}

// Obtaining certificates may wait minutes on the ACME server; a stop signal
// meanwhile stops the gateway at once, as it would once serving.
TEST_F(GatewayTest, StopSignalWhileObtainingCertificatesStopsAtOnce) {
  // An ACME server that takes connections and never answers: an exchange
  // with it would end only at its 30 s timeout.
  auto silent = net::TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(silent.ok());
  startGateway(
      {"--acme-directory", "https://127.0.0.1:" + std::to_string((*silent)->port()) + "/directory",
       "--acme-email", "ops@tunnels.test", "--cert-dir", dir_ + "/acme"},
      false);
  // The signal is sent only after fetching has begun, so it lands while the gateway waits on the
  // silent server.
  ASSERT_TRUE(gateway_->waitForStderr("\tobtaining certificates\t", 10s)) << gateway_->err();
  ASSERT_EQ(::kill(gateway_->pid(), SIGTERM), 0);
  // 10 s is well under the 30 s exchange timeout, so an exit here means the wait was cut short.
  ASSERT_TRUE(gateway_->waitForExit(10s)) << gateway_->err();
  EXPECT_EQ(gateway_->exitStatus(), 0) << gateway_->err();
  EXPECT_THAT(gateway_->err(), HasSubstr("\tstopped"));
  EXPECT_THAT(gateway_->err(), Not(HasSubstr("certificates ready")));
}

// The command line's own errors: printed as "Error: ...", exit status 1,
// nothing started.
TEST(GatewayCommandLine, ExplainsWhatIsWrong) {
  char tmpl[] = "/tmp/kelvo-gw-cli-XXXXXX";
  // ca.json holds the authority with its key, and ca.pem below holds only its certificate, which
  // the later cases use as a valid --authority.
  const std::string dir = ::mkdtemp(tmpl);
  certs::AuthorityOptions opts;
  opts.commonName = "tunnels.test";
  auto authority = certs::NewAuthority(opts);
  ASSERT_TRUE(authority.ok());
  ASSERT_TRUE(authority->CreateFile(dir + "/ca.json").ok());
  {
    std::FILE* f = std::fopen((dir + "/ca.pem").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(authority->Cert.c_str(), f);
    std::fclose(f);
  }
  const std::string program = testing::BuiltProgram("src/cmd/gateway/kelvo-gateway");
  // The cases cover no arguments, an authority file holding a key, --cert without --key, a --tcp
  // name under 8 characters, a duration without a unit, and an address without a port.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "Error: --authority is required"},
      {{"--authority", dir + "/ca.json"},
       "carries the tunnel authority's private key, which a gateway must not hold"},
      {{"--authority", dir + "/ca.pem", "--cert", dir + "/ca.pem"},
       "Error: --cert and --key go together: the gateway's certificate (for tunnels.test and "
       "*.tunnels.test)"},
      {{"--authority", dir + "/ca.pem", "--tcp", "22=x"}, "tunnel name must be at least 8"},
      {{"--authority", dir + "/ca.pem", "--echo-interval", "10"},
       "--echo-interval: invalid duration"},
      {{"--authority", dir + "/ca.pem", "--listen", "443"}, "--listen: missing port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testing::RunProcess(argv, {}, 10s);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_THAT(r.err, HasSubstr(c.says));
    // No case may get as far as listening: every error must come before anything starts.
    EXPECT_THAT(r.err, Not(HasSubstr("listening")));
  }
  auto version = testing::RunProcess({program, "--version"}, {}, 10s);
  EXPECT_EQ(version.exitStatus, 0);
  // --version writes to standard output and exits 0, unlike the errors above.
  EXPECT_THAT(version.out, StartsWith("kelvo-gateway version "));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  // The namespace is entered once, before any test runs, with these five host names mapped to
  // loopback. Fixture tests skip when it could not be set up.
  kelvo::testing::EnterPrivateNetworkForTests(
      {kelvo::kOne, kelvo::kTwo, kelvo::kThree, kelvo::kElsewhere, kelvo::kShort});
  return RUN_ALL_TESTS();
}
