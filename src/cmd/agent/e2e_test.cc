// The real agent against the test gateway, inside a private network where the
// gateway owns 127.0.0.1:443 and the tunnel's host name maps to loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <list>
#include <optional>
#include <thread>

#include "base/context.h"
#include "net/tcp.h"
#include "testing/echo_service.h"
#include "testing/gateway.h"
#include "testing/grpc_gateway.h"
#include "testing/netns.h"
#include "testing/process.h"
#include "testing/test_ca.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using ::testing::HasSubstr;
using ::testing::Not;

// The test gateway's certificate covers this name through options.dnsNames, and secrets() issues
// client certificates for it. main maps it to loopback inside the private network.
constexpr const char* kHost = "t1.kelvo.test";
// kelvo-gateway takes tunnel names of 8 characters at least.
constexpr const char* kGatewayDomain = "kelvo.test";
// This is the host of the client certificate used with kelvo-gateway. It sits under
// kGatewayDomain, and its first label, tunnel-01, is the name in that gateway's --tcp entry.
constexpr const char* kGatewayTunnelHost = "tunnel-01.kelvo.test";

using testing::EchoService;

// Connects to the gateway's public port, sends `msg` and reads as many bytes back.
std::string roundTrip(uint16_t port, const std::string& msg) {
  auto conn = net::DialTCP(Context::background(), "127.0.0.1:" + std::to_string(port));
  if (!conn.ok()) {
    return "dial: " + conn.error().text();
  }
  (void)(*conn)->setDeadline(std::chrono::steady_clock::now() + 10s);
  // Failures come back as text rather than failing the test. An EXPECT_EQ against the expected
  // echo then shows the cause in its mismatch message.
  if (auto w = (*conn)->write(msg.data(), msg.size()); !w.err.ok()) {
    return "write: " + w.err.text();
  }
  std::string got;
  char buf[4096];
  // Reads until at least as many bytes as were sent have arrived. Any surplus in the last read is
  // kept, which makes the result longer than msg so the comparison fails.
  while (got.size() < msg.size()) {
    auto r = (*conn)->read(buf, sizeof buf);
    // A zero-byte read ends the stream. The bytes received so far are returned with the error, so
    // the mismatch shows how far the echo got.
    if (r.n == 0) {
      return got + " / read: " + r.err.text();
    }
    got.append(buf, r.n);
  }
  return got;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 443 and the host mapping exist only in the private network that main enters. Outside it
    // the tests are skipped, not failed.
    if (!testing::InPrivateNetwork()) {
      GTEST_SKIP() << testing::PrivateNetworkProblem();
    }
    // mkdtemp rewrites the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kelvo-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto ca = testing::TestCA::create();
    ASSERT_TRUE(ca.ok());
    ca_ = std::move(*ca);
    ASSERT_TRUE(ca_->writeCertFile(dir_ + "/ca.pem").ok());
    testing::GatewayOptions options;
    options.port = 443;
    options.dnsNames = {kHost};
    // The gateway's server certificate comes from ca_, so an agent trusting ca.pem accepts it when
    // dialing kHost.
    auto gw = testing::TestGateway::start(*ca_, options);
    ASSERT_TRUE(gw.ok()) << gw.error().text();
    gateway_ = std::move(*gw);
  }
  void TearDown() override {
    // The agent goes first: it talks to the gateway and reads files in dir_. The directory is
    // removed last.
    agent_.reset();
    gateway_.reset();
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Issues a client certificate for kHost valid until notAfter and writes it as a secrets file. n_
  // gives each call its own name: tunnel0.secrets, then tunnel1.secrets. EXPECT is used because
  // ASSERT needs a void function.
  std::string secrets(system_clock::time_point notAfter) {
    auto cert = ca_->issueClient(kHost, notAfter);
    EXPECT_TRUE(cert.ok());
    std::string path = dir_ + "/tunnel" + std::to_string(n_++) + ".secrets";
    EXPECT_TRUE(testing::WriteSecretsFile(path, *cert).ok());
    return path;
  }

  // Runs the built agent's tunnel subcommand. SSL_CERT_FILE points it at the test CA so it trusts
  // the gateway's certificate.
  void startAgent(const std::string& secretsPath, const std::string& url) {
    agent_ = std::make_unique<testing::Process>(
        std::vector<std::string>{testing::BuiltProgram("src/cmd/agent/kelvo"), "tunnel",
                                 "--secrets", secretsPath, "--url", url},
        std::vector<std::string>{"SSL_CERT_FILE=" + dir_ + "/ca.pem"});
  }

  std::string dir_;
  int n_ = 0;
  std::unique_ptr<testing::TestCA> ca_;
  std::unique_ptr<testing::TestGateway> gateway_;
  std::unique_ptr<testing::Process> agent_;
};

