// The gateway in process: our own agent side (h2::Server serving the real
// tunnel over a TLS connection that said its hello) against the Gateway on
// its loop, with visitors on a plain TCP port and on the TLS port.
#include "gateway/gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>

#include "base/context.h"
#include "base/testing/log_capture.h"
#include "base/testing/matchers.h"
#include "base/testing/util.h"
#include "gateway/server_context.h"
#include "h2/server.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "reverse/hello.h"
#include "testing/grpc_gateway.h"
#include "testing/local_service.h"
#include "testing/test_ca.h"
#include "tunnel/server.h"

namespace kelvo::gateway {
namespace {

using namespace std::chrono_literals;
using ::kelvo::testing::IsOk;
using ::kelvo::testing::LogCapture;
using ::kelvo::testing::RandomBytes;
using ::kelvo::testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The host is the tunnel name, a dot and the domain: the agent's certificate carries it as common
// name, and agent and TLS visitors send it as server name to select tunnel-01.
constexpr const char* kDomain = "gw.test";
constexpr const char* kTunnel = "tunnel-01";
constexpr const char* kHost = "tunnel-01.gw.test";

using ::kelvo::testing::LocalService;
using ::kelvo::testing::ReadToEnd;
using ::kelvo::testing::WriteAll;

// A visitor, on the TCP port or the TLS port, with a time limit on every wait.
class Visitor {
 public:
  // Each read and write fails once 20 seconds have passed, instead of hanging, so a test that gets
  // no answer ends with a failed expectation.
  Visitor(net::ConnPtr conn, bool tls) : conn_(std::move(conn)), tls_(tls) {
    (void)conn_->setDeadline(std::chrono::steady_clock::now() + 20s);
  }
  bool write(const std::string& bytes) { return conn_->write(bytes.data(), bytes.size()).err.ok(); }
  // At most `n` bytes; empty at the end.
  std::string read(size_t n = 65536) {
    // The buffer is cut to the bytes actually read, so a read that ends, fails or runs past the
    // deadline all give an empty string.
    std::string buf(n, '\0');
    auto r = conn_->read(buf.data(), n);
    buf.resize(r.n);
    return buf;
  }
  // Collects chunks until the first empty read: the end of stream, but also an error or the
  // deadline, which a test then sees as a shorter result.
  std::string ReadToEnd() {
    std::string out;
    for (std::string chunk; !(chunk = read()).empty();) {
      out += chunk;
    }
    return out;
  }
  // The visitor's end of stream: a FIN, or TLS close-notify.
  void closeWrite() {
    // A TLS visitor ends its side with close-notify and keeps its connection readable; on TCP,
    // SHUT_WR sends the FIN and still lets the answer be read.
    if (tls_) {
      (void)static_cast<net::TLSConn*>(conn_.get())->tryCloseWrite();
    } else {
      ::shutdown(conn_->fd(), SHUT_WR);
    }
  }
  // Closes with a reset.
  void reset() {
    // Linger on with a zero timeout makes the close send a reset instead of a FIN, which is what
    // the reset tests need the gateway to see.
    linger l{1, 0};
    ::setsockopt(conn_->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    (void)conn_->close();
  }
  // Writes until a write has not finished within a second (nothing on the
  // way takes more), at most `limit` bytes; how many were taken.
  size_t writeUntilStalled(size_t limit) {
    // Each 256 KiB write gets its own one-second deadline; a partial write still adds its r.n
    // before the loop stops, so the count is what the kernel took. With the 512 MiB limit used
    // below, that is at most 2048 writes.
    std::string chunk(256 * 1024, 's');
    size_t sent = 0;
    while (sent < limit) {
      (void)conn_->setDeadline(std::chrono::steady_clock::now() + 1s);
      auto r = conn_->write(chunk.data(), chunk.size());
      sent += r.n;
      if (!r.err.ok()) {
        break;
      }
    }
    return sent;
  }
  int fd() const { return conn_->fd(); }

 private:
  net::ConnPtr conn_;
  bool tls_;
};

// false runs every test with visitors on the plain TCP port bound to tunnel-01, true with TLS
// visitors on the TLS port.
class GatewayTest : public ::testing::TestWithParam<bool> {
 protected:
  bool tlsVisitors() const { return GetParam(); }

