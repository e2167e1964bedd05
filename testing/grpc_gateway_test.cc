#include "testing/grpc_gateway.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <latch>
#include <ostream>
#include <thread>
#include <vector>

#include "base/testing/matchers.h"
#include "base/testing/util.h"
#include "serve/fd.h"

namespace kelvo::testing {
namespace {

using ::kelvo::testing::RandomBytes;

using AgentStream = grpc::ServerReaderWriter<::tunnel::Data, ::tunnel::Data>;
using Handler = std::function<grpc::Status(grpc::ServerContext*, AgentStream*)>;

// An agent whose every Dial runs `handler` (on a gRPC server thread).
class Agent final : public ::tunnel::Tunnel::Service {
 public:
  explicit Agent(Handler handler) : handler_(std::move(handler)) {}
  grpc::Status Dial(grpc::ServerContext* ctx, AgentStream* stream) override {
    return handler_(ctx, stream);
  }

 private:
  Handler handler_;
};

grpc::Status echo(grpc::ServerContext*, AgentStream* stream) {
  ::tunnel::Data d;
  while (stream->Read(&d)) {
    if (!stream->Write(d)) {
      break;
    }
  }
  return grpc::Status::OK;
}

// A blocking client connection to the public port. Reads give up after 30 s,
// so that a missing end shows as a failed expectation rather than a hang.
// `rcvbuf`, when set, is the socket's receive buffer.
serve::Fd dialPort(uint16_t port, int rcvbuf = 0) {
  serve::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd);
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (rcvbuf > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

struct ReadEnd {
  std::string bytes;
  bool eof = false;       // an orderly end
  bool timedOut = false;  // nothing came for 30 s
};

ReadEnd readToEnd(int fd) {
  ReadEnd out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.eof = n == 0;
      out.timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      return out;
    }
    out.bytes.append(buf, static_cast<size_t>(n));
  }
}

// The agent is served on one end of a socket pair and the port's stub is a
// channel on the other, as the gateway does with an agent's connection.
class PublicPortTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Kept initialised for the whole run. Otherwise the last gRPC object of
    // each test shuts the library down on the spot, and after a transfer cut
    // short that waits out a ten-second poll of gRPC's TCP backup poller.
    static const bool initialised = (grpc_init(), true);
    (void)initialised;
  }

  void start(Handler handler) {
    agent_ = std::make_unique<Agent>(std::move(handler));
    grpc::ServerBuilder builder;
    builder.RegisterService(agent_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    auto pair = serve::MakeSocketPair();
    ASSERT_THAT(pair, IsOk());
    ASSERT_THAT(serve::SetNonBlocking(pair->first.get()), IsOk());
    ASSERT_THAT(serve::SetNonBlocking(pair->second.get()), IsOk());
    grpc::AddInsecureChannelFromFd(server_.get(), pair->first.release());
    channel_ = grpc::CreateInsecureChannelFromFd("agent", pair->second.release());
    stub_ = ::tunnel::Tunnel::NewStub(channel_);
    auto port = PublicPort::create(*stub_);
    ASSERT_THAT(port, IsOk());
    port_ = std::move(*port);
  }
  void TearDown() override {
    port_.reset();
    stub_.reset();
    channel_.reset();
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now());
    }
  }

  std::unique_ptr<Agent> agent_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::tunnel::Tunnel::Stub> stub_;
  std::unique_ptr<PublicPort> port_;
};