TEST_F(AgentTest, RelaysThroughThePublicPortAndReconnects) {
  EchoService local;
  startAgent(secrets(system_clock::now() + 720h), local.url());
  // Waits up to 15 s for the agent's first connection. On failure, the agent's stderr tells why it
  // never connected.
  auto first = gateway_->nextConnection(15s);
  ASSERT_TRUE(first.ok()) << first.error().text() << "\n" << agent_->err();
  // The explicit length of 8 covers the two leading escaped bytes plus the six characters of
  // "0.1.10".
  EXPECT_EQ(first->hello, std::string("\x0a\x06"
                                      "0.1.10",
                                      8));
  ASSERT_TRUE(agent_->waitForStderr("connected to gateway", 10s)) << agent_->err();
  EXPECT_THAT(agent_->err(), HasSubstr("\tINFO\tt1.kelvo.test\tloaded tunnel certificate\t"));
  // A normal start logs no warning. The expiry test shows one does appear when the certificate is
  // close to expiring.
  EXPECT_THAT(agent_->err(), Not(HasSubstr("WARN")));

  {
    // This scope ends with the gRPC gateway and public port destroyed. That drops the first
    // connection, which the agent must notice and redial.
    auto grpc = testing::GrpcGateway::create(std::move(first->conn));
    ASSERT_TRUE(grpc.ok()) << grpc.error().text();
    auto pub = testing::PublicPort::create((*grpc)->stub());
    ASSERT_TRUE(pub.ok()) << pub.error().text();
    EXPECT_EQ(roundTrip((*pub)->port(), "GET / HTTP/1.0\r\n\r\n"), "GET / HTTP/1.0\r\n\r\n");
    // 3 << 20 is 3145728 bytes. The pattern depends on both the byte's position and its 4096-byte
    // block, so lost, repeated or reordered chunks change the content.
    std::string big(3 << 20, 'x');
    for (size_t i = 0; i < big.size(); ++i) {
      big[i] = static_cast<char>(i * 7 + i / 4096);
    }
    // A plain == inside EXPECT_TRUE avoids printing two 3 MiB strings on a mismatch.
    EXPECT_TRUE(roundTrip((*pub)->port(), big) == big);
  }  // the gateway drops the connection

  auto second = gateway_->nextConnection(5s);
  ASSERT_TRUE(second.ok()) << second.error().text() << "\n" << agent_->err();
  // The agent must log a new connection after the first one was dropped.
  ASSERT_TRUE(agent_->waitForStderr("connected to gateway", 5s, 2)) << agent_->err();
  auto grpc = testing::GrpcGateway::create(std::move(second->conn));
  ASSERT_TRUE(grpc.ok());
  auto pub = testing::PublicPort::create((*grpc)->stub());
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(roundTrip((*pub)->port(), "again"), "again");
}

// kelvo-gateway in the test gateway's place: our own engine on both ends.
TEST_F(AgentTest, RelaysThroughKelvoGateway) {
  // The test gateway must release port 443 before kelvo-gateway can bind it.
  gateway_.reset();  // kelvo-gateway takes 127.0.0.1:443
  uint16_t publicPort;
  {
    // Port 0 lets the system pick a free port. The listener closes at the end of the block,
    // leaving that port for kelvo-gateway's public side.
    auto l = net::TCPListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    publicPort = (*l)->port();
  }
  // The gateway's certificate, from the authority the agent trusts anyway.
  auto server = ca_->issueServer({std::string("*.") + kGatewayDomain});
  ASSERT_TRUE(server.ok());
  // Writes the server certificate and key for kelvo-gateway's --cert and --key flags.
  for (const auto& [path, text] : {std::pair{dir_ + "/gw.crt", server->certPEM},
                                   std::pair{dir_ + "/gw.key", server->keyPEM}}) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  testing::Process gateway(
      {testing::BuiltProgram("src/cmd/gateway/kelvo-gateway"), "--authority", dir_ + "/ca.pem",
       "--domain", kGatewayDomain, "--listen", "127.0.0.1:443", "--cert", dir_ + "/gw.crt", "--key",
       dir_ + "/gw.key", "--tcp", "127.0.0.1:" + std::to_string(publicPort) + "=tunnel-01"},
      {});
  // Only after this line in its stderr is the gateway taken as ready for the agent.
  ASSERT_TRUE(gateway.waitForStderr("listening", 10s)) << gateway.err();
  EchoService local;
  // A tunnel certificate under kGatewayDomain whose name is tunnel-01, the name the --tcp entry
  // pairs with publicPort.
  auto cert = ca_->issueClient(kGatewayTunnelHost, system_clock::now() + 720h);
  ASSERT_TRUE(cert.ok());
  std::string path = dir_ + "/gateway-tunnel.secrets";
  ASSERT_TRUE(testing::WriteSecretsFile(path, *cert).ok());
  startAgent(path, local.url());
  ASSERT_TRUE(gateway.waitForStderr("agent connected", 15s)) << gateway.err() << agent_->err();
  EXPECT_EQ(roundTrip(publicPort, "GET / HTTP/1.0\r\n\r\n"), "GET / HTTP/1.0\r\n\r\n");
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 7 + i / 4096);
  }
  EXPECT_TRUE(roundTrip(publicPort, big) == big);

  // The agent gone, the gateway says so and waits for the next.
  agent_->stop();
  EXPECT_TRUE(gateway.waitForStderr("agent disconnected", 10s)) << gateway.err();
  gateway.stop();
  // Stopping the gateway must still end with exit status 0.
  EXPECT_EQ(gateway.exitStatus(), 0) << gateway.err();
}

