/*
 * Tests GatewayDialer end to end against a TestGateway started from the process-wide test CA. A
 * successful dial must return the connection positioned just past the hello exchange. Each failure
 * (certificate count, certificate or host name verification, refusal, close, silence,
 * cancellation) must surface with the phrase of the step that failed. The fixture builds TLS
 * configurations the way start-up does and a ClientHello carrying version 0.1.10. Later tests read
 * TCP_USER_TIMEOUT from the dialled socket to show that only gateway connections carry it. The
 * last one drives an agent's connection into a stalled write to show the kernel's timeout fails it
 * and the listener dials again.
 */
#include "reverse/dialer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "base/testing/log_capture.h"
#include "base/testing/matchers.h"
#include "certs/pem.h"
#include "net/tcp.h"
#include "reverse/agent.h"
#include "reverse/hello.h"
#include "testing/gateway.h"
#include "testing/test_ca.h"

namespace kelvo::reverse {
namespace {

using ::kelvo::testing::ErrorIs;
using ::kelvo::testing::ErrorText;
using ::kelvo::testing::GatewayOptions;
using ::kelvo::testing::HelloScript;
using ::kelvo::testing::IsOk;
using ::kelvo::testing::LogCapture;
using ::kelvo::testing::TestCA;
using ::kelvo::testing::TestGateway;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Upper bound for every wait on the gateway or on a pending dial, so a broken dial fails the test
// instead of hanging it.
constexpr auto kLimit = 10s;

class DialerTest : public ::testing::Test {
 protected:
  // One CA for the whole process, so every gateway and every client identity issued here trust one
  // another.
  static const TestCA& ca() { return kelvo::testing::ProcessTestCA(); }

  // A configuration as start-up builds it: one certificate, server name = host.
  static std::shared_ptr<net::TLSConfig> config(int certificates = 1,
                                                const TestCA* issuer = nullptr) {
    auto cfg = std::make_shared<net::TLSConfig>();
    cfg->serverName = "localhost";
    // Zero or two certificates give the configurations the dialer must reject before dialling, and
    // issuer lets a case present a certificate from a CA the gateway does not trust.
    for (int i = 0; i < certificates; ++i) {
      // Each identity is valid for a day from now, so none expires during a test.
      auto id = (issuer != nullptr ? issuer : &ca())
                    ->issueClient("t1.localhost", std::chrono::system_clock::now() + 24h);
      EXPECT_THAT(id, IsOk());
      cfg->certificates.push_back(id->tls());
    }
    return cfg;
  }

  // On a start failure the EXPECT records it and nullptr comes back, so a later dereference aborts
  // the test rather than letting it continue.
  static std::unique_ptr<TestGateway> gateway(GatewayOptions options = {}) {
    auto gw = TestGateway::start(ca(), std::move(options));
    EXPECT_THAT(gw, IsOk());
    return gw.ok() ? std::move(*gw) : nullptr;
  }