  void SetUp() override {
    const testing::TestCA& ca = testing::ProcessTestCA();
    char tmpl[] = "/tmp/kelvo-gateway-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // One wildcard certificate for *.gw.test covers the TLS port for every tunnel host; it is
    // written to files because the server context is read from files.
    auto server = ca.issueServer({std::string("*.") + kDomain});
    ASSERT_THAT(server, IsOk());
    std::ofstream(dir_ + "/gw.crt") << server->certPEM;
    std::ofstream(dir_ + "/gw.key") << server->keyPEM;
    auto ctx = ServerContextFromFiles(dir_ + "/gw.crt", dir_ + "/gw.key", ca.cert());
    ASSERT_THAT(ctx, IsOk());
    ASSERT_THAT(ConfigurePort(ctx->get(), true), IsOk());
    ctx_ = std::move(*ctx);
  }

  // The gateway with `options` (domain and ports filled in), and the agent
  // side of tunnel-01 in front of `localAddress`.
  void start(const std::string& localAddress, GatewayOptions options = {}) {
    // Whatever the caller set, domain and ports are replaced: port 0 lets the kernel choose, and
    // tlsPort() and tcpPorts() report what was bound.
    options.domain = kDomain;
    options.listenHost = "127.0.0.1";
    options.listenPort = 0;
    options.tcpPorts = {TCPPort{"127.0.0.1", 0, kTunnel}};
    auto loop = h2::Loop::create();
    ASSERT_THAT(loop, IsOk());
    loop_ = std::move(*loop);
    auto gw = Gateway::create(*loop_, options, ctx_.get(), logs_.logger());
    ASSERT_THAT(gw, IsOk());
    gateway_ = std::move(*gw);

    // Our side of the agent: the h2::Server serves the tunnel on connections pushed into
    // listener_, from its own thread, until stop() is called.
    server_ = h2::Server::create();
    tunnel_ = tunnel::NewTunnel(localAddress, nullptr, agentLogs_.logger());
    tunnel::RegisterTunnelServer(*server_, *tunnel_);
    serving_ = std::jthread([this] { (void)server_->serve(listener_); });
    connectAgent();
  }

  // One more agent connection of tunnel-01: TLS with its certificate, the
  // hello, then served by our server.
  void connectAgent() {
    // Counting the agents first lets this wait for exactly one more, so a second call (as in the
    // spreading test) works too.
    size_t before = gateway_->agentStreamsForTest(kTunnel).size();
    auto cert = testing::ProcessTestCA().issueClient(kHost, std::chrono::system_clock::now() + 1h);
    ASSERT_THAT(cert, IsOk());
    net::TLSConfig cfg;
    cfg.serverName = kHost;
    cfg.certificates.push_back(cert->tls());
    auto conn = net::DialTLS(Context::background(),
                             "127.0.0.1:" + std::to_string(gateway_->tlsPort()), cfg);
    ASSERT_THAT(conn, IsOk());
    ::reverse::ClientHello hello;
    hello.set_version("0.1.10");
    ASSERT_THAT(reverse::clientHello(**conn, hello, agentLogs_.logger()), IsOk());
    // After its hello the gateway calls the agent as a gRPC server, so the same TLS connection is
    // handed to our h2::Server to serve.
    listener_.push(std::move(*conn));
    ASSERT_TRUE(WaitUntil([&] {
      return gateway_->agentStreamsForTest(kTunnel).size() == before + 1;
    })) << logs_.text();
  }

