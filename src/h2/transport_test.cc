/*
 * Drives a Transport through its side's callbacks, once as server and once as client, over a
 * connection whose input is all held inside it. HeldInputConn hands out a fixed string through
 * tryRead and keeps every write. Its eventfd never becomes readable, so input taken past the first
 * bounded round of reads shows that the transport went on reading without the socket's help.
 * CountingSide counts PING frames and records each call to ended. Each construction, call and
 * destruction of a side goes through onLoop, which runs the work on the loop's thread and waits
 * for its result.
 */
#include "h2/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <future>
#include <optional>
#include <string>

#include "base/testing/matchers.h"
#include "base/testing/util.h"
#include "net/fd.h"
#include "testing/grpc_gateway.h"

namespace kelvo::h2 {
namespace {

using ::kelvo::testing::H2FrameBytes;
using ::kelvo::testing::IsOk;
using ::kelvo::testing::kH2ClientPreface;
using ::kelvo::testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A connection whose bytes are all inside it, as TLS holds decrypted
// records: its socket (an eventfd nobody writes) never reports input.
// Writes are taken whole.
class HeldInputConn final : public net::Conn {
 public:
  // The eventfd starts at zero and nothing writes to it, so a poll on fd() never sees POLLIN.
  explicit HeldInputConn(std::string input)
      : input_(std::move(input)), fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  std::string written;
  bool closed = false;

  // Only the non-waiting forms move bytes here; the blocking ones just return an error.
  net::IoResult read(char*, size_t) override { return {0, Error::make("unused")}; }
  net::IoResult write(const char*, size_t) override { return {0, Error::make("unused")}; }
  Error close() override {
    closed = true;
    return {};
  }
  std::string localAddr() const override { return "held"; }
  std::string remoteAddr() const override { return "held"; }
  Error setDeadline(net::Deadline) override { return {}; }
  Error setReadDeadline(net::Deadline) override { return {}; }
  Error setWriteDeadline(net::Deadline) override { return {}; }
  int fd() const override { return fd_.get(); }

  // Once input_ is used up it answers as a drained socket does, with 0 bytes and wait POLLIN,
  // which only a report on an fd that never fires could satisfy.
  net::TryResult tryRead(char* buf, size_t len) override {
    if (off_ == input_.size()) {
      return {0, {}, POLLIN};
    }
    size_t n = std::min(len, input_.size() - off_);
    std::copy_n(input_.data() + off_, n, buf);
    off_ += n;
    return {n, {}, 0};
  }
  // Every write is taken whole with no wait, so the transport's output never has to wait on this
  // connection.
  net::TryResult tryWrite(const char* buf, size_t len) override {
    written.append(buf, len);
    return {len, {}, 0};
  }

 private:
  std::string input_;
  size_t off_ = 0;
  net::Fd fd_;
};

// The smallest side: counts the pings it receives, keeps why it ended.
class CountingSide final : public Transport {
 public:
  // 1 << 20 is maxHeldBytes, 1048576 bytes; pausing while backed up is on only for the server
  // role, so both settings of that flag get run.
  CountingSide(Loop& loop, net::ConnPtr conn, Role role)
      : Transport(loop, std::move(conn), 1 << 20, role == Role::kServer), role_(role) {}

  Error start() {
    // The configure lambda captures nothing, so it converts to the plain function pointer that
    // Configure requires.
    Error err = createSession(role_, [](nghttp2_session_callbacks* cbs, nghttp2_option*) {
      nghttp2_session_callbacks_set_on_frame_recv_callback(
          cbs, [](nghttp2_session*, const nghttp2_frame* f, void* user) {
            // nghttp2's user data is the Transport, so the pointer is cast to Transport* first and
            // only then down to CountingSide; acknowledged PINGs reach this callback and are
            // counted too.
            if (f->hd.type == NGHTTP2_PING) {
              ++static_cast<CountingSide*>(static_cast<Transport*>(user))->pings;
            }
            return 0;
          });
    });
    if (!err.ok()) {
      return err;
    }
    // Settings go in after createSession and before startIo, the order the transport expects; with
    // no entries this queues a SETTINGS frame that changes nothing.
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, nullptr, 0);
    return startIo();
  }

  HeldInputConn& conn() { return static_cast<HeldInputConn&>(*conn_); }

  size_t pings = 0;
  int ends = 0;
  std::optional<Error> why;

