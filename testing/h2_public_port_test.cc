/*
 * Runs the real tunnel server, an h2 client on the other end of a socket pair, and the public port
 * on one loop, then drives public TCP clients through the port to a local service. Each test sets
 * a LocalService handler, calls start with the service's address, connects to the port's bound
 * port and checks what arrives and how the connections end. start must run before any connectTo,
 * because the port and its agent exist only after it.
 */
#include "testing/h2_public_port.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <list>

#include "base/testing/log_capture.h"
#include "base/testing/matchers.h"
#include "base/testing/util.h"
#include "h2/server.h"
#include "testing/grpc_gateway.h"
#include "testing/local_service.h"
#include "tunnel/server.h"

namespace kelvo::testing {
namespace {

using namespace std::chrono_literals;
using ::kelvo::testing::IsOk;

// A public client's socket, with a time limit on every wait.
net::Fd connectTo(uint16_t port) {
  // The socket stays blocking; the 20-second receive and send timeouts turn a stuck relay into a
  // failed call instead of a hung test.
  net::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // EXPECT rather than ASSERT because the function returns a value; on failure the descriptor is
  // still returned.
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// The real tunnel served by our server, our client on the other end of a
// socket pair, and the public port in front of it, all on one loop.
class H2PublicPortTest : public ::testing::Test {
 protected:
  void start(const std::string& host) {
    server_ = h2::Server::create();
    tunnel_ = tunnel::NewTunnel(host, nullptr, logs_.logger());
    tunnel::RegisterTunnelServer(*server_, *tunnel_);
    serving_ = std::jthread([this] { (void)server_->serve(listener_); });
    // The agent side is queued for the server to serve; the gateway side becomes the h2 client's
    // connection.
    auto [agentSide, gatewaySide] = ConnPair();
    listener_.push(std::move(agentSide));
    auto loop = h2::Loop::create();
    ASSERT_THAT(loop, IsOk());
    loop_ = std::move(*loop);
    auto port = H2PublicPort::create(*loop_, "127.0.0.1");
    ASSERT_THAT(port, IsOk());
    port_ = std::move(*port);
    // The client is made on the loop thread, since setAgent may only be called there.
    onLoop([&, conn = gatewaySide.release()] {
      auto c = h2::Client::start(*loop_, net::ConnPtr(conn));
      ASSERT_THAT(c, IsOk());
      client_ = std::move(*c);
      port_->setAgent(client_.get());
    });
  }
  // The port goes first, so its destructor cancels streams while the client still exists; the
  // client is reset on the loop; the server stops before its serving thread is joined; the loop
  // goes last because the others post to it.
  void TearDown() override {
    port_.reset();
    // Guards a start that failed before the loop existed.
    if (loop_) {
      onLoop([&] { client_.reset(); });
    }
    if (server_) {
      server_->stop();
    }
    serving_ = {};
    tunnel_.reset();
    server_.reset();
    loop_.reset();
  }
  template <class F>
  void onLoop(F&& f) {
    std::promise<void> done;
    loop_->post([&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Every public connection closed and every exchange of the agent ended.
  bool idle() {
    // Both sides must reach zero: the port's open connections and the tunnel's exchanges.
    return WaitUntil([&] { return port_->connectionsForTest() == 0; }) &&
           WaitUntil([&] { return tunnel_->countsForTest().exchanges == 0; });
  }

  LogCapture logs_;
  std::unique_ptr<h2::Server> server_;
  std::unique_ptr<tunnel::Tunnel> tunnel_;
  ConnQueueListener listener_;
  std::jthread serving_;
  std::unique_ptr<h2::Loop> loop_;
  std::unique_ptr<h2::Client> client_;
  std::unique_ptr<H2PublicPort> port_;
};

TEST_F(H2PublicPortTest, RelaysEachConnectionAsOneStream) {
  // 3 << 20 is 3,145,728 bytes, so with at most 1,000,000 bytes per Data it takes at least four
  // messages each way.
  const std::string big = RandomBytes(3 << 20, 3);
  struct Case {
    std::string name;
    LocalService::Handler service;
    // Drives the public client; returns what it wants to compare.
    std::function<void(int fd)> client;
  };
  // All cases share one service and one port; running points at the current case so the service
  // handler dispatches to it.
  const Case cases[] = {
      {"bytes both ways, then the client's end ends the exchange",
       [](int fd) {
         char buf[65536];
         for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
           if (!WriteAll(fd, std::string(buf, static_cast<size_t>(n)))) {
             return;
           }
         }
       },
       [&](int fd) {
         std::string got;
         // Reading runs alongside writing: with only a writer, the echoed bytes would fill every
         // window and buffer and stall both directions.
         std::jthread reader([&] {
           char buf[65536];
           while (got.size() < big.size()) {
             ssize_t n = ::recv(fd, buf, sizeof buf, 0);
             if (n <= 0) {
               return;
             }
             got.append(buf, static_cast<size_t>(n));
           }
         });
         ASSERT_TRUE(WriteAll(fd, big));
         reader.join();
         EXPECT_TRUE(got == big) << got.size();
         ::shutdown(fd, SHUT_WR);
         // The client's half-close ends the service's loop, the stream ends OK, and the port
         // half-closes the socket, so nothing more arrives.
         EXPECT_EQ(ReadToEnd(fd), "");
       }},
      {"half-close: the answer comes after the client's end",
       [](int fd) {
         // The service's end of input comes only once the client's shutdown has become the
         // stream's half-close.
         std::string in = ReadToEnd(fd);
         WriteAll(fd, "got " + std::to_string(in.size()));
       },
       [](int fd) {
         ASSERT_TRUE(WriteAll(fd, std::string(100000, 'q')));
         ::shutdown(fd, SHUT_WR);
         EXPECT_EQ(ReadToEnd(fd), "got 100000");
       }},
      {"the service ends first: everything, then the end", [&](int fd) { WriteAll(fd, big); },
       [&](int fd) { EXPECT_TRUE(ReadToEnd(fd) == big); }},
  };
  const Case* running = nullptr;
  LocalService service([&](int fd) { running->service(fd); });
  start(service.address());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    running = &c;
    net::Fd fd = connectTo(port_->port());
    c.client(fd.get());
    fd.close();
    // Each case must leave nothing open before the next starts.
    EXPECT_TRUE(idle());
  }
}

TEST_F(H2PublicPortTest, PublicClientThatDoesNotReadHoldsTheServiceBack) {
  std::atomic<size_t> written{0};
  LocalService service([&](int fd) {
    std::string chunk(65536, 'f');
    // MSG_NOSIGNAL makes a closed peer a send error that ends the loop, not a SIGPIPE.
    for (ssize_t n; (n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0;) {
      written += static_cast<size_t>(n);
    }
  });
  start(service.address());
  net::Fd fd = connectTo(port_->port());
  ASSERT_TRUE(WaitUntil([&] { return written.load() > 0; }));
  // The flood stops once every window and buffer on its way is full: the
  // stream's window, not memory, bounds what waits for the client.
  bool stalled = false;
  size_t last = 0;
  int still = 0;
  // Up to 400 samples of 50 ms, 20 seconds in all; 20 unchanged samples in a row, one second,
  // counts as stalled.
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
  char buf[65536];
  size_t read = 0;
  // Reading 8 MiB beyond what was written at the stall can only finish if the service writes more;
  // ASSERT_GT catches an end or a receive timeout.
  while (read < before + (8 << 20)) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    read += static_cast<size_t>(n);
  }
  EXPECT_GT(written.load(), before);
}

TEST_F(H2PublicPortTest, ClientResetClosesTheLocalConnection) {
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
  net::Fd fd = connectTo(port_->port());
  ASSERT_TRUE(WriteAll(fd.get(), "x"));
  ASSERT_EQ(got.get_future().wait_for(10s), std::future_status::ready);
  // l_onoff 1 with l_linger 0: the close sends RST, the port's socket errors, and fail() cancels
  // the stream.
  linger reset{1, 0};  // close sends RST
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  fd.close();
  EXPECT_EQ(localClosed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(idle());
}

TEST_F(H2PublicPortTest, AgentGoneClosesItsConnectionsAndRefusesNewOnes) {
  std::promise<void> got;
  LocalService service([&](int fd) {
    char buf[256];
    if (::recv(fd, buf, sizeof buf, 0) > 0) {
      got.set_value();
    }
    ReadToEnd(fd);
  });
  start(service.address());
  net::Fd fd = connectTo(port_->port());
  ASSERT_TRUE(WriteAll(fd.get(), "x"));
  ASSERT_EQ(got.get_future().wait_for(10s), std::future_status::ready);
  onLoop([&] {
    // The agent is cleared before the client is destroyed, so no new connection starts a stream on
    // a destroyed client.
    port_->setAgent(nullptr);
    client_.reset();
  });
  // The stream's end without OK: the socket closes.
  char c;
  EXPECT_LE(::recv(fd.get(), &c, 1, 0), 0);
  net::Fd late = connectTo(port_->port());
  // The late connection is accepted but closed at once, since there is no agent.
  EXPECT_LE(::recv(late.get(), &c, 1, 0), 0);
  EXPECT_TRUE(WaitUntil([&] { return port_->connectionsForTest() == 0; }));
}

}  // namespace
}  // namespace kelvo::testing
