#include "tunnel/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <latch>

#include "base/testing/log_capture.h"
#include "base/testing/matchers.h"
#include "base/testing/util.h"
#include "net/tls.h"
#include "serve/fd.h"
#include "testing/grpc_gateway.h"
#include "testing/local_service.h"
#include "testing/test_ca.h"

namespace kelvo::tunnel {
namespace {

using ::kelvo::testing::RandomBytes;

using ::kelvo::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using Stream = grpc::ClientReaderWriter<::tunnel::Data, ::tunnel::Data>;

using ::kelvo::testing::EchoHandler;
using ::kelvo::testing::LocalService;
using ::kelvo::testing::ReadToEnd;

// The tunnel for `host`, served over a queue listener, and a gateway client.
class TunnelTest : public ::testing::Test {
 protected:
  void start(const std::string& host, std::shared_ptr<const net::TLSConfig> tls = nullptr,
             TunnelOptions options = {}) {
    server_ = h2::Server::create();
    tunnel_ = NewTunnel(host, std::move(tls), logs_.logger(), options);
    RegisterTunnelServer(*server_, *tunnel_);
    serving_ = std::jthread([this] { (void)server_->serve(listener_); });
    auto [agentSide, gatewaySide] = kelvo::testing::ConnPair();
    listener_.push(std::move(agentSide));
    auto gw = kelvo::testing::GrpcGateway::create(std::move(gatewaySide));
    ASSERT_THAT(gw, IsOk());
    gw_ = std::move(*gw);
  }
  void TearDown() override {
    gw_.reset();
    if (server_) {
      server_->stop();
    }
    serving_ = {};
    tunnel_.reset();
    server_.reset();
  }

  // The raw gateway side of one more connection to the same agent.
  net::ConnPtr connectRaw() {
    auto [agentSide, gatewaySide] = kelvo::testing::ConnPair();
    listener_.push(std::move(agentSide));
    // An agent that never ends the connection must fail the test, not hang it.
    EXPECT_THAT(gatewaySide->setReadDeadline(std::chrono::steady_clock::now() + 30s), IsOk());
    return std::move(gatewaySide);
  }

  std::unique_ptr<grpc::ClientContext> callContext() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + 60s);
    return ctx;
  }

  static bool write(Stream& s, const std::string& bytes) {
    ::tunnel::Data d;
    d.set_data(bytes);
    return s.Write(d);
  }
  // Reads messages until `n` bytes have arrived or the stream ends.
  static std::string readBytes(Stream& s, size_t n) {
    std::string out;
    ::tunnel::Data d;
    while (out.size() < n && s.Read(&d)) {
      out += d.data();
    }
    return out;
  }

  kelvo::testing::LogCapture logs_;
  std::unique_ptr<h2::Server> server_;
  std::unique_ptr<Tunnel> tunnel_;
  kelvo::testing::ConnQueueListener listener_;
  std::jthread serving_;
  std::unique_ptr<kelvo::testing::GrpcGateway> gw_;
};