  // The version must be nonempty, because clientHello refuses to send a hello whose encoding is
  // empty.
  static ::reverse::ClientHello hello() {
    ::reverse::ClientHello h;
    h.set_version("0.1.10");
    return h;
  }
};

// The host and port are joined with a colon exactly as given.
TEST(GatewayAddress, HostColonPort) {
  struct Case {
    const char* host;
    uint16_t port;
    const char* want;
  };
  const Case cases[] = {{"h", 443, "h:443"}, {"t1.example.com", 8443, "t1.example.com:8443"}};
  for (const auto& c : cases) {
    EXPECT_EQ(gatewayAddress(c.host, c.port), c.want);
  }
}

// After a successful dial, the bytes the gateway writes next reach the caller unchanged. This
// shows the hello read took only the answer, and the gateway received exactly the 8-byte hello
// encoding.
TEST_F(DialerTest, SuccessReturnsTheConnectionPastTheHello) {
  auto gw = gateway();
  LogCapture logs;
  Dialer dial = GatewayDialer(config(), "localhost", gw->port(), hello(), logs.logger());
  auto conn = dial(Context::background());
  ASSERT_THAT(conn, IsOk());

  auto server = gw->nextConnection(kLimit);
  ASSERT_THAT(server, IsOk());
  EXPECT_EQ(server->hello, std::string("\x0a\x06"
                                       "0.1.10",
                                       8));
  // This stands for the first bytes the gRPC server would see, which the hello read must not
  // swallow.
  ASSERT_THAT(server->conn->write("PRI * HTTP/2.0", 14).err, IsOk());
  char buf[64];
  net::IoResult r = (*conn)->read(buf, sizeof buf);
  ASSERT_THAT(r.err, IsOk());
  EXPECT_EQ(std::string(buf, r.n), "PRI * HTTP/2.0");

  // The last two log lines are the Debug line with the TLS details as fields and the Info
  // announcement, which has no fields.
  auto lines = logs.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[lines.size() - 2],
              HasSubstr("\tDEBUG\tconnected\t{\"version\": 772, \"handshake\": true, "
                        "\"server_name\": \"localhost\"}"));
  EXPECT_THAT(lines.back(), HasSubstr("\tINFO\tconnected to gateway"));
  EXPECT_THAT(lines.back(), ::testing::Not(HasSubstr("{")));
}

// An identity written to disk and read back through certs::PEMFromFile must dial just like one
// issued in memory.
TEST_F(DialerTest, IdentityFromAWrittenSecretsFileDials) {
  auto gw = gateway();
  auto id = ca().issueClient("t1.localhost", std::chrono::system_clock::now() + 24h);
  ASSERT_THAT(id, IsOk());
  // mkdtemp replaces the trailing XXXXXX in place, so dir must be a writable array, not a string
  // literal.
  char dir[] = "/tmp/kelvo-dialer-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/tunnel.json";
  ASSERT_THAT(::kelvo::testing::WriteSecretsFile(path, *id), IsOk());
  auto pem = certs::PEMFromFile(path);
  // The directory is removed before the parse result is checked, so it is gone even when the
  // assertion below fails.
  std::filesystem::remove_all(dir);
  ASSERT_THAT(pem, IsOk());
  auto tls = pem->TLS();
  ASSERT_THAT(tls, IsOk());

  auto cfg = std::make_shared<net::TLSConfig>();
  cfg->serverName = "localhost";
  cfg->certificates.push_back(std::move(*tls));
  auto conn = GatewayDialer(cfg, "localhost", gw->port(), hello(),
                            Logger::discard())(Context::background());
  EXPECT_THAT(conn, IsOk());
}

// Zero or two certificates are refused with the count in the text, with no log line and no
// connection reaching the gateway. A single certificate passes the same check.
TEST_F(DialerTest, CertificateCountIsCheckedBeforeAnyNetworkActivity) {
  auto gw = gateway();
  for (int n : {0, 2}) {
    SCOPED_TRACE(n);
    LogCapture logs;
    auto cfg = config(n);
    EXPECT_THAT(checkCertificateValid(*cfg),
                ErrorText("don't know which cert to check: length=" + std::to_string(n)));
    auto conn =
        GatewayDialer(cfg, "localhost", gw->port(), hello(), logs.logger())(Context::background());
    EXPECT_THAT(conn, ErrorText("don't know which cert to check: length=" + std::to_string(n)));
    EXPECT_TRUE(logs.lines().empty());
  }
  // The count covers both iterations, so neither refused dial opened a socket to the gateway.
  EXPECT_EQ(gw->connections(), 0);
  EXPECT_THAT(checkCertificateValid(*config(1)), IsOk());
}

// Each case gets a fresh gateway. Only the prefix of the error is checked, and that prefix tells
// which step failed.
TEST_F(DialerTest, FailuresAndTheirPhrases) {
  auto stranger = TestCA::create("stranger CA");
  ASSERT_THAT(stranger, IsOk());
  struct Case {
    const char* name;
    GatewayOptions options;
    HelloScript script;
    const TestCA* clientIssuer;
    std::string want;  // prefix of the error text
    std::string warn;  // a Warn line expected, if any
  };
  GatewayOptions wrongName;
  wrongName.dnsNames = {"elsewhere.example"};
  GatewayOptions tls12;
  tls12.maxVersion = TLS1_2_VERSION;
  GatewayOptions tls13;
  tls13.maxVersion = TLS1_3_VERSION;
  // Under TLS 1.2 the gateway rejects the client certificate inside the handshake, so the failure
  // belongs to tcp.dial. Under TLS 1.3 the client finishes its handshake first, and the rejection
  // shows only when the hello answer is read.
  const Case cases[] = {
      {"gateway certificate without the host name", wrongName, HelloScript::accept(), nullptr,
       "tcp.dial: ", ""},
      {"client certificate rejected in a TLS 1.2 handshake", tls12, HelloScript::accept(),
       stranger->get(), "tcp.dial: ", ""},
      {"client certificate rejected after a TLS 1.3 handshake", tls13, HelloScript::accept(),
       stranger->get(), "clientHello: read response: ", ""},
      {"refusal",
       {},
       HelloScript::refuse(2, "tunnel disabled"),
       nullptr,
       "clientHello: server error: ServerHello error code: FATAL, message: tunnel disabled",
       ""},
      {"gateway closes", {}, HelloScript::close(), nullptr, "clientHello: read response: EOF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayOptions o = c.options;
    o.script = c.script;
    auto gw = gateway(o);
    LogCapture logs;
    auto conn = GatewayDialer(config(1, c.clientIssuer), "localhost", gw->port(), hello(),
                              logs.logger())(Context::background());
    EXPECT_THAT(conn, ErrorText(StartsWith(c.want)));
    // None of the failure paths may log either of the connected lines.
    EXPECT_EQ(logs.count("connected"), 0u);
  }
}

// The refusal's ServerHelloError payload must stay reachable through the wrapping. The dialer must
// also close its side, so the gateway reads the end of the stream.
TEST_F(DialerTest, RefusalKeepsItsPayloadAndClosesTheConnection) {
  GatewayOptions o;
  o.script = HelloScript::refuse(1, "later");
  auto gw = gateway(o);
  auto conn = GatewayDialer(config(), "localhost", gw->port(), hello(),
                            Logger::discard())(Context::background());
  ASSERT_FALSE(conn.ok());
  const auto* refusal = conn.error().find<ServerHelloError>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->code(), 1);
  // The dialer closed its side: the gateway's side reads the end of the stream.
  auto server = gw->nextConnection(kLimit);
  ASSERT_THAT(server, IsOk());
  char buf[8];
  EXPECT_THAT(server->conn->read(buf, sizeof buf).err, ErrorIs(errEOF()));
}

TEST_F(DialerTest, HostnameVerifiedAgainstTheDialledName) {
  // The configured server name passes the handshake; the dialer's own host
  // name (an address the certificate does not name) fails the second check.
  auto gw = gateway();
  LogCapture logs;
  auto conn = GatewayDialer(config(), "127.0.0.1", gw->port(), hello(),
                            logs.logger())(Context::background());
  EXPECT_THAT(conn, ErrorText("verify hostname: x509: certificate is not valid for 127.0.0.1"));
  // Exactly one WARN line carries the x509 verification error.
  EXPECT_EQ(logs.count("\tWARN\ttls verify hostname\t{\"error\": \"x509:"), 1u) << logs.text();
}

// helloTimeout bounds the wait for the gateway's answer, and the resulting error is marked as a
// timeout.
TEST_F(DialerTest, SilentGatewayHitsTheHelloTimeLimit) {
  GatewayOptions o;
  o.script = HelloScript::silence();
  auto gw = gateway(o);
  GatewayDialerOptions limits;
  limits.helloTimeout = 200ms;
  auto conn = GatewayDialer(config(), "localhost", gw->port(), hello(), Logger::discard(),
                            limits)(Context::background());
  EXPECT_THAT(conn, ErrorText("clientHello: read response: i/o timeout"));
  EXPECT_TRUE(conn.error().timeout());
}

// A cancel during the hello read returns promptly, with the cancellation as its cause. A second
// dial on the context that is already cancelled fails at tcp.dial and never reaches the gateway.
TEST_F(DialerTest, CancellingTheContextEndsADialPromptly) {
  GatewayOptions o;
  o.script = HelloScript::silence();
  auto gw = gateway(o);
  Context ctx = Context::background().child();
  Dialer dial = GatewayDialer(config(), "localhost", gw->port(), hello(), Logger::discard());
  // The dial runs on another thread so this one can cancel it. ctx and dial are captured by
  // reference and outlive the task, because the future is awaited below.
  auto pending = std::async(std::launch::async, [&] { return dial(ctx).error(); });
  // Wait until the dial is inside the hello read, then cancel.
  ASSERT_TRUE(gw->waitUntil([](TestGateway& g) { return g.hellos().size() == 1; }, kLimit));
  ctx.cancel();
  ASSERT_EQ(pending.wait_for(kLimit), std::future_status::ready);
  Error err = pending.get();
  EXPECT_THAT(err, ErrorText("clientHello: context canceled"));
  EXPECT_THAT(err, ErrorIs(errContextCanceled()));

  // A context cancelled before the dial never reaches the gateway.
  auto again = dial(ctx);
  EXPECT_THAT(again, ErrorText(StartsWith("tcp.dial: ")));
  EXPECT_THAT(again, ErrorIs(errContextCanceled()));
  // Only the first dial's connection is counted.
  EXPECT_EQ(gw->connections(), 1);
}

// The socket's TCP_USER_TIMEOUT in milliseconds, or -1 when it cannot be read.
int userTimeoutOf(const net::Conn& conn) {
  // -1 stays the result when getsockopt fails, while 0 is what an unset option reads as.
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(conn.fd(), IPPROTO_TCP, TCP_USER_TIMEOUT, &value, &len) != 0) {
    return -1;
  }
  return value;
}

