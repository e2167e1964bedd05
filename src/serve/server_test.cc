/*
 * Runs a `Server` end to end. Each test starts it with `TestService` and serves a queue listener
 * on its own thread; a test pushes one end of a connection pair into that listener and talks to
 * the other end through a gRPC gateway or raw HTTP/2 frames. Together the tests cover echoes of
 * several sizes, a handler fault confined to one call, stopping from another thread, serving after
 * a stop, accept errors that are retried or fatal, a half-close by the gateway, and the keepalive
 * ping policy.
 */
#include "serve/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/testing/matchers.h"
#include "base/testing/util.h"
#include "serve/recover.h"
#include "testing/grpc_gateway.h"
#include "tunnel.grpc.pb.h"

namespace kelvo::serve {
namespace {

using ::kelvo::testing::WaitUntil;

using ::kelvo::testing::ErrorIs;
using ::kelvo::testing::ErrorText;
using ::kelvo::testing::IsOk;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Echo answers its bytes, or throws when asked to; Dial echoes every message.
class TestService : public ::tunnel::Tunnel::Service {
 public:
  // Wrapping the body in `Recover` turns the thrown `runtime_error` into INTERNAL carrying its
  // `what()` text.
  grpc::Status Echo(grpc::ServerContext*, const ::tunnel::Data* in, ::tunnel::Data* out) override {
    return Recover([&] {
      if (in->data() == "fault") {
        throw std::runtime_error("handler fault: index out of range");
      }
      out->set_data(in->data());
      return grpc::Status::OK;
    });
  }
  // Echoes until the client calls `WritesDone`, at which point `Read` returns false.
  grpc::Status Dial(grpc::ServerContext*,
                    grpc::ServerReaderWriter<::tunnel::Data, ::tunnel::Data>* stream) override {
    ::tunnel::Data d;
    while (stream->Read(&d)) {
      stream->Write(d);
    }
    return grpc::Status::OK;
  }
};

// An error carrying this payload is temporary, so `serve` backs off and retries instead of
// returning it.
class TemporaryPayload : public ErrorPayload {
 public:
  bool temporary() const override { return true; }
};

// A started server serving a queue listener on its own thread.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::create({&service_});
    ASSERT_THAT(s, IsOk());
    server_ = std::move(*s);
    // `served_` is written by the serving thread; tests read it only after joining that thread.
    serving_ = std::jthread([this] { served_ = server_->serve(listener_); });
  }
  void TearDown() override {
    // Stop comes first: resetting the `jthread` joins it, and `serve` returns only once the server
    // is stopped, so the reverse order would hang.
    server_->stop();
    serving_ = {};
  }

  // A gateway whose connection the server has accepted.
  std::unique_ptr<kelvo::testing::GrpcGateway> connect() {
    auto [agentSide, gatewaySide] = kelvo::testing::ConnPair();
    // The server accepts `agentSide` from the queue; the gateway speaks gRPC over the other end.
    listener_.push(std::move(agentSide));
    auto gw = kelvo::testing::GrpcGateway::create(std::move(gatewaySide));
    EXPECT_THAT(gw, IsOk());
    return std::move(*gw);
  }

  // The raw gateway side of a connection the server has accepted.
  net::ConnPtr connectRaw() {
    auto [agentSide, gatewaySide] = kelvo::testing::ConnPair();
    listener_.push(std::move(agentSide));
    // A server that never answers must fail the test, not hang it.
    EXPECT_THAT(gatewaySide->setReadDeadline(std::chrono::steady_clock::now() + 10s), IsOk());
    return std::move(gatewaySide);
  }

  static grpc::Status echo(kelvo::testing::GrpcGateway& gw, const std::string& bytes,
                           std::string* reply) {
    grpc::ClientContext ctx;
    // The deadline makes a broken server fail the call instead of hanging the test.
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    ::tunnel::Data in, out;
    in.set_data(bytes);
    grpc::Status st = gw.stub().Echo(&ctx, in, &out);
    *reply = out.data();
    return st;
  }

  TestService service_;
  kelvo::testing::ConnQueueListener listener_;
  std::unique_ptr<Server> server_;
  Error served_;
  std::jthread serving_;
};

TEST_F(ServerTest, ServesCallsOnAcceptedConnections) {
  auto gw = connect();
  for (const std::string& bytes :
       {std::string(), std::string("hello"), std::string(3 << 20, 'x')}) {
    SCOPED_TRACE(bytes.size());
    std::string reply;
    grpc::Status st = echo(*gw, bytes, &reply);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(reply, bytes);
  }
}

TEST_F(ServerTest, HandlerFaultEndsOnlyThatCallWithInternal) {
  auto gw = connect();
  grpc::ClientContext dialCtx;
  // The stream is opened before the fault, to show that the fault ends only its own call.
  auto stream = gw->stub().Dial(&dialCtx);

  std::string reply;
  grpc::Status st = echo(*gw, "fault", &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "handler fault: index out of range");

  // The stream opened before the fault and a later call both still work.
  ::tunnel::Data d, back;
  d.set_data("still here");
  ASSERT_TRUE(stream->Write(d));
  ASSERT_TRUE(stream->Read(&back));
  EXPECT_EQ(back.data(), "still here");
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  ASSERT_TRUE(echo(*gw, "after", &reply).ok());
  EXPECT_EQ(reply, "after");
}