TEST_F(AgentTest, RapidPingsEndTheConnectionAndTheAgentDialsAgain) {
  // The local URL is never used here; only the agent's HTTP/2 link to the gateway matters.
  startAgent(secrets(system_clock::now() + 720h), "http://127.0.0.1:1");
  auto first = gateway_->nextConnection(15s);
  ASSERT_TRUE(first.ok()) << first.error().text() << "\n" << agent_->err();
  // Raw HTTP/2 frames on the agent's connection let the test send pings back to back.
  testing::RawH2 h2(std::move(first->conn));
  ASSERT_TRUE(h2.start().ok());
  for (uint64_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(h2.ping(i).ok());
  }
  std::optional<testing::GoAway> goaway;
  // Reads at most 100 frames, skipping settings and ping acks that come before GOAWAY. A GOAWAY
  // that never arrives still ends the loop.
  for (int i = 0; i < 100 && !goaway; ++i) {
    auto f = h2.readFrame();
    ASSERT_TRUE(f.ok()) << f.error().text();
    if (f->type == testing::kH2GoAway) {
      goaway = testing::ParseGoAway(f->payload);
    }
  }
  ASSERT_TRUE(goaway.has_value());
  // The agent answers the rapid pings with this GOAWAY code and this debug text.
  EXPECT_EQ(goaway->code, 0xbu);
  EXPECT_EQ(goaway->debug, "too_many_pings");
  // The agent closed that connection and is back with a new one.
  auto second = gateway_->nextConnection(10s);
  EXPECT_TRUE(second.ok()) << agent_->err();
}

TEST_F(AgentTest, StopsAtExpiryWithoutAnError) {
  EchoService local;
  // The certificate expires 4 s from now, well inside waitForExit's 30 s. The agent should warn,
  // then stop.
  startAgent(secrets(system_clock::now() + 4s), local.url());
  auto conn = gateway_->nextConnection(15s);
  ASSERT_TRUE(conn.ok()) << conn.error().text() << "\n" << agent_->err();
  auto grpc = testing::GrpcGateway::create(std::move(conn->conn));
  ASSERT_TRUE(grpc.ok());
  ASSERT_TRUE(agent_->waitForExit(30s)) << agent_->err();
  EXPECT_EQ(agent_->exitStatus(), 0) << agent_->err();
  std::string err = agent_->err();
  EXPECT_THAT(err, HasSubstr("\tWARN\tt1.kelvo.test\tcertificate will expire soon"));
  EXPECT_THAT(err, HasSubstr("\tERROR\tt1.kelvo.test\tcertificate expired, please request a new "
                             "one\n"));
  // "Error:" marks a failed run, as in the bad URL test. Its absence, with status 0, shows expiry
  // ends the run without an error.
  EXPECT_THAT(err, Not(HasSubstr("Error:")));
  // The gateway sees its connection dropped: no call gets through any more.
  grpc::ClientContext call;
  call.set_deadline(system_clock::now() + 10s);
  ::tunnel::Data in, out;
  // An empty Echo call with a 10 s deadline must fail once the agent's side of the connection has
  // closed.
  EXPECT_FALSE((*grpc)->stub().Echo(&call, in, &out).ok());
}

TEST_F(AgentTest, BadURLEndsTheRunAndDropsTheGateway) {
  // The path /api is refused, because the agent only accepts the path /.
  startAgent(secrets(system_clock::now() + 720h), "http://localhost/api");
  ASSERT_TRUE(agent_->waitForExit(30s)) << agent_->err();
  EXPECT_EQ(agent_->exitStatus(), 1);
  EXPECT_THAT(agent_->err(), HasSubstr("Error: URL path must be /, got \"/api\"\n"));
  // Whatever connection the agent made before the check is gone with it.
  auto conn = gateway_->nextConnection(1s);
  if (conn.ok() && conn->conn) {
    char c;
    auto r = conn->conn->read(&c, 1);
    EXPECT_EQ(r.n, 0u);
  }
}

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  // Both host names are mapped to loopback before any test runs. SetUp skips every test if this
  // did not take effect.
  kelvo::testing::EnterPrivateNetworkForTests({kelvo::kHost, kelvo::kGatewayTunnelHost});
  return RUN_ALL_TESTS();
}