// The dialer sets 45000 ms by default, or the injected value when one is given. A plain
// net::DialTCP to the same port reports 0.
TEST_F(DialerTest, OnlyTheGatewayConnectionHasAUserTimeout) {
  auto gw = gateway();
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> option;  // none: the dialer's default
    int want;
  };
  const Case cases[] = {{"default", std::nullopt, 45000}, {"injected", 2s, 2000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayDialerOptions options;
    if (c.option) {
      options.userTimeout = *c.option;
    }
    auto conn = GatewayDialer(config(), "localhost", gw->port(), hello(), Logger::discard(),
                              options)(Context::background());
    ASSERT_THAT(conn, IsOk());
    EXPECT_EQ(userTimeoutOf(**conn), c.want);
  }
  // A connection to a local service keeps the kernel's behaviour.
  auto local = net::DialTCP(Context::background(), "127.0.0.1:" + std::to_string(gw->port()));
  ASSERT_THAT(local, IsOk());
  EXPECT_EQ(userTimeoutOf(**local), 0);
}

// With a 2 s user timeout and a peer that never reads, writes fill both buffers until the kernel
// gives up on unacknowledged data. The error is the kernel's "connection timed out", not the 40 s
// write deadline. Closing the connection then makes the agent's listener dial a second time.
TEST_F(DialerTest, GatewayThatStopsReadingFailsTheConnectionAndTheListenerDialsAgain) {
  auto gw = gateway();
  GatewayDialerOptions options;
  options.userTimeout = 2s;
  auto agent = NewAgent(
      Context::background(),
      GatewayDialer(config(), "localhost", gw->port(), hello(), Logger::discard(), options),
      Logger::discard());
  auto conn = agent->accept();
  ASSERT_THAT(conn, IsOk());
  // The gateway's side is held and never read: once its receive buffer is
  // full, nothing more of ours is acknowledged.
  auto frozen = gw->nextConnection(kLimit);
  ASSERT_THAT(frozen, IsOk());
  EXPECT_EQ(userTimeoutOf(**conn), 2000);

  // Far below the kernel's own limit, far above the user timeout.
  (void)(*conn)->setWriteDeadline(std::chrono::steady_clock::now() + 40s);
  // The loop writes 64 KiB chunks, up to 100000 of them (about 6.5 GB). That is more than any
  // socket buffers hold, so it can only end on an error.
  const std::string chunk(64 * 1024, 'x');
  Error failed;
  for (int i = 0; i < 100000 && failed.ok(); ++i) {
    failed = (*conn)->write(chunk.data(), chunk.size()).err;
  }
  EXPECT_THAT(failed, ErrorText(HasSubstr("connection timed out")));
  // This tells the kernel's timeout apart from the write deadline set above.
  EXPECT_FALSE(failed.is(net::errDeadlineExceeded()));

  // The server over the connection closes it on the failed write, which
  // makes the listener dial again.
  EXPECT_THAT((*conn)->close(), IsOk());
  // A second hello at the gateway is the listener's new dial.
  EXPECT_TRUE(gw->waitUntil([](TestGateway& g) { return g.hellos().size() == 2; }, kLimit));
}

}  // namespace
}  // namespace kelvo::reverse
