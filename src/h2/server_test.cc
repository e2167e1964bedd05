/*
 * Tests a Server that reads connections from a queue listener, which the tests fill with
 * in-process connection pairs. The tests cover serving unary and streaming gRPC calls, handler
 * exceptions, stopping, accept errors, and the HTTP/2 limits on pings, keepalive, concurrent
 * streams and header size. ServerTest starts the server on a jthread that stores serve()'s result
 * in served_. Each test pushes the agent side of a pair into listener_ and drives the other side,
 * either through a GrpcGateway stub or frame by frame through RawH2. ServerLimitsTest skips the
 * default start so that each of its tests can call startServer with its own options.
 */
#include "h2/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <stdexcept>
#include <thread>

#include "base/testing/matchers.h"
#include "base/testing/util.h"
#include "testing/grpc_gateway.h"
#include "tunnel.grpc.pb.h"

namespace kelvo::h2 {
namespace {

using ::kelvo::testing::WaitUntil;

using ::kelvo::testing::ErrorIs;
using ::kelvo::testing::ErrorText;
using ::kelvo::testing::IsOk;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Echoes every message of its call back, one at a time.
class EchoStream final : public StreamHandler {
 public:
  explicit EchoStream(ServerCall& call) : call_(call) {}
  // Each message is rebuilt in current_ as a length prefix followed by the payload. A zero-length
  // message gets no data callbacks and would not pass onMessageEnd's size check, so it is queued
  // here at once.
  void onMessageBegin(size_t length) override {
    current_.assign(kPrefixSize, '\0');
    WritePrefix(current_.data(), static_cast<uint32_t>(length));
    if (length == 0) {
      queue(std::move(current_));
    }
  }
  void onMessageData(const char* data, size_t len) override {
    current_.append(data, len);
    // The bytes are handed back to the call as soon as they are copied, so what the call holds
    // does not grow with the message.
    call_.consume(len);
  }
  void onMessageEnd() override {
    if (current_.size() > kPrefixSize) {
      queue(std::move(current_));
    }
  }
  // If a send is in flight, finishing waits: next() finishes the call once out_ has drained and
  // half-close has been seen.
  void onHalfClose() override {
    halfClosed_ = true;
    if (!sending_) {
      call_.finish({});
    }
  }
  // The front message has to stay in out_ until its send is done, because send() was given a
  // pointer into it. A deque's push_back leaves existing elements in place, so queuing more
  // meanwhile keeps that pointer valid.
  void onSendDone() override {
    sending_ = false;
    out_.pop_front();
    next();
  }
  void onEnd() override {}

 private:
  void queue(std::string m) {
    out_.push_back(std::move(m));
    next();
  }
  // At most one send is in flight; each onSendDone starts the next, which keeps the replies in
  // their original order.
  void next() {
    if (sending_) {
      return;
    }
    if (out_.empty()) {
      if (halfClosed_) {
        call_.finish({});
      }
      return;
    }
    sending_ = true;
    call_.send(out_.front().data(), out_.front().size());
  }

  ServerCall& call_;
  std::string current_;
  std::deque<std::string> out_;
  bool sending_ = false;
  bool halfClosed_ = false;
};

// Echo answers its bytes, or throws when asked to; Dial echoes every message.
Service testService() {
  Service s;
  s.name = "tunnel.Tunnel";
  // The raw request bytes are echoed unchanged; the parse is only used to spot the "fault"
  // request. The empty third member means this method has no stream factory, and Dial has an empty
  // unary handler.
  s.methods.push_back({"Echo",
                       [](std::string_view request, std::string& response) {
                         ::tunnel::Data in;
                         in.ParseFromArray(request.data(), static_cast<int>(request.size()));
                         if (in.data() == "fault") {
                           // The exception text must reach the client verbatim as the INTERNAL
                           // status message, as HandlerFaultEndsOnlyThatCallWithInternal checks.
                           throw std::runtime_error("handler fault: index out of range");
                         }
                         response = std::string(request);
                         return Status{};
                       },
                       {}});
  s.methods.push_back(
      {"Dial", {}, [](ServerCall& call) { return std::make_unique<EchoStream>(call); }});
  return s;
}

// An accept error carrying this payload counts as temporary, which TemporaryAcceptErrorsAreRetried
// relies on: the server keeps accepting after it.
class TemporaryPayload : public ErrorPayload {
 public:
  bool temporary() const override { return true; }
};

// A started server serving a queue listener on its own thread.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer({}); }
  void startServer(ServerOptions options) {
    server_ = Server::create(options);
    server_->registerService(testService());
    // served_ is written on the serving thread and read by the tests only after joining it.
    serving_ = std::jthread([this] { served_ = server_->serve(listener_); });
  }
  void TearDown() override {
    // stop() must come first: assigning an empty jthread joins the old thread, which would block
    // for good while serve() still runs.
    server_->stop();
    serving_ = {};
  }