TEST_F(TunnelTest, EchoReturnsItsBytes) {
  start("127.0.0.1:1");
  for (const std::string& bytes :
       {std::string(), std::string("hello"), std::string("\0\xff\n", 3), RandomBytes(100000, 1)}) {
    SCOPED_TRACE(bytes.size());
    auto ctx = callContext();
    ::tunnel::Data in, out;
    in.set_data(bytes);
    grpc::Status st = gw_->stub().Echo(ctx.get(), in, &out);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(out.data(), bytes);
  }
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(TunnelTest, UndeclaredMethodIsUnimplemented) {
  start("127.0.0.1:1");
  grpc::GenericStub generic(gw_->channel());
  for (const char* method : {"/tunnel.Tunnel/Ping", "/tunnel.Tunnel/echo", "/other.Svc/Echo"}) {
    SCOPED_TRACE(method);
    auto ctx = callContext();
    grpc::Slice slice(std::string("\n\x01x"));  // a Data holding "x"
    grpc::ByteBuffer req(&slice, 1), resp;
    std::promise<grpc::Status> done;
    generic.UnaryCall(ctx.get(), method, grpc::StubOptions(), &req, &resp,
                      [&](grpc::Status st) { done.set_value(st); });
    EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
}

TEST_F(TunnelTest, ReceiveLimitIsFourMebibytesEncoded) {
  start("127.0.0.1:1");
  constexpr size_t kLimit = 4194304;
  struct Case {
    size_t encoded;
    grpc::StatusCode want;
  };
  for (Case c : {Case{kLimit, grpc::StatusCode::OK},
                 Case{kLimit + 1, grpc::StatusCode::RESOURCE_EXHAUSTED}}) {
    SCOPED_TRACE(c.encoded);
    ::tunnel::Data in, out;
    in.set_data(std::string(c.encoded - 5, 'z'));  // tag + 4-byte length + payload
    ASSERT_EQ(in.ByteSizeLong(), c.encoded);
    auto ctx = callContext();
    EXPECT_EQ(gw_->stub().Echo(ctx.get(), in, &out).error_code(), c.want);
  }
}

// A TLS local service that echoes what it reads, with a certificate from an
// authority nobody trusts, for another name.
class TLSEcho {
 public:
  TLSEcho() {
    auto ca = kelvo::testing::TestCA::create("nobody trusts me");
    EXPECT_THAT(ca, IsOk());
    auto cert = (*ca)->issueServer({"elsewhere.test"});
    EXPECT_THAT(cert, IsOk());
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_.get(), cert->cert.get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_.get(), cert->key.get()), 1);
  }
  void operator()(int fd) const {
    auto conn = net::ServerTLS(serve::Fd(::dup(fd)), ctx_.get());
    if (!conn.ok()) {
      return;
    }
    auto buf = std::make_unique<char[]>(65536);
    for (;;) {
      auto r = (*conn)->read(buf.get(), 65536);
      if (r.n == 0 || !(*conn)->write(buf.get(), r.n).err.ok()) {
        return;
      }
    }
  }

 private:
  SslCtxPtr ctx_;
};

// How the agent reaches the local service: an IP address (connected without
// a thread), a name (looked up on a dial thread), or TLS.
enum class Reach { kAddress, kName, kTLS };

// Bulk both ways at once, every way of reaching the local service: the
// agent's non-blocking reads and writes stop and resume many times.
class RelayTest : public TunnelTest, public ::testing::WithParamInterface<Reach> {};

TEST_P(RelayTest, MegabytesBothWaysUnchanged) {
  TLSEcho tlsEcho;
  LocalService local(GetParam() == Reach::kTLS ? LocalService::Handler(std::cref(tlsEcho))
                                               : LocalService::Handler(EchoHandler));
  const std::string port = local.address().substr(local.address().rfind(':') + 1);
  switch (GetParam()) {
    case Reach::kAddress:
      start(local.address());
      break;
    case Reach::kName:
      start("localhost:" + port);
      break;
    case Reach::kTLS: {
      auto tls = std::make_shared<net::TLSConfig>();
      tls->insecureSkipVerify = true;
      start(local.address(), tls);
      break;
    }
  }
  auto ctx = callContext();
  auto stream = gw_->stub().Dial(ctx.get());
  const std::string payload = RandomBytes(5 << 20, 2);
  std::jthread writer([&] {
    for (size_t off = 0; off < payload.size(); off += 100000) {
      if (!write(*stream, payload.substr(off, 100000))) {
        return;
      }
    }
  });
  EXPECT_TRUE(readBytes(*stream, payload.size()) == payload);
  writer.join();
  stream->WritesDone();
  grpc::Status st = stream->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
}

INSTANTIATE_TEST_SUITE_P(Reaches, RelayTest,
                         ::testing::Values(Reach::kAddress, Reach::kName, Reach::kTLS),
                         [](const auto& info) {
                           switch (info.param) {
                             case Reach::kAddress:
                               return "Address";
                             case Reach::kName:
                               return "Name";
                             default:
                               return "TLS";
                           }
                         });

