#include "h2/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <future>
#include <list>
#include <tuple>

#include "base/testing/log_capture.h"
#include "base/testing/matchers.h"
#include "base/testing/util.h"
#include "h2/server.h"
#include "h2/transport.h"
#include "net/fd.h"
#include "testing/grpc_gateway.h"
#include "testing/local_service.h"
#include "tunnel.pb.h"
#include "tunnel/data.h"
#include "tunnel/server.h"

namespace kelvo::h2 {
namespace {

using ::kelvo::testing::IsOk;
using ::kelvo::testing::RandomBytes;
using ::kelvo::testing::WaitUntil;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using ::kelvo::testing::EchoHandler;
using ::kelvo::testing::LocalService;

std::string frameData(const std::string& payload) {
  std::string buf(tunnel::kDataHeaderRoom, '\0');
  buf += payload;
  size_t h = tunnel::WriteDataHeader(buf.data() + tunnel::kDataHeaderRoom, payload.size());
  return buf.substr(tunnel::kDataHeaderRoom - h);
}

// A Dial as a test drives it: sends queued payloads one message at a time,
// gathers what comes back, consumes it unless told to hold it.
class DialRecorder final : public ClientStreamHandler {
 public:
  explicit DialRecorder(std::promise<Status>& ended) : ended_(ended) {}
  ClientCall* call = nullptr;
  std::string received;      // payloads, in order
  size_t receivedBytes = 0;  // message bytes, prefixes excluded
  size_t messages = 0;
  size_t unconsumed = 0;
  bool hold = false;
  std::deque<std::string> out;
  bool closeWhenSent = false;
  // Gets what was received when the call ends: the recorder goes with it.
  std::string* keep = nullptr;

  // Messages go out in place (sendInPlace) from buffers with room in front,
  // which the engine may overwrite.
  bool inPlace = false;

  void push(std::string payload) {
    std::string message = frameData(payload);
    if (inPlace) {
      message.insert(0, std::string(kFrameHeaderRoom, '#'));
    }
    out.push_back(std::move(message));
    next();
  }
  void finishSending() {
    closeWhenSent = true;
    next();
  }
  void release() {
    hold = false;
    call->consume(unconsumed);
    unconsumed = 0;
  }

  // Keeps only pointers to the received bytes until the batch ends, as a
  // relay that writes a whole batch at once does.
  bool copyAtBatchEnd = false;

  void onMessageBegin(size_t length) override {
    if (!copyAtBatchEnd) {
      current_.clear();
    }
    lengths_.push_back(length);
  }
  void onMessageData(const char* data, size_t len) override {
    if (copyAtBatchEnd) {
      kept_.emplace_back(data, len);
    } else {
      current_.append(data, len);
    }
    receivedBytes += len;
    if (hold) {
      unconsumed += len;
    } else {
      call->consume(len);
    }
  }
  void onMessageEnd() override {
    if (copyAtBatchEnd) {
      return;
    }
    lengths_.pop_front();
    ::tunnel::Data d;
    EXPECT_TRUE(d.ParseFromString(current_));
    received += d.data();
    ++messages;
  }
  void onDataBatchEnd() override {
    for (auto [p, n] : kept_) {
      current_.append(p, n);
    }
    kept_.clear();
    while (copyAtBatchEnd && !lengths_.empty() && current_.size() >= lengths_.front()) {
      ::tunnel::Data d;
      EXPECT_TRUE(d.ParseFromArray(current_.data(), static_cast<int>(lengths_.front())));
      received += d.data();
      ++messages;
      current_.erase(0, lengths_.front());
      lengths_.pop_front();
    }
  }
  void onSendDone() override {
    sending_ = false;
    out.pop_front();
    next();
  }
  void onEnd(const Status& status) override {
    if (keep != nullptr) {
      *keep = received;
    }
    ended_.set_value(status);
  }

 private:
  void next() {
    if (sending_) {
      return;
    }
    if (out.empty()) {
      if (closeWhenSent) {
        call->closeSend();
      }
      return;
    }
    sending_ = true;
    if (inPlace) {
      call->sendInPlace(out.front().data() + kFrameHeaderRoom,
                        out.front().size() - kFrameHeaderRoom);
    } else {
      call->send(out.front().data(), out.front().size());
    }
  }