  // A gateway whose connection the server has accepted.
  std::unique_ptr<kelvo::testing::GrpcGateway> connect() {
    // The agent side goes to the server through the listener; the gateway side is what the test
    // drives.
    auto [agentSide, gatewaySide] = kelvo::testing::ConnPair();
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
    // A deadline keeps a stuck server from hanging the test. reply is set even when the call
    // fails, and it is empty in that case.
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    ::tunnel::Data in, out;
    in.set_data(bytes);
    grpc::Status st = gw.stub().Echo(&ctx, in, &out);
    *reply = out.data();
    return st;
  }

  kelvo::testing::ConnQueueListener listener_;
  std::unique_ptr<Server> server_;
  Error served_;
  // Declared last, so it is destroyed first: the serving thread is joined before server_ and
  // listener_ go away.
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
  // The Dial stream is opened before the fault, so that the test can show the fault ends only the
  // Echo call and leaves the connection working.
  grpc::ClientContext dialCtx;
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

  // stop() is called off the serving thread; both threads are joined before served_ and the
  // listener are checked.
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
  // The listener passed to a stopped server is closed rather than served. The error is matched
  // both by identity and by its text.
  EXPECT_THAT(server_->serve(other), ErrorIs(errServerStopped()));
  EXPECT_THAT(server_->serve(other), ErrorText("grpc: the server has been stopped"));
  EXPECT_TRUE(other.closed());
}

TEST_F(ServerTest, TemporaryAcceptErrorsAreRetried) {
  // Three temporary errors come before the real connection; the echo succeeding afterwards shows
  // that serve() went past all three.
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
  // Any error without a temporary payload ends serve(), which returns that same error.
  listener_.pushError(Error::make("accept: broken"));
  serving_.join();
  EXPECT_THAT(served_, ErrorText("accept: broken"));
}

TEST_F(ServerTest, GatewayHalfCloseEndsTheConnection) {
  auto [agentSide, gatewaySide] = kelvo::testing::ConnPair();
  listener_.push(std::move(agentSide));
  ASSERT_TRUE(WaitUntil([&] { return listener_.accepted() >= 1; }));
  // The gateway goes away; gRPC drops the connection, and the bridge closes
  // the agent's side, so a read on the gateway's side ends.
  ASSERT_THAT(gatewaySide->write("PRI", 3).err, IsOk());
  ::shutdown(gatewaySide->fd(), SHUT_WR);
  ASSERT_THAT(gatewaySide->setReadDeadline(std::chrono::steady_clock::now() + 10s), IsOk());
  char buf[4096];
  net::IoResult r;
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
  // Four pings are sent back to back with no other traffic. Each is still acknowledged before the
  // GOAWAY arrives.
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

// Pings that go on after the GOAWAY change nothing: one GOAWAY, and the
// connection's end outlives nothing of it (the sanitizers watch the second).
TEST_F(ServerTest, PingsAfterTheGoAwayChangeNothing) {
  kelvo::testing::RawH2 h2(connectRaw());
  ASSERT_THAT(h2.start(), IsOk());
  // Eight pings, more than enough to trigger the GOAWAY. Frames are read until the connection
  // ends, and exactly one GOAWAY must be among them.
  for (uint64_t i = 1; i <= 8; ++i) {
    ASSERT_THAT(h2.ping(i), IsOk());
  }
  int goaways = 0;
  for (int i = 0; i < 100; ++i) {
    auto f = h2.readFrame();
    if (!f.ok()) {
      break;  // the connection has ended
    }
    goaways += f->type == kelvo::testing::kH2GoAway ? 1 : 0;
  }
  EXPECT_EQ(goaways, 1);
  // Past the time a GOAWAY may take, the server serves a new connection.
  std::this_thread::sleep_for(1500ms);
  auto gw = connect();
  std::string reply;
  ASSERT_TRUE(echo(*gw, "after", &reply).ok());
}

TEST_F(ServerTest, PingsBetweenAgentWritesAreNotPunished) {
  kelvo::testing::RawH2 h2(connectRaw());
  ASSERT_THAT(h2.start(), IsOk());
  ::tunnel::Data in;
  in.set_data("between pings");
  const std::string message = in.SerializeAsString();
  // Every ping is followed by a call answered by the agent, and six rounds pass without a GOAWAY.
  for (uint64_t i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_THAT(h2.ping(i), IsOk());
    auto reply = h2.unaryCall("/tunnel.Tunnel/Echo", message);
    ASSERT_THAT(reply, IsOk());
    EXPECT_EQ(*reply, message);
  }
}

}  // namespace
}  // namespace kelvo::h2

