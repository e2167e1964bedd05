#include "serve/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "base/testing/matchers.h"
#include "base/testing/util.h"
#include "testing/grpc_gateway.h"

namespace kelvo::serve {
namespace {

using ::kelvo::testing::RandomBytes;
using ::kelvo::testing::WaitUntil;

using namespace std::chrono_literals;

// Reads exactly `n` bytes, or what there is until the end.
std::string readN(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// A bridge between `peer` (what the far side of the connection holds) and
// `grpcSide` (what gRPC would hold).
struct Rig {
  Rig() {
    auto [ours, theirs] = kelvo::testing::ConnPair();
    peer = std::move(theirs);
    auto pair = MakeSocketPair();
    EXPECT_TRUE(pair.ok());
    grpcSide = std::move(pair->second);
    bridge = std::make_unique<Bridge>(std::move(ours), std::move(pair->first), [this] { ++ends; });
  }
  net::ConnPtr peer;
  Fd grpcSide;
  std::atomic<int> ends{0};
  std::unique_ptr<Bridge> bridge;
};

TEST(Bridge, MovesMegabytesBothWaysAtOnce) {
  Rig rig;
  const std::string up = RandomBytes(8 << 20, 1);
  const std::string down = RandomBytes(8 << 20, 2);
  std::jthread upWriter([&] { (void)rig.peer->write(up.data(), up.size()); });
  std::jthread downWriter([&] { (void)WriteAll(rig.grpcSide.get(), down.data(), down.size()); });
  auto gotDown = std::async(std::launch::async, [&] {
    std::string out;
    auto buf = std::make_unique<char[]>(65536);
    while (out.size() < down.size()) {
      net::IoResult r = rig.peer->read(buf.get(), 65536);
      out.append(buf.get(), r.n);
      if (!r.err.ok()) {
        break;
      }
    }
    return out;
  });
  EXPECT_TRUE(readN(rig.grpcSide.get(), up.size()) == up);
  EXPECT_TRUE(gotDown.get() == down);
  EXPECT_FALSE(rig.bridge->done());
}

// Whichever side ends, both directions end, the far side sees the end, and
// `onEnd` runs exactly once.
TEST(Bridge, EitherSideEndingEndsBoth) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> end;
  };
  const Case cases[] = {
      {"peer closes", [](Rig& r) { (void)r.peer->close(); }},
      {"gRPC closes its end", [](Rig& r) { r.grpcSide.close(); }},
      {"close from another thread", [](Rig& r) { r.bridge->close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.end(rig);
    // `done` turns true as the end begins; the callback runs at its close.
    ASSERT_TRUE(WaitUntil([&] { return rig.bridge->done() && rig.ends.load() > 0; }));
    EXPECT_EQ(rig.ends.load(), 1);
    if (rig.grpcSide) {
      char b;
      EXPECT_EQ(::recv(rig.grpcSide.get(), &b, 1, 0), 0);
    }
    if (rig.peer->fd() < 0) {
      continue;
    }
    char b;
    net::IoResult r = rig.peer->read(&b, 1);
    EXPECT_EQ(r.n, 0u);
    EXPECT_FALSE(r.err.ok());
  }
}

// gRPC's last words (a GOAWAY, say) reach the peer before the connection is
// closed, even while the peer is still sending what gRPC no longer reads.
TEST(Bridge, BytesWrittenBeforeGrpcClosesAreDelivered) {
  Rig rig;
  const std::string last = RandomBytes(3 << 20, 3);
  const std::string unread = RandomBytes(8 << 20, 5);
  std::jthread flood([&] { (void)rig.peer->write(unread.data(), unread.size()); });
  std::jthread writer([&] {
    (void)WriteAll(rig.grpcSide.get(), last.data(), last.size());
    rig.grpcSide.close();
  });
  std::string got;
  auto buf = std::make_unique<char[]>(65536);
  for (;;) {
    net::IoResult r = rig.peer->read(buf.get(), 65536);
    got.append(buf.get(), r.n);
    if (!r.err.ok()) {
      // An end or, with the flood still unread, a reset: after the bytes.
      break;
    }
  }
  EXPECT_TRUE(got == last);
}

// A peer that stops reading cannot hold the bridge: closing it still ends
// both directions.
TEST(Bridge, CloseEndsARelayStuckOnAFullConnection) {
  Rig rig;
  const std::string flood = RandomBytes(32 << 20, 4);
  std::jthread writer([&] { (void)WriteAll(rig.grpcSide.get(), flood.data(), flood.size()); });
  // The peer never reads; once the buffers are full the relay waits.
  std::this_thread::sleep_for(50ms);
  rig.bridge->close();
  ASSERT_TRUE(WaitUntil([&] { return rig.bridge->done(); }));
  EXPECT_EQ(rig.ends.load(), 1);
}

}  // namespace
}  // namespace kelvo::serve