  std::promise<Status>& ended_;
  std::vector<std::pair<const char*, size_t>> kept_;
  std::deque<size_t> lengths_;
  std::string current_;
  bool sending_ = false;
};

// A unary method answering a message of the size its request names, for
// the receive limit.
Service sizedService() {
  Service s;
  s.name = "test.Sized";
  s.methods.push_back({"Get",
                       [](std::string_view request, std::string& response) {
                         response.assign(std::stoul(std::string(request)), 'r');
                         return Status{};
                       },
                       {}});
  // Fails with its request as the status message.
  s.methods.push_back({"Fail",
                       [](std::string_view request, std::string&) {
                         return Status{Code::INVALID_ARGUMENT, std::string(request)};
                       },
                       {}});
  return s;
}

// The real tunnel served by our server over a socket pair, and our client on
// the other end, on a loop of its own.
class ClientTest : public ::testing::Test {
 protected:
  template <class F>
  auto onLoop(F&& f) {
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto result = task.get_future();
    loop_->post([&] { task(); });
    return result.get();
  }

  void start(const std::string& host, ClientOptions options = {}) {
    server_ = Server::create();
    tunnel_ = tunnel::NewTunnel(host, nullptr, logs_.logger());
    tunnel::RegisterTunnelServer(*server_, *tunnel_);
    server_->registerService(sizedService());
    serving_ = std::jthread([this] { (void)server_->serve(listener_); });
    auto [agentSide, gatewaySide] = kelvo::testing::ConnPair();
    listener_.push(std::move(agentSide));
    auto loop = Loop::create();
    ASSERT_THAT(loop, IsOk());
    loop_ = std::move(*loop);
    onLoop([&, conn = gatewaySide.release()]() mutable {
      auto c = Client::start(*loop_, net::ConnPtr(conn), options,
                             [this](const Error& why) { closedWith_.set_value(why.text()); });
      ASSERT_THAT(c, IsOk());
      client_ = std::move(*c);
    });
  }
  void TearDown() override {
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

  std::pair<Status, std::string> echo(const std::string& bytes) {
    ::tunnel::Data in;
    in.set_data(bytes);
    std::promise<std::pair<Status, std::string>> done;
    onLoop([&] {
      client_->unary("/tunnel.Tunnel/Echo", in.SerializeAsString(),
                     [&](Status st, std::string resp) {
                       done.set_value({st, resp});
                     });
    });
    return done.get_future().get();
  }

  // Starts a Dial run by a recorder; `ended` gets its status.
  DialRecorder* dial(std::promise<Status>& ended, std::chrono::nanoseconds timeout = {}) {
    return onLoop([&] {
      auto h = std::make_unique<DialRecorder>(ended);
      DialRecorder* r = h.get();
      r->call = &client_->stream("/tunnel.Tunnel/Dial", std::move(h), timeout);
      return r;
    });
  }

  static Status waitEnd(std::promise<Status>& ended) {
    auto f = ended.get_future();
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not end";
      return Status{Code::UNKNOWN, "did not end"};
    }
    return f.get();
  }