TEST_F(PublicPortTest, ConcurrentConnectionsEachGetTheirOwnBytesBack) {
  start(echo);
  constexpr int kConns = 64;
  std::vector<std::string> sent(kConns);
  std::vector<ReadEnd> got(kConns);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kConns; ++i) {
      // From one byte to several reads' worth, so some messages are split.
      sent[i] = RandomBytes(1 + static_cast<size_t>(i) * i * 97, static_cast<unsigned>(i));
      clients.emplace_back([&, i] {
        serve::Fd fd = dialPort(port_->port());
        // Written from its own thread: the echo comes back while we write.
        std::jthread writer([&] {
          EXPECT_THAT(serve::WriteAll(fd.get(), sent[i].data(), sent[i].size()), IsOk());
          ::shutdown(fd.get(), SHUT_WR);
        });
        got[i] = readToEnd(fd.get());
      });
    }
  }
  for (int i = 0; i < kConns; ++i) {
    EXPECT_TRUE(got[i].bytes == sent[i]) << "connection " << i << ": " << got[i].bytes.size()
                                         << " of " << sent[i].size() << " bytes";
    EXPECT_TRUE(got[i].eof) << "connection " << i;
  }
}

TEST_F(PublicPortTest, HalfCloseEndsTheRequestStreamAndTheReplyStillComes) {
  // The agent answers only after the request stream has ended, so a cancelled
  // call would lose the answer.
  start([](grpc::ServerContext*, AgentStream* stream) {
    size_t total = 0;
    ::tunnel::Data d;
    while (stream->Read(&d)) {
      total += d.data().size();
    }
    d.set_data("got " + std::to_string(total));
    stream->Write(d);
    return grpc::Status::OK;
  });
  serve::Fd fd = dialPort(port_->port());
  std::string request = RandomBytes(3 << 20, 7);
  ASSERT_THAT(serve::WriteAll(fd.get(), request.data(), request.size()), IsOk());
  ::shutdown(fd.get(), SHUT_WR);
  ReadEnd reply = readToEnd(fd.get());
  EXPECT_EQ(reply.bytes, "got 3145728");
  EXPECT_TRUE(reply.eof);
}

// The agent ends the call while the outside client neither sends nor closes.
struct AgentEndCase {
  const char* name;
  std::vector<std::string> messages;
  grpc::StatusCode code;
  std::string want;
};
void PrintTo(const AgentEndCase& c, std::ostream* os) { *os << c.name; }

class AgentEndTest : public PublicPortTest, public ::testing::WithParamInterface<AgentEndCase> {};

TEST_P(AgentEndTest, ClosesTheConnectionAfterEveryByte) {
  const AgentEndCase& c = GetParam();
  start([&c](grpc::ServerContext*, AgentStream* stream) {
    for (const std::string& m : c.messages) {
      ::tunnel::Data d;
      d.set_data(m);
      stream->Write(d);
    }
    return grpc::Status(c.code, c.code == grpc::StatusCode::OK ? "" : "agent failed");
  });
  serve::Fd fd = dialPort(port_->port());
  ReadEnd got = readToEnd(fd.get());
  EXPECT_EQ(got.bytes, c.want);
  EXPECT_TRUE(got.eof);
  // The connection is over, not merely shut down: its call is done and freed
  // with nothing more from the client.
  port_->waitIdleForTest();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentEndTest,
    ::testing::Values(AgentEndCase{"Ok", {"hello ", "world"}, grpc::StatusCode::OK, "hello world"},
                      AgentEndCase{"EmptyMessage", {"", "x"}, grpc::StatusCode::OK, "x"},
                      AgentEndCase{"Nothing", {}, grpc::StatusCode::OK, ""},
                      AgentEndCase{"Error", {"partial"}, grpc::StatusCode::UNAVAILABLE, "partial"}),
    [](const ::testing::TestParamInfo<AgentEndCase>& info) { return info.param.name; });

TEST_F(PublicPortTest, FinishedConnectionsAreFreedWhileThePortRuns) {
  start(echo);
  for (int i = 0; i < 20; ++i) {
    serve::Fd fd = dialPort(port_->port());
    ASSERT_THAT(serve::WriteAll(fd.get(), "ping", 4), IsOk());
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(readToEnd(fd.get()).bytes, "ping");
  }
  // Returns only once all twenty are freed, with no further accept to prompt it.
  port_->waitIdleForTest();
}