namespace kelvo::h2 {
namespace {

using ::kelvo::testing::GrpcRequestHeaders;

// Reads frames until one on `stream` (skipping others); nothing at the end.
std::optional<testing::H2Frame> frameOn(testing::RawH2& h2, uint32_t stream) {
  // Returns the first frame on the given stream, or nullopt after a read error or 100 other
  // frames. A GOAWAY on any other stream fails the test, so a connection-level refusal is reported
  // rather than waited on.
  for (int i = 0; i < 100; ++i) {
    auto f = h2.readFrame();
    if (!f.ok()) {
      return std::nullopt;
    }
    if (f->stream == stream) {
      return *f;
    }
    if (f->type == kelvo::testing::kH2GoAway) {
      ADD_FAILURE() << "goaway " << testing::ParseGoAway(f->payload).debug;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

TEST(OpenFileLimitTest, SoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  // The soft limit is lowered to 256, or to the hard limit if that is smaller, so that raising it
  // is visible. The original limits are restored at the end.
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(RaiseOpenFileLimit(), before.rlim_max);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

class ServerLimitsTest : public ServerTest {
 protected:
  // Empty, so that each test starts the server with its own options; TearDown still stops it.
  void SetUp() override {}
};

TEST_F(ServerLimitsTest, IdleConnectionIsPingedThenClosedWhenNothingAnswers) {
  // A ping after 200 ms idle and 200 ms to answer it. The loop never answers, so the read must end
  // with EOF after an unacknowledged ping.
  startServer({.keepaliveTime = 200ms, .keepaliveTimeout = 200ms});
  kelvo::testing::RawH2 h2(connectRaw());
  ASSERT_THAT(h2.start(), IsOk());
  bool pinged = false;
  Error end;
  for (int i = 0; i < 100; ++i) {
    auto f = h2.readFrame();
    if (!f.ok()) {
      end = f.error();
      break;
    }
    if (f->type == kelvo::testing::kH2Ping && (f->flags & kelvo::testing::kH2FlagAck) == 0) {
      pinged = true;  // and left unanswered
    }
  }
  EXPECT_TRUE(pinged);
  EXPECT_THAT(end, ErrorIs(errEOF()));
}

TEST_F(ServerLimitsTest, PingsAtTheAllowedIntervalAreNeverPunished) {
  // With pings every 150 ms against a 100 ms minimum, none of the five is too early, so the call
  // afterwards is still served.
  startServer({.minPingInterval = 100ms});
  kelvo::testing::RawH2 h2(connectRaw());
  ASSERT_THAT(h2.start(), IsOk());
  ::tunnel::Data in;
  in.set_data("still served");
  const std::string message = in.SerializeAsString();
  for (uint64_t i = 1; i <= 5; ++i) {
    ASSERT_THAT(h2.ping(i), IsOk());
    std::this_thread::sleep_for(150ms);  // just over the allowed interval
  }
  auto reply = h2.unaryCall("/tunnel.Tunnel/Echo", message);
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(*reply, message);
}

TEST_F(ServerLimitsTest, ClientOverTheStreamLimitIsCutOffAndOthersAreServed) {
  // The first unaryCall used stream 1. The three HEADERS frames below lack END_STREAM, so their
  // streams stay open and count against the limit of 2.
  startServer({.maxConcurrentStreams = 2});
  kelvo::testing::RawH2 h2(connectRaw());
  ASSERT_THAT(h2.start(), IsOk());
  // Let the server see our acknowledgement of its settings.
  ASSERT_THAT(h2.unaryCall("/tunnel.Tunnel/Echo", ""), IsOk());
  // Streams 3 and 5 stay open (Dial without end); 7 is one too many.
  uint32_t last = 0;
  for (int i = 0; i < 3; ++i) {
    last = h2.takeStream();
    ASSERT_THAT(h2.writeFrame(kelvo::testing::kH2Headers, kelvo::testing::kH2FlagEndHeaders, last,
                              GrpcRequestHeaders("/tunnel.Tunnel/Dial")),
                IsOk());
  }
  // A client that ignores the limit it acknowledged is cut off...
  std::optional<kelvo::testing::GoAway> goaway;
  for (int i = 0; i < 100 && !goaway; ++i) {
    auto f = h2.readFrame();
    ASSERT_THAT(f, IsOk());
    if (f->type == kelvo::testing::kH2GoAway) {
      goaway = kelvo::testing::ParseGoAway(f->payload);
    }
  }
  ASSERT_TRUE(goaway.has_value());
  EXPECT_THAT(goaway->debug, HasSubstr("max concurrent streams exceeded"));
  // ... and the server goes on serving others.
  kelvo::testing::RawH2 next(connectRaw());
  ASSERT_THAT(next.start(), IsOk());
  EXPECT_THAT(next.unaryCall("/tunnel.Tunnel/Echo", ""), IsOk());
}

TEST_F(ServerLimitsTest, OversizedHeaderListIsRefusedAndTheConnectionServesOn) {
  startServer({});
  kelvo::testing::RawH2 h2(connectRaw());
  ASSERT_THAT(h2.start(), IsOk());
  const uint32_t stream = h2.takeStream();
  // The header block, over 20000 bytes, is split at 16000, below the default 16384 frame size. A
  // HEADERS frame carries the first part with END_STREAM but not END_HEADERS, and a CONTINUATION
  // frame (type 0x9) carries the rest and ends the headers.
  std::string block = GrpcRequestHeaders("/tunnel.Tunnel/Echo", "x-big", std::string(20000, 'a'));
  constexpr uint8_t kContinuation = 0x9;
  ASSERT_THAT(h2.writeFrame(kelvo::testing::kH2Headers, kelvo::testing::kH2FlagEndStream, stream,
                            block.substr(0, 16000)),
              IsOk());
  ASSERT_THAT(
      h2.writeFrame(kContinuation, kelvo::testing::kH2FlagEndHeaders, stream, block.substr(16000)),
      IsOk());
  // The refusal is a RST_STREAM on that stream only; a GOAWAY would fail the test in frameOn.
  auto f = frameOn(h2, stream);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->type, kelvo::testing::kH2RstStream);
  // The next call on the same connection is served.
  ::tunnel::Data in;
  in.set_data("after");
  auto reply = h2.unaryCall("/tunnel.Tunnel/Echo", in.SerializeAsString());
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(*reply, in.SerializeAsString());
}

TEST_F(ServerLimitsTest, UnknownMethodIsAnsweredWithTrailersOnly) {
  startServer({});
  kelvo::testing::RawH2 h2(connectRaw());
  ASSERT_THAT(h2.start(), IsOk());
  const uint32_t stream = h2.takeStream();
  // The call path names no registered method, and the request ends with its headers.
  ASSERT_THAT(h2.writeFrame(kelvo::testing::kH2Headers,
                            kelvo::testing::kH2FlagEndHeaders | kelvo::testing::kH2FlagEndStream,
                            stream, GrpcRequestHeaders("/tunnel.Tunnel/Nope")),
              IsOk());
  auto f = frameOn(h2, stream);
  ASSERT_TRUE(f.has_value());
  // One HEADERS frame that ends the stream: no DATA, no second HEADERS.
  EXPECT_EQ(f->type, kelvo::testing::kH2Headers);
  EXPECT_NE(f->flags & kelvo::testing::kH2FlagEndStream, 0);
}

}  // namespace
}  // namespace kelvo::h2