// A local service that starts reading late and then takes its bytes a little
// at a time, behind a tiny receive window: the agent's writes find the socket
// full and must wait for room without losing or reordering anything.
TEST_F(TunnelTest, SlowLocalReaderGetsEveryByteInOrder) {
  std::promise<std::string> received;
  LocalService local(
      [&](int fd) {
        // Not a timing assumption: any delay only makes the socket fill sooner.
        std::this_thread::sleep_for(100ms);
        std::string got;
        char buf[1024];
        for (;;) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) {
            break;
          }
          got.append(buf, static_cast<size_t>(n));
        }
        received.set_value(std::move(got));
      },
      /*rcvbuf=*/4096);
  start(local.address());
  auto ctx = callContext();
  auto stream = gw_->stub().Dial(ctx.get());
  const std::string payload = RandomBytes(3 << 20, 4);
  for (size_t off = 0; off < payload.size(); off += 100000) {
    ASSERT_TRUE(write(*stream, payload.substr(off, 100000)));
  }
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  auto f = received.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(f.get() == payload);
}

// An https local service with a certificate nobody trusts (a throwaway
// authority's, for another name) is still reached: the agent does not verify it.
TEST_F(TunnelTest, HttpsLocalServiceWithAnUntrustedCertificate) {
  TLSEcho tlsEcho;
  LocalService local(std::cref(tlsEcho));
  auto tls = std::make_shared<net::TLSConfig>();
  tls->insecureSkipVerify = true;
  start("localhost:" + local.address().substr(local.address().rfind(':') + 1), tls);
  auto call = callContext();
  auto stream = gw_->stub().Dial(call.get());
  ASSERT_TRUE(write(*stream, "over tls"));
  EXPECT_EQ(readBytes(*stream, 8), "over tls");
  stream->WritesDone();
  grpc::Status st = stream->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(logs_.lines().empty());
}

// A local "https" service that accepts and then says nothing holds a dial
// slot only until the handshake limit.
TEST_F(TunnelTest, SilentTLSHandshakeEndsAtTheLimit) {
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  LocalService local([release](int) { release.wait_for(20s); });
  auto tls = std::make_shared<net::TLSConfig>();
  tls->insecureSkipVerify = true;
  start(local.address(), tls, {.handshakeTimeout = 300ms});
  auto call = callContext();
  auto stream = gw_->stub().Dial(call.get());
  grpc::Status st = stream->Finish();
  released.set_value();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "dialing " + local.address() + ": tls handshake: i/o timeout");
  EXPECT_EQ(tunnel_->countsForTest().dialing, 0);
}

TEST_F(TunnelTest, LocalBurstArrivesInOrderInMessagesOfAtMostAMillionBytes) {
  const std::string burst = RandomBytes(2500000, 3);
  LocalService local([&](int fd) {
    (void)serve::WriteAll(fd, burst.data(), burst.size());
    ::shutdown(fd, SHUT_WR);
    ReadToEnd(fd);
  });
  start(local.address());
  auto ctx = callContext();
  auto stream = gw_->stub().Dial(ctx.get());
  std::string got;
  ::tunnel::Data d;
  int messages = 0;
  while (stream->Read(&d)) {
    EXPECT_LE(d.data().size(), 1000000u);
    got += d.data();
    ++messages;
  }
  EXPECT_GE(messages, 3);
  EXPECT_TRUE(got == burst);
  grpc::Status st = stream->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
}

TEST_F(TunnelTest, EmptyDataWritesNothingAndTheExchangeGoesOn) {
  std::promise<std::string> received;
  LocalService local([&](int fd) { received.set_value(ReadToEnd(fd)); });
  start(local.address());
  auto ctx = callContext();
  auto stream = gw_->stub().Dial(ctx.get());
  ASSERT_TRUE(write(*stream, ""));
  ASSERT_TRUE(write(*stream, "abc"));
  ASSERT_TRUE(write(*stream, ""));
  ASSERT_TRUE(write(*stream, "def"));
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  auto f = received.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "abcdef");
}