TEST_F(PublicPortTest, FailedWriteToTheClientCancelsTheCall) {
  // Shared with the agent, which may outlive a failed test body.
  auto cut = std::make_shared<std::promise<bool>>();
  start([cut](grpc::ServerContext*, AgentStream* stream) {
    ::tunnel::Data d;
    d.set_data(std::string(65536, 'f'));
    // Sends until a write fails, which only a cancelled call makes happen;
    // 16 GiB is far beyond any buffering on the way to the client.
    bool wrote = true;
    for (int i = 0; i < (1 << 18) && wrote; ++i) {
      wrote = stream->Write(d);
    }
    cut->set_value(!wrote);
    return grpc::Status::OK;
  });
  serve::Fd fd = dialPort(port_->port());
  char c;
  ASSERT_EQ(::recv(fd.get(), &c, 1, 0), 1);
  // A reset rather than an orderly close: the next write on the port fails.
  linger l{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.close();
  // Without the cancel the agent would wait for ever; a minute marks a hang.
  auto result = cut->get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// Where the connections are stuck when the port goes away.
struct StuckCase {
  const char* name;
  bool agentFloods;   // else the agent waits for requests
  bool clientFloods;  // else the client sends nothing
};
void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class PortEndTest : public PublicPortTest, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(PortEndTest, DestroyingThePortCancelsEveryCallAndEndsEveryConnection) {
  const StuckCase& c = GetParam();
  constexpr int kConns = 4;
  std::latch busy(kConns);
  std::latch ended(kConns);
  // A write from the agent fails once the call is cancelled; a mere end of
  // the request stream would let it through.
  std::atomic<int> cut = 0;
  start([&](grpc::ServerContext* ctx, AgentStream* stream) {
    ::tunnel::Data d;
    bool wrote = true;
    if (c.agentFloods) {
      // Two megabytes is more than the client's small receive buffer: the
      // port's writes to it are backing up by the time it is counted busy.
      d.set_data(std::string(65536, 'f'));
      for (int i = 0; i < (1 << 18) && wrote; ++i) {
        wrote = stream->Write(d);
        if (i == 32 || (!wrote && i < 32)) {
          busy.count_down();
        }
      }
    } else {
      busy.count_down();
      if (c.clientFloods) {
        // Reads nothing, so the request stream backs up.
        for (int i = 0; i < 60000 && !ctx->IsCancelled(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      } else {
        while (stream->Read(&d)) {
        }
      }
      d.set_data("late");
      wrote = stream->Write(d);
    }
    cut += wrote ? 0 : 1;
    ended.count_down();
    return grpc::Status::OK;
  });
  std::vector<serve::Fd> clients;
  std::vector<std::jthread> writers;
  for (int i = 0; i < kConns; ++i) {
    clients.push_back(dialPort(port_->port(), /*rcvbuf=*/16384));
  }
  if (c.clientFloods) {
    for (auto& fd : clients) {
      writers.emplace_back([fd = fd.get()] {
        std::string chunk(65536, 'c');
        // Ends when the port resets the connection, or the test shuts it.
        for (int i = 0; i < (1 << 18); ++i) {
          if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
            return;
          }
        }
      });
    }
  }
  busy.wait();
  port_.reset();
  ended.wait();
  EXPECT_EQ(cut, kConns);
  for (auto& fd : clients) {
    // Whatever was still buffered, then the end (or a reset).
    EXPECT_FALSE(readToEnd(fd.get()).timedOut);
  }
  // A writer may still be blocked: once the port had read all that was
  // queued after shutting its side, the kernel sends no window update, and
  // only the client's probes would bring the reset.
  for (auto& fd : clients) {
    ::shutdown(fd.get(), SHUT_RDWR);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortEndTest,
    ::testing::Values(StuckCase{"Idle", false, false}, StuckCase{"AgentFloods", true, false},
                      StuckCase{"ClientFloods", false, true}, StuckCase{"BothFlood", true, true}),
    [](const ::testing::TestParamInfo<StuckCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kelvo::testing