TEST_F(ServerTest, StopFromAnotherThreadEndsServingAndClosesConnections) {
  auto gw = connect();
  std::string reply;
  ASSERT_TRUE(echo(*gw, "up", &reply).ok());

  // `stop` runs on a different thread from `serve`; after a stop, `serve` returns success, not an
  // error.
  std::jthread stopper([this] { server_->stop(); });
  stopper.join();
  serving_.join();
  EXPECT_THAT(served_, IsOk());
  EXPECT_TRUE(listener_.closed());
  // The gateway's side of the connection ends, so its bridge winds down.
  EXPECT_TRUE(WaitUntil([&] { return gw->closed(); }));
  // A second stop is harmless.
  server_->stop();
}

TEST_F(ServerTest, ServeAfterStopFailsAndClosesTheListener) {
  server_->stop();
  serving_.join();
  kelvo::testing::ConnQueueListener other;
  // The same listener is served twice; the second call still fails at once with the same error.
  EXPECT_THAT(server_->serve(other), ErrorIs(errServerStopped()));
  EXPECT_THAT(server_->serve(other), ErrorText("grpc: the server has been stopped"));
  EXPECT_TRUE(other.closed());
}

TEST_F(ServerTest, TemporaryAcceptErrorsAreRetried) {
  // Three temporary errors back off for 5, 10 and 20 ms, about 35 ms in all, before the pushed
  // connection is accepted.
  auto temporary = Error::withPayload("too many open files", std::make_shared<TemporaryPayload>());
  for (int i = 0; i < 3; ++i) {
    listener_.pushError(temporary);
  }
  auto gw = connect();
  std::string reply;
  ASSERT_TRUE(echo(*gw, "after retries", &reply).ok());
  EXPECT_EQ(reply, "after retries");
  EXPECT_TRUE(serving_.joinable());
}

TEST_F(ServerTest, OtherAcceptErrorsEndServing) {
  // A non-temporary error makes `serve` return it, so the join finishes without any `stop`.
  listener_.pushError(Error::make("accept: broken"));
  serving_.join();
  EXPECT_THAT(served_, ErrorText("accept: broken"));
}

TEST_F(ServerTest, GatewayHalfCloseEndsTheConnection) {
  auto [agentSide, gatewaySide] = kelvo::testing::ConnPair();
  listener_.push(std::move(agentSide));
  // Waiting for the accept ensures the bridge exists before the gateway half-closes.
  ASSERT_TRUE(WaitUntil([&] { return listener_.accepted() >= 1; }));
  // The gateway goes away; gRPC drops the connection, and the bridge closes
  // the agent's side, so a read on the gateway's side ends.
  ASSERT_THAT(gatewaySide->write("PRI", 3).err, IsOk());
  ::shutdown(gatewaySide->fd(), SHUT_WR);
  ASSERT_THAT(gatewaySide->setReadDeadline(std::chrono::steady_clock::now() + 10s), IsOk());
  char buf[4096];
  net::IoResult r;
  // Drains whatever gRPC sends before the end; the test expects a clean EOF, not a reset or a
  // timeout.
  for (int i = 0; i < 100; ++i) {
    r = gatewaySide->read(buf, sizeof buf);
    if (!r.err.ok()) {
      break;
    }
  }
  EXPECT_THAT(r.err, ErrorIs(errEOF()));
}

TEST_F(ServerTest, RapidPingsGetGoAwayTooManyPings) {
  kelvo::testing::RawH2 h2(connectRaw());
  ASSERT_THAT(h2.start(), IsOk());
  std::optional<kelvo::testing::GoAway> goaway;
  int acks = 0;
  // Four back-to-back pings, far inside the five-minute interval. Under two forgiven strikes the
  // connection gets GOAWAY, and the loop, which stops at the GOAWAY, must already have seen all
  // four acks.
  for (uint64_t i = 1; i <= 4; ++i) {
    ASSERT_THAT(h2.ping(i), IsOk());
  }
  for (int i = 0; i < 100 && !goaway; ++i) {
    auto f = h2.readFrame();
    ASSERT_THAT(f, IsOk());
    if (f->type == kelvo::testing::kH2Ping && (f->flags & kelvo::testing::kH2FlagAck) != 0) {
      ++acks;
    }
    if (f->type == kelvo::testing::kH2GoAway) {
      goaway = kelvo::testing::ParseGoAway(f->payload);
    }
  }
  ASSERT_TRUE(goaway.has_value());
  EXPECT_EQ(goaway->code, 0xbu);  // ENHANCE_YOUR_CALM
  EXPECT_EQ(goaway->debug, "too_many_pings");
  EXPECT_EQ(acks, 4);
}

TEST_F(ServerTest, PingsBetweenAgentWritesAreNotPunished) {
  kelvo::testing::RawH2 h2(connectRaw());
  ASSERT_THAT(h2.start(), IsOk());
  ::tunnel::Data in;
  in.set_data("between pings");
  const std::string message = in.SerializeAsString();
  // Six pings, more than the four that ended the connection above. Each is followed by an Echo
  // call whose reply the agent writes, and the test expects none of these pings to be punished.
  for (uint64_t i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_THAT(h2.ping(i), IsOk());
    // The Echo call sends the serialized message raw; since Echo returns its input, the reply must
    // be identical bytes.
    auto reply = h2.unaryCall("/tunnel.Tunnel/Echo", message);
    ASSERT_THAT(reply, IsOk());
    EXPECT_EQ(*reply, message);
  }
}

}  // namespace
}  // namespace kelvo::serve