// A client that sends its request and then ends its side (HTTP/1.0, nc -N,
// line protocols) still gets the answer, which the service sends only once
// it has read to the end.
TEST_F(TunnelTest, GatewayHalfCloseReachesTheServiceAndItsAnswerComesBack) {
  LocalService local([](int fd) {
    std::string request = ReadToEnd(fd);
    std::string answer = "read " + std::to_string(request.size()) + " bytes";
    (void)serve::WriteAll(fd, answer.data(), answer.size());
  });
  start(local.address());
  auto ctx = callContext();
  auto stream = gw_->stub().Dial(ctx.get());
  ASSERT_TRUE(write(*stream, "GET / HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(stream->WritesDone());
  EXPECT_EQ(readBytes(*stream, 100), "read 18 bytes");
  grpc::Status st = stream->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
}

// A service that neither answers nor closes after the half-close is cut off
// after the idle limit.
TEST_F(TunnelTest, SilentServiceAfterHalfCloseIsCutOff) {
  std::promise<void> sawEnd, released;
  LocalService local([&](int fd) {
    ReadToEnd(fd);
    sawEnd.set_value();
    // Neither answers nor closes while the call is under way.
    released.get_future().wait_for(20s);
  });
  start(local.address(), nullptr, {.halfCloseIdle = 300ms});
  auto ctx = callContext();
  auto stream = gw_->stub().Dial(ctx.get());
  ASSERT_TRUE(write(*stream, "x"));
  ASSERT_TRUE(stream->WritesDone());
  ASSERT_EQ(sawEnd.get_future().wait_for(10s), std::future_status::ready);
  grpc::Status st = stream->Finish();  // the service has not closed: only the limit ends it
  released.set_value();
  EXPECT_TRUE(st.ok()) << st.error_message();
}

// A local service whose connects hang: its accept queue is full and it
// never accepts, so further SYNs go unanswered.
class HangingService {
 public:
  HangingService() {
    fd_ = serve::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  serve::Fd fd_;
  uint16_t port_ = 0;
};

TEST_F(TunnelTest, DialsBeyondTheLimitWaitAndCancelledOnesCostNothing) {
  HangingService hanging;
  start(hanging.address(), nullptr, {.maxDials = 4});
  constexpr int kStreams = 100;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    contexts.push_back(callContext());
    streams.push_back(gw_->stub().Dial(contexts.back().get()));
    ASSERT_TRUE(write(*streams.back(), "hello"));
  }
  ASSERT_TRUE(
      kelvo::testing::WaitUntil([&] { return tunnel_->countsForTest().exchanges == kStreams; }));
  Tunnel::Counts counts = tunnel_->countsForTest();
  EXPECT_EQ(counts.dialing, 4);
  // The accept queue takes a connect or two; all the others wait their turn.
  EXPECT_GE(counts.waiting, kStreams - 4u - 2u);

  for (auto& ctx : contexts) {
    ctx->TryCancel();
  }
  for (auto& stream : streams) {
    (void)stream->Finish();
  }
  EXPECT_TRUE(kelvo::testing::WaitUntil([&] {
    Tunnel::Counts c = tunnel_->countsForTest();
    return c.exchanges == 0 && c.dialing == 0;
  }));
  // The connection serves on.
  grpc::ClientContext ctx;
  ::tunnel::Data in, out;
  in.set_data("still here");
  ASSERT_TRUE(gw_->stub().Echo(&ctx, in, &out).ok());
  EXPECT_EQ(out.data(), "still here");
}

// Streams opened and reset at once, as fast as a gateway can write them:
// each costs a waiting dial at most, the local connections open at once stay
// near the dial limit, and the agent serves on.
TEST_F(TunnelTest, RapidResetFloodKeepsLocalConnectionsBoundedAndServesOn) {
  LocalService service(EchoHandler);
  start(service.address());
  net::ConnPtr raw = connectRaw();
  using namespace kelvo::testing;
  constexpr uint32_t kPairs = 20000;
  const std::string headers = GrpcRequestHeaders("/tunnel.Tunnel/Dial");
  const std::string cancel("\0\0\0\x08", 4);
  std::string flood(kH2ClientPreface);
  flood += H2FrameBytes(kH2Settings, 0, 0, "");
  for (uint32_t i = 0; i < kPairs; ++i) {
    const uint32_t stream = 1 + 2 * i;
    flood += H2FrameBytes(kH2Headers, kH2FlagEndHeaders, stream, headers);
    flood += H2FrameBytes(kH2RstStream, 0, stream, cancel);
  }
  // Whatever the agent answers is read and dropped, so that it never waits on us.
  std::jthread drain([&] {
    char buf[65536];
    while (raw->read(buf, sizeof buf).err.ok()) {
    }
  });
  // The agent may cut the flooding connection off before the end of it.
  (void)raw->write(flood.data(), flood.size());
  EXPECT_TRUE(WaitUntil(
      [&] {
        Tunnel::Counts c = tunnel_->countsForTest();
        return c.exchanges == 0 && c.dialing == 0;
      },
      30s));
  (void)raw->close();
  drain = {};
  EXPECT_GT(service.accepted(), 0u);
  // Thousands were open at once when nothing bounded them. (The service's own
  // count lags: it sees a close only when its thread next runs.)
  Tunnel::Counts counts = tunnel_->countsForTest();
  EXPECT_EQ(counts.sockets, 0u);
  EXPECT_LE(counts.maxSockets, static_cast<size_t>(2 * TunnelOptions{}.maxDials));

  auto ctx = callContext();
  ::tunnel::Data in, out;
  in.set_data("still here");
  ASSERT_TRUE(gw_->stub().Echo(ctx.get(), in, &out).ok());
  EXPECT_EQ(out.data(), "still here");
  auto dialCtx = callContext();
  auto stream = gw_->stub().Dial(dialCtx.get());
  ASSERT_TRUE(write(*stream, "honest"));
  EXPECT_EQ(readBytes(*stream, 6), "honest");
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(TunnelTest, LocalServiceDownIsUnknownWithDialingAndOneLogLine) {
  std::string address;
  {
    LocalService gone([](int) {});
    address = gone.address();
  }
  start(address);
  auto ctx = callContext();
  auto stream = gw_->stub().Dial(ctx.get());
  ::tunnel::Data d;
  EXPECT_FALSE(stream->Read(&d));
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(st.error_message(), StartsWith("dialing " + address + ": "));
  ASSERT_EQ(logs_.count("upstream error"), 1u);
  EXPECT_THAT(logs_.text(), HasSubstr("\tERROR\t"));
  EXPECT_THAT(logs_.text(), HasSubstr("{\"host\": \"" + address + "\", \"error\": \""));
}

TEST_F(TunnelTest, LocalAcceptThenCloseEndsWithOk) {
  LocalService local([](int fd) { ::shutdown(fd, SHUT_RDWR); });
  start(local.address());
  auto ctx = callContext();
  auto stream = gw_->stub().Dial(ctx.get());
  ::tunnel::Data d;
  EXPECT_FALSE(stream->Read(&d));
  grpc::Status st = stream->Finish();
  EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
  EXPECT_TRUE(logs_.lines().empty());
}

// The gateway's end of the call closes the local connection, whichever way
// the gateway ends it; nothing is logged either way.
class GatewayEndTest : public TunnelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GatewayEndTest, ClosesTheLocalConnection) {
  const bool cancel = GetParam();
  std::promise<std::string> seen;
  LocalService local([&](int fd) {
    (void)serve::WriteAll(fd, "hi", 2);
    // Has a reply it never gets to send: it waits for the agent to close.
    seen.set_value(ReadToEnd(fd));
  });
  start(local.address());
  auto ctx = callContext();
  auto stream = gw_->stub().Dial(ctx.get());
  // The exchange is up once the local greeting has come through.
  ASSERT_EQ(readBytes(*stream, 2), "hi");
  ASSERT_TRUE(write(*stream, "request"));
  if (cancel) {
    ctx->TryCancel();
  } else {
    stream->WritesDone();
  }
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), cancel ? grpc::StatusCode::CANCELLED : grpc::StatusCode::OK);
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  if (!cancel) {
    // A cancellation may overtake the request; a half-close never does.
    EXPECT_EQ(f.get(), "request");
  }
  EXPECT_TRUE(logs_.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(HalfCloseOrCancel, GatewayEndTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cancel" : "HalfClose"; });

TEST_F(TunnelTest, TwoHundredConcurrentStreamsKeepTheirBytes) {
  LocalService local(EchoHandler);
  start(local.address());
  constexpr int kStreams = 200;
  std::latch allOpen(kStreams);
  std::vector<int> ok(kStreams, 0);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kStreams; ++i) {
      clients.emplace_back([&, i] {
        auto ctx = callContext();
        auto stream = gw_->stub().Dial(ctx.get());
        const std::string mine = RandomBytes(20000, 100 + i);
        bool wrote = write(*stream, mine);
        allOpen.arrive_and_wait();
        std::string back = wrote ? readBytes(*stream, mine.size()) : "";
        stream->WritesDone();
        ok[i] = back == mine && stream->Finish().ok();
      });
    }
  }
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), kStreams);
}

}  // namespace
}  // namespace kelvo::tunnel