  kelvo::testing::LogCapture logs_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<tunnel::Tunnel> tunnel_;
  kelvo::testing::ConnQueueListener listener_;
  std::jthread serving_;
  std::unique_ptr<Loop> loop_;
  std::unique_ptr<Client> client_;
  std::promise<std::string> closedWith_;
};

TEST_F(ClientTest, EchoReturnsItsBytes) {
  start("127.0.0.1:1");
  for (const std::string& bytes : {std::string(), std::string("hello"), std::string("\0\xff%\n", 4),
                                   RandomBytes(3 << 20, 1)}) {
    SCOPED_TRACE(bytes.size());
    auto [st, resp] = echo(bytes);
    ASSERT_TRUE(st.ok()) << st.message;
    ::tunnel::Data out;
    ASSERT_TRUE(out.ParseFromString(resp));
    EXPECT_EQ(out.data(), bytes);
  }
}

TEST_F(ClientTest, UnaryStatusComesFromTheServer) {
  start("127.0.0.1:1");
  struct Case {
    std::string path;
    std::string request;
    Code want;
    std::string message;
  };
  const Case cases[] = {
      {"/tunnel.Tunnel/Nope", "", Code::UNIMPLEMENTED,
       "unknown method Nope for service tunnel.Tunnel"},
      {"/no.Such/Echo", "", Code::UNIMPLEMENTED, "unknown service no.Such"},
      // Not a Data message: the server's own words, percent-decoded.
      {"/tunnel.Tunnel/Echo", "\xff\xff", Code::INTERNAL, "grpc: error unmarshalling request"},
      // The largest response we take, and one byte more, refused from its prefix.
      {"/test.Sized/Get", std::to_string(kMaxReceiveMessage), Code::OK, ""},
      {"/test.Sized/Get", std::to_string(kMaxReceiveMessage + 1), Code::RESOURCE_EXHAUSTED,
       "grpc: received message larger than max (4194305 vs. 4194304)"},
      // Percent-encoded on the wire, decoded here.
      {"/test.Sized/Fail", "line one\nhalf: 50% \xc3\xbc", Code::INVALID_ARGUMENT,
       "line one\nhalf: 50% \xc3\xbc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.request);
    std::promise<std::pair<Status, std::string>> done;
    onLoop([&] {
      client_->unary(c.path, c.request, [&](Status st, std::string resp) {
        done.set_value({st, resp});
      });
    });
    auto [st, resp] = done.get_future().get();
    EXPECT_EQ(st.code, c.want) << st.message;
    EXPECT_THAT(st.message, HasSubstr(c.message));
    if (c.want == Code::OK) {
      EXPECT_EQ(resp.size(), kMaxReceiveMessage);
    }
  }
  // The connection is still good for more calls.
  EXPECT_TRUE(echo("after").first.ok());
}

// Also with a handler that keeps only pointers until the batch ends, as the
// gateway's relay does to write a whole batch at once.
// Received bytes copied at once or at the end of each batch; messages sent
// from their own buffer or in place, their frame headers written over what
// the frame before carried (more than the socket holds, so that frames are
// also written in part and finished later).
class ClientCarryTest : public ClientTest,
                        public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(ClientCarryTest, DialCarriesMegabytesBothWaysInOrder) {
  const auto [copyAtBatchEnd, inPlace] = GetParam();
  LocalService service(EchoHandler);
  start(service.address());
  std::promise<Status> ended;
  DialRecorder* r = dial(ended);
  onLoop([&, copyAtBatchEnd = copyAtBatchEnd, inPlace = inPlace] {
    r->copyAtBatchEnd = copyAtBatchEnd;
    r->inPlace = inPlace;
  });
  const std::string sent = RandomBytes(6 << 20, 7);
  onLoop([&] {
    for (size_t off = 0; off < sent.size(); off += 300000) {
      r->push(sent.substr(off, 300000));
    }
  });
  ASSERT_TRUE(
      WaitUntil([&] { return onLoop([&] { return r->received.size(); }) >= sent.size(); }, 30s));
  EXPECT_TRUE(onLoop([&] { return r->received == sent; }));
  onLoop([&] { r->finishSending(); });
  // The service ends its side once ours has ended: OK.
  Status st = waitEnd(ended);
  EXPECT_TRUE(st.ok()) << st.message;
}

INSTANTIATE_TEST_SUITE_P(Copies, ClientCarryTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "AtBatchEnd" : "AtOnce") +
                                  (std::get<1>(info.param) ? "SentInPlace" : "SentFromCopy");
                         });

// A relay reads its first bytes as soon as its stream exists, before the
// stream's HEADERS are out: the window it sees then must be the one the
// stream will open with, or it would wait for an update that never comes.
TEST_F(ClientTest, AStreamMaySendBeforeItIsOnTheWire) {
  LocalService service(EchoHandler);
  start(service.address());
  std::promise<Status> ended;
  std::string got;
  size_t window = onLoop([&] {
    auto h = std::make_unique<DialRecorder>(ended);
    DialRecorder* r = h.get();
    r->keep = &got;
    r->call = &client_->stream("/tunnel.Tunnel/Dial", std::move(h));
    size_t w = r->call->sendWindow();
    r->push("first");
    r->finishSending();
    return w;
  });
  EXPECT_GT(window, 0u);
  Status st = waitEnd(ended);
  EXPECT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(got, "first");
}

TEST_F(ClientTest, ServiceDownEndsWithUnknownFromTheTrailers) {
  // A port that was listening a moment ago and is closed now.
  std::string address;
  {
    LocalService gone([](int) {});
    address = gone.address();
  }
  start(address);
  std::promise<Status> ended;
  dial(ended);
  Status st = waitEnd(ended);
  EXPECT_EQ(st.code, Code::UNKNOWN);
  EXPECT_THAT(st.message, HasSubstr("dialing " + address + ": dial tcp " + address));
  EXPECT_THAT(st.message, HasSubstr("connection refused"));
}

TEST_F(ClientTest, HalfCloseLetsTheAnswerComeBack) {
  // Answers only once its input has ended.
  LocalService service([](int fd) {
    size_t n = 0;
    char buf[65536];
    for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      n += static_cast<size_t>(r);
    }
    std::string answer = "got " + std::to_string(n);
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  start(service.address());
  std::promise<Status> ended;
  DialRecorder* r = dial(ended);
  std::string received;
  onLoop([&] {
    r->keep = &received;
    r->push(std::string(100000, 'a'));
    r->finishSending();
  });
  Status st = waitEnd(ended);
  EXPECT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(received, "got 100000");
}

TEST_F(ClientTest, CancelClosesTheLocalConnection) {
  std::promise<void> localClosed;
  LocalService service([&](int fd) {
    ::send(fd, "hi", 2, MSG_NOSIGNAL);
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    localClosed.set_value();
  });
  start(service.address());
  std::promise<Status> ended;
  DialRecorder* r = dial(ended);
  ASSERT_TRUE(WaitUntil([&] { return onLoop([&] { return r->received; }) == "hi"; }));
  onLoop([&] { r->call->cancel(); });
  Status st = waitEnd(ended);
  EXPECT_EQ(st.code, Code::CANCELLED);
  EXPECT_EQ(localClosed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(WaitUntil([&] { return onLoop([&] { return client_->streamsForTest(); }) == 0; }));
  EXPECT_TRUE(echo("after").first.ok());
}

TEST_F(ClientTest, DeadlineEndsTheCallAndClosesTheLocalConnection) {
  std::promise<void> localClosed;
  LocalService service([&](int fd) {
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    localClosed.set_value();
  });
  start(service.address());
  std::promise<Status> ended;
  dial(ended, 300ms);
  Status st = waitEnd(ended);
  EXPECT_EQ(st.code, Code::DEADLINE_EXCEEDED) << st.message;
  EXPECT_EQ(localClosed.get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(ClientTest, HandlerThatHoldsItsBytesStopsTheServerAtTheWindow) {
  std::atomic<size_t> written{0};
  LocalService service([&](int fd) {
    std::string chunk(65536, 'f');
    for (;;) {
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      written += static_cast<size_t>(n);
    }
  });
  ClientOptions options;
  options.streamWindow = 256 * 1024;
  start(service.address(), options);
  std::promise<Status> ended;
  DialRecorder* r = dial(ended);
  onLoop([&] { r->hold = true; });
  ASSERT_TRUE(WaitUntil([&] { return onLoop([&] { return r->receivedBytes; }) > 0; }));
  // Until the flood has filled every buffer on its way.
  size_t last = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    size_t now = written.load();
    if (now == last) {
      break;
    }
    last = now;
  }
  size_t held = onLoop([&] { return r->receivedBytes; });
  // What reached us is bounded by the window, prefixes counted by nghttp2.
  EXPECT_LE(held, options.streamWindow);
  EXPECT_GT(written.load(), held);
  // Giving the bytes back lets the flood through.
  onLoop([&] { r->release(); });
  EXPECT_TRUE(WaitUntil(
      [&] { return onLoop([&] { return r->receivedBytes; }) > 4 * options.streamWindow; }));
  onLoop([&] { r->call->cancel(); });
  waitEnd(ended);
}

TEST_F(ClientTest, ConnectionEndEndsEveryCallAndIsReported) {
  LocalService service(EchoHandler);
  start(service.address());
  std::promise<Status> ended;
  DialRecorder* r = dial(ended);
  onLoop([&] { r->push("ping"); });
  ASSERT_TRUE(WaitUntil([&] { return onLoop([&] { return r->received; }) == "ping"; }));
  server_->stop();
  Status st = waitEnd(ended);
  EXPECT_EQ(st.code, Code::UNAVAILABLE);
  auto closed = closedWith_.get_future();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(closed.get(), HasSubstr("connection closed"));
  EXPECT_TRUE(onLoop([&] { return client_->closed(); }));
  // A call on an ended connection ends at once, with the reason.
  std::promise<Status> late;
  dial(late);
  Status lateSt = waitEnd(late);
  EXPECT_EQ(lateSt.code, Code::UNAVAILABLE);
  EXPECT_THAT(lateSt.message, HasSubstr("connection closed"));
}

}  // namespace
}  // namespace kelvo::h2