  // The gateway goes first, closing its agent connections and relays; then the server stops,
  // serving_ = {} joins its thread, and only then the tunnel, server and loop are freed.
  void TearDown() override {
    gateway_.reset();
    if (server_) {
      server_->stop();
    }
    serving_ = {};
    tunnel_.reset();
    server_.reset();
    loop_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A TLS visitor sends kHost as server name but no client certificate, so the gateway takes it as
  // a visitor and not as an agent.
  Visitor visit() {
    if (tlsVisitors()) {
      net::TLSConfig cfg;
      cfg.serverName = kHost;
      auto conn = net::DialTLS(Context::background(),
                               "127.0.0.1:" + std::to_string(gateway_->tlsPort()), cfg);
      EXPECT_THAT(conn, IsOk());
      return Visitor(conn.ok() ? net::ConnPtr(std::move(*conn)) : nullptr, true);
    }
    auto conn =
        net::DialTCP(Context::background(), "127.0.0.1:" + std::to_string(gateway_->tcpPorts()[0]));
    EXPECT_THAT(conn, IsOk());
    return Visitor(conn.ok() ? std::move(*conn) : nullptr, false);
  }

  // Every visitor stream over and every exchange of the agent ended.
  bool idle() {
    return WaitUntil([&] { return gateway_->metrics().visitorStreams.load() == 0; }) &&
           WaitUntil([&] { return tunnel_->countsForTest().exchanges == 0; });
  }

  std::string dir_;
  SslCtxPtr ctx_;
  LogCapture logs_;
  LogCapture agentLogs_;
  std::unique_ptr<h2::Loop> loop_;
  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<h2::Server> server_;
  std::unique_ptr<tunnel::Tunnel> tunnel_;
  testing::ConnQueueListener listener_;
  std::jthread serving_;
};

INSTANTIATE_TEST_SUITE_P(Visitors, GatewayTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "TCP"; });

TEST_P(GatewayTest, RelaysEachConnectionAsOneStream) {
  // Three MiB of random bytes, large enough to need several flow-control windows in each
  // direction.
  const std::string big = RandomBytes(3 << 20, 3);
  struct Case {
    std::string name;
    LocalService::Handler service;
    std::function<void(Visitor&)> visitor;
  };
  const Case cases[] = {
      {"bytes both ways, then the visitor's end ends the exchange",
       [](int fd) {
         char buf[65536];
         for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
           if (!WriteAll(fd, std::string(buf, static_cast<size_t>(n)))) {
             return;
           }
         }
       },
       [&](Visitor& v) {
         std::string got;
         // The echo service writes back while the visitor is still writing; without a reader the
         // windows would fill and the 3 MiB write would stall.
         std::jthread reader([&] {
           while (got.size() < big.size()) {
             std::string chunk = v.read();
             if (chunk.empty()) {
               return;
             }
             got += chunk;
           }
         });
         ASSERT_TRUE(v.write(big));
         reader.join();
         EXPECT_TRUE(got == big) << got.size();
         v.closeWrite();
         EXPECT_EQ(v.ReadToEnd(), "");
       }},
      {"half-close: the answer comes after the visitor's end",
       [](int fd) {
         std::string in = ReadToEnd(fd);
         WriteAll(fd, "got " + std::to_string(in.size()));
       },
       [](Visitor& v) {
         ASSERT_TRUE(v.write(std::string(100000, 'q')));
         v.closeWrite();
         EXPECT_EQ(v.ReadToEnd(), "got 100000");
       }},
      {"the service ends first: everything, then the end", [&](int fd) { WriteAll(fd, big); },
       [&](Visitor& v) { EXPECT_TRUE(v.ReadToEnd() == big); }},
  };
  // The local service takes one handler for all connections, so it calls whichever case running
  // points at, set just before each visitor dials.
  const Case* running = nullptr;
  LocalService service([&](int fd) { running->service(fd); });
  start(service.address());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    running = &c;
    Visitor v = visit();
    c.visitor(v);
    EXPECT_TRUE(idle());
  }
  std::string metrics = gateway_->metricsText();
  EXPECT_THAT(metrics, HasSubstr("\nkelvo_gateway_visitor_streams_total 3\n"));
  EXPECT_THAT(metrics, HasSubstr("\nkelvo_gateway_agents 1\n"));
  EXPECT_THAT(metrics, HasSubstr("\nkelvo_gateway_tunnels 1\n"));
  // to_agent counts the echoed 3 MiB plus the 100000 bytes of the half-close case; the third case
  // sends nothing.
  EXPECT_THAT(metrics, HasSubstr("\nkelvo_gateway_bytes_total{direction=\"to_agent\"} " +
                                 std::to_string(big.size() + 100000) + "\n"));
  // from_agent: the echo (big), "got 100000" (10 bytes) and the third case's big, so 2 * 3145728 +
  // 10 = 6291466.
  EXPECT_THAT(metrics, HasSubstr("\nkelvo_gateway_bytes_total{direction=\"from_agent\"} " +
                                 std::to_string(2 * big.size() + 10) + "\n"));
}

TEST_P(GatewayTest, VisitorThatDoesNotReadHoldsTheServiceBack) {
  std::atomic<size_t> written{0};
  LocalService service([&](int fd) {
    std::string chunk(65536, 'f');
    for (ssize_t n; (n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0;) {
      written += static_cast<size_t>(n);
    }
  });
  start(service.address());
  Visitor v = visit();
  ASSERT_TRUE(WaitUntil([&] { return written.load() > 0; }));
  // The flood stops once every window and buffer on its way is full: the
  // stream's window, not memory, bounds what waits for the visitor.
  bool stalled = false;
  size_t last = 0;
  int still = 0;
  // Sampled every 50 ms for at most 20 s; 20 samples in a row with no change mean the service has
  // been blocked for a second.
  for (int i = 0; i < 400 && !stalled; ++i) {
    std::this_thread::sleep_for(50ms);
    size_t now = written.load();
    still = now == last ? still + 1 : 0;
    stalled = still >= 20;  // a second without a byte
    last = now;
  }
  EXPECT_TRUE(stalled) << written.load();
  EXPECT_LT(written.load(), size_t{64} << 20);
  // Reading lets it through again.
  size_t before = written.load();
  size_t read = 0;
  // Reading 8 MiB more than had been written when it stalled can only finish if the service writes
  // again, which shows that reading releases it.
  while (read < before + (8 << 20)) {
    std::string chunk = v.read();
    ASSERT_FALSE(chunk.empty());
    read += chunk.size();
  }
  EXPECT_GT(written.load(), before);
}

TEST_P(GatewayTest, VisitorResetClosesTheLocalConnection) {
  std::promise<void> got, localClosed;
  LocalService service([&](int fd) {
    char buf[256];
    if (::recv(fd, buf, sizeof buf, 0) > 0) {
      got.set_value();
    }
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    localClosed.set_value();
  });
  start(service.address());
  Visitor v = visit();
  ASSERT_TRUE(v.write("x"));
  ASSERT_EQ(got.get_future().wait_for(10s), std::future_status::ready);
  v.reset();
  EXPECT_EQ(localClosed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(idle());
}

// The gateway stops reading a visitor whose stream cannot take more; a reset
// meanwhile still ends the stream and the exchange at once, before the local
// service reads again.
TEST_P(GatewayTest, VisitorResetWhileItsStreamIsFullEndsIt) {
  // The service takes the first byte, then stops reading until drain is set, so the visitor's
  // stream fills behind it.
  std::promise<void> got, drain;
  std::promise<size_t> drained;
  LocalService service([&](int fd) {
    char buf[65536];
    if (::recv(fd, buf, sizeof buf, 0) > 0) {
      got.set_value();
    }
    if (drain.get_future().wait_for(30s) != std::future_status::ready) {
      return;
    }
    // A 20-second receive timeout: if the exchange had not ended, recv would time out and report
    // SIZE_MAX, which fails the check below.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    size_t total = 0;
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      total += static_cast<size_t>(n);
    }
    bool timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    drained.set_value(timedOut ? SIZE_MAX : total);
  });
  start(service.address());
  Visitor v = visit();
  ASSERT_TRUE(v.write("x"));
  ASSERT_EQ(got.get_future().wait_for(10s), std::future_status::ready);
  size_t sent = v.writeUntilStalled(size_t{512} << 20);
  EXPECT_LT(sent, size_t{512} << 20) << "the visitor was never held back";
  v.reset();
  EXPECT_TRUE(idle());
  // The agent closed its end: what it wrote is followed by the end.
  drain.set_value();
  auto total = drained.get_future();
  ASSERT_EQ(total.wait_for(30s), std::future_status::ready);
  // Once the reset has ended the exchange, the service can only read bytes the visitor had already
  // got in, so the total is at most what writeUntilStalled counted.
  EXPECT_LE(total.get(), sent);
}

TEST_P(GatewayTest, AgentGoneEndsItsStreamsAndTurnsNewVisitorsAway) {
  std::promise<void> got;
  LocalService service([&](int fd) {
    char buf[256];
    if (::recv(fd, buf, sizeof buf, 0) > 0) {
      got.set_value();
    }
    ReadToEnd(fd);
  });
  start(service.address());
  Visitor v = visit();
  ASSERT_TRUE(v.write("x"));
  ASSERT_EQ(got.get_future().wait_for(10s), std::future_status::ready);
  // Without its only agent, the open stream ends without OK; the visitor sees the end of its
  // connection and no data.
  server_->stop();  // every agent connection closes at once
  // The stream's end without OK: the connection closes.
  EXPECT_EQ(v.ReadToEnd(), "");
  ASSERT_TRUE(WaitUntil([&] { return gateway_->agentStreamsForTest(kTunnel).empty(); }));
  Visitor late = visit();
  // A TLS visitor is answered with a 503 page naming the tunnel; on the TCP port the tunnel is
  // fixed, so the connection is simply closed.
  std::string answer = late.ReadToEnd();
  if (tlsVisitors()) {
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_THAT(answer, HasSubstr("tunnel-01.gw.test is not connected"));
  } else {
    EXPECT_EQ(answer, "");
  }
  EXPECT_THAT(gateway_->metricsText(),
              HasSubstr("\nkelvo_gateway_unrouted_visitors_total{reason=\"no_agent\"} 1\n"));
  EXPECT_THAT(gateway_->metricsText(), HasSubstr("\nkelvo_gateway_agents 0\n"));
}

TEST_P(GatewayTest, StreamsBeyondTheTunnelsLimitAreTurnedAway) {
  LocalService service([](int fd) { ReadToEnd(fd); });
  GatewayOptions options;
  options.maxStreamsPerTunnel = 2;
  start(service.address(), options);
  Visitor first = visit(), second = visit();
  // Each visitor writes a byte, and the wait makes sure both streams have reached the service
  // before the third visitor comes, so the limit of 2 is full.
  ASSERT_TRUE(first.write("1") && second.write("2"));
  ASSERT_TRUE(WaitUntil([&] { return tunnel_->countsForTest().exchanges == 2; }));
  Visitor third = visit();
  std::string answer = third.ReadToEnd();
  if (tlsVisitors()) {
    EXPECT_THAT(answer, HasSubstr("has as many connections open as it may"));
  } else {
    EXPECT_EQ(answer, "");
  }
  EXPECT_THAT(gateway_->metricsText(),
              HasSubstr("\nkelvo_gateway_unrouted_visitors_total{reason=\"stream_limit\"} 1\n"));
}

TEST_P(GatewayTest, IdleVisitorIsCutAndItsLocalConnectionClosed) {
  std::promise<void> localClosed;
  LocalService service([&](int fd) {
    ReadToEnd(fd);
    localClosed.set_value();
  });
  GatewayOptions options;
  // A short idle timeout: after "hello" the visitor sends nothing, so the gateway cuts it and
  // closes the service's connection long before the 20-second deadline.
  options.visitorIdleTimeout = 300ms;
  start(service.address(), options);
  Visitor v = visit();
  ASSERT_TRUE(v.write("hello"));
  EXPECT_EQ(v.ReadToEnd(), "");
  EXPECT_EQ(localClosed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(idle());
}

TEST_P(GatewayTest, StreamsAreSpreadOverTheTunnelsAgents) {
  LocalService service([](int fd) { ReadToEnd(fd); });
  start(service.address());
  // Two agents of tunnel-01; five streams, each sent to the agent with fewer open ones, end up
  // split 3 and 2. Which agent gets 3 depends on how ties are broken, hence the sort.
  connectAgent();
  std::vector<Visitor> open;
  for (int i = 0; i < 5; ++i) {
    open.push_back(visit());
    ASSERT_TRUE(open.back().write("x"));
  }
  ASSERT_TRUE(WaitUntil([&] { return tunnel_->countsForTest().exchanges == 5; }));
  auto streams = gateway_->agentStreamsForTest(kTunnel);
  std::sort(streams.begin(), streams.end());
  EXPECT_EQ(streams, (std::vector<size_t>{2, 3}));
}

}  // namespace
}  // namespace kelvo::gateway