 private:
  // Sets closed_ as a side's close must, because Transport calls ended only while closed_ is
  // false; ends therefore counts how many times the connection was really ended.
  void ended(Error e) override {
    ++ends;
    why = std::move(e);
    closed_ = true;
    closeConnection();
  }
  // There are no streams, so no DATA frame ever has a payload to take.
  bool takePayload(int32_t, size_t, const char*&, bool&) override { return false; }

  const Role role_;
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loop = Loop::create();
    ASSERT_THAT(loop, IsOk());
    loop_ = std::move(*loop);
  }
  template <class F>
  auto onLoop(F&& f) {
    // The task's signature comes from f's return type, so onLoop returns whatever f returns, void
    // included.
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto result = task.get_future();
    // Capturing by reference holds because result.get() blocks this thread until the task has run
    // on the loop.
    loop_->post([&] { task(); });
    return result.get();
  }

  // A side must be destroyed on the loop's thread too, so one left behind by a failed test is
  // released there.
  void TearDown() override {
    if (loop_) {
      onLoop([&] { side_.reset(); });
    }
  }

  // Starts a side of `role` whose connection holds `input`.
  void start(Transport::Role role, std::string input) {
    onLoop([&] {
      side_ = std::make_unique<CountingSide>(
          *loop_, std::make_unique<HeldInputConn>(std::move(input)), role);
      EXPECT_THAT(side_->start(), IsOk());
    });
  }

  // What a peer of `role`'s side sends first.
  static std::string opening(Transport::Role role) {
    // An empty SETTINGS frame on stream 0; a server's peer sends the client preface before it, a
    // client's peer does not.
    std::string settings = H2FrameBytes(NGHTTP2_SETTINGS, 0, 0, "");
    return role == Transport::Role::kServer ? std::string(kH2ClientPreface) + settings : settings;
  }

  std::unique_ptr<Loop> loop_;
  std::unique_ptr<CountingSide> side_;
};

constexpr Transport::Role kRoles[] = {Transport::Role::kServer, Transport::Role::kClient};

TEST_F(TransportTest, InputHeldBeyondOneRoundOfReadsIsReadWithoutTheSocketAnnouncingIt) {
  for (Transport::Role role : kRoles) {
    SCOPED_TRACE(role == Transport::Role::kServer ? "server" : "client");
    // Acknowledgements of pings nobody sent: nghttp2 takes them and answers
    // nothing. Far more than the reads of one round take.
    const std::string ack = H2FrameBytes(NGHTTP2_PING, NGHTTP2_FLAG_ACK, 0, std::string(8, 'p'));
    // A PING ack is a 9-byte header plus 8 bytes of payload, 17 bytes, so this fills about 8 MiB:
    // (8 << 20) / 17 = 493447 pings.
    constexpr size_t kPings = (8 << 20) / 17;
    std::string input = opening(role);
    input.reserve(input.size() + kPings * ack.size());
    for (size_t i = 0; i < kPings; ++i) {
      input += ack;
    }
    start(role, std::move(input));
    // The count can reach kPings only if the transport keeps reading held input on its own,
    // because the socket never reports any.
    EXPECT_TRUE(WaitUntil([&] { return onLoop([&] { return side_->pings; }) == kPings; }));
    EXPECT_EQ(onLoop([&] { return side_->ends; }), 0);
    // Released on the loop before the next role builds a fresh side.
    onLoop([&] { side_.reset(); });
  }
}

TEST_F(TransportTest, PingFloodEndsTheConnectionOnceWithNghttp2sReason) {
  for (Transport::Role role : kRoles) {
    SCOPED_TRACE(role == Transport::Role::kServer ? "server" : "client");
    // More pings in one read than nghttp2 queues acknowledgements for.
    std::string input = opening(role);
    for (int i = 0; i < 2000; ++i) {
      input += H2FrameBytes(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
    }
    start(role, std::move(input));
    // ASSERT rather than EXPECT, because the checks below read why only once an end has happened.
    ASSERT_TRUE(WaitUntil([&] { return onLoop([&] { return side_->ends; }) > 0; }));
    onLoop([&] {
      // Exactly one end despite the many pings, with nghttp2's reason under the prefix, and the
      // connection closed through closeConnection.
      EXPECT_EQ(side_->ends, 1);
      ASSERT_TRUE(side_->why.has_value());
      EXPECT_THAT(side_->why->text(), StartsWith("http2: "));
      EXPECT_THAT(side_->why->text(), HasSubstr("lood"));
      EXPECT_TRUE(side_->conn().closed);
      side_.reset();
    });
  }
}

}  // namespace
}  // namespace kelvo::h2
