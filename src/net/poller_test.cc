/*
 * Tests tryRead and tryWrite and the Poller against a real loopback TCP pair. connectedPair
 * listens on a free port, dials it and accepts, and keeps the listener alive in the Pair. The
 * first test checks the wait field as the socket goes from empty to full, to drained, to closed.
 * The Poller tests check one report per arm, that a removed descriptor cannot be armed, and that a
 * Watch stays usable after its poller is destroyed with it armed.
 */
#include "net/poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <future>
#include <string>

#include "base/testing/matchers.h"
#include "net/tcp.h"

namespace kelvo::net {
namespace {

using ::kelvo::testing::ErrorIs;
using ::kelvo::testing::IsOk;
using namespace std::chrono_literals;

// An upper bound on each wait for a callback, so a missed report fails the test instead of hanging
// it.
constexpr auto kLimit = 10s;

struct Pair {
  std::unique_ptr<TCPListener> listener;
  ConnPtr client;
  ConnPtr server;
};

Pair connectedPair() {
  Pair p;
  // Port 0 lets the kernel pick a free port, which is read back through port().
  auto l = TCPListener::Listen("127.0.0.1:0");
  EXPECT_THAT(l, IsOk());
  p.listener = std::move(*l);
  auto c = DialTCP(Context::background(), "127.0.0.1:" + std::to_string(p.listener->port()));
  EXPECT_THAT(c, IsOk());
  p.client = std::move(*c);
  auto s = p.listener->accept();
  EXPECT_THAT(s, IsOk());
  p.server = std::move(*s);
  return p;
}

TEST(TryReadWrite, ReportWhatToWaitForAndThenMoveTheBytes) {
  Pair p = connectedPair();
  char buf[16];
  // Nothing has been sent yet: no bytes, no error, and POLLIN as what to wait for.
  TryResult r = p.server->tryRead(buf, sizeof buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_THAT(r.err, IsOk());
  EXPECT_EQ(r.wait, POLLIN);

  // Far more than the socket buffers hold while nobody reads.
  const std::string big(64 << 20, 'x');
  // 64 MiB overflows both socket buffers while nobody reads, so the write stops part-way and asks
  // for POLLOUT.
  TryResult w = p.client->tryWrite(big.data(), big.size());
  EXPECT_THAT(w.err, IsOk());
  EXPECT_GT(w.n, 0u);
  EXPECT_LT(w.n, big.size());
  EXPECT_EQ(w.wait, POLLOUT);

  r = p.server->tryRead(buf, sizeof buf);
  EXPECT_EQ(r.n, sizeof buf);
  EXPECT_EQ(r.wait, 0);

  ASSERT_THAT(p.client->close(), IsOk());
  // Drain what was written, then the end of the stream.
  std::string sink(1 << 20, '\0');
  // Bounded in count, with each poll capped at one second; a read of 0 bytes with no wait marks
  // the end of the stream.
  for (int i = 0; i < 10000; ++i) {
    r = p.server->tryRead(sink.data(), sink.size());
    if (r.n == 0 && r.wait == 0) {
      break;
    }
    if (r.wait != 0) {
      pollfd pfd{p.server->fd(), POLLIN, 0};
      ::poll(&pfd, 1, 1000);
    }
  }
  EXPECT_THAT(r.err, ErrorIs(errEOF()));
  // After its own close, the client's non-waiting calls fail as operations on a closed connection.
  EXPECT_THAT(p.client->tryWrite("a", 1).err, ErrorIs(errConnClosed()));
  EXPECT_THAT(p.client->tryRead(buf, 1).err, ErrorIs(errConnClosed()));
}

TEST(Poller, ReportsReadinessOncePerArm) {
  auto poller = Poller::create();
  ASSERT_THAT(poller, IsOk());
  Pair p = connectedPair();
  std::mutex mu;
  std::vector<uint32_t> seen;
  std::promise<void> first, second;
  // The first report sets first and the next one sets second.
  auto watch = (*poller)->add(p.server->fd(), [&](uint32_t events) {
    std::lock_guard lock(mu);
    seen.push_back(events);
    (seen.size() == 1 ? first : second).set_value();
  });
  ASSERT_THAT(watch, IsOk());
  ASSERT_THAT((*poller)->arm(**watch, EPOLLIN), IsOk());
  // One byte makes the server socket readable, which meets the EPOLLIN arm.
  ASSERT_EQ(p.client->write("a", 1).n, 1u);
  ASSERT_EQ(first.get_future().wait_for(kLimit), std::future_status::ready);
  // Still readable (nothing was read), so the next arm reports at once.
  ASSERT_THAT((*poller)->arm(**watch, EPOLLIN | EPOLLOUT), IsOk());
  ASSERT_EQ(second.get_future().wait_for(kLimit), std::future_status::ready);
  (*poller)->remove(**watch);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  // Only the asked-for bits are compared, because EPOLLERR or EPOLLHUP may come with any report.
  EXPECT_EQ(seen[0] & (EPOLLIN | EPOLLOUT), static_cast<uint32_t>(EPOLLIN));
  EXPECT_EQ(seen[1] & (EPOLLIN | EPOLLOUT), static_cast<uint32_t>(EPOLLIN | EPOLLOUT));
}

TEST(Poller, RemovedDescriptorCannotBeArmed) {
  auto poller = Poller::create();
  ASSERT_THAT(poller, IsOk());
  Pair p = connectedPair();
  auto watch = (*poller)->add(p.server->fd(), [](uint32_t) {});
  ASSERT_THAT(watch, IsOk());
  (*poller)->remove(**watch);
  // remove issued EPOLL_CTL_DEL, so the EPOLL_CTL_MOD inside arm fails.
  EXPECT_FALSE((*poller)->arm(**watch, EPOLLIN).ok());
  // A second remove is harmless.
  (*poller)->remove(**watch);
}

TEST(Poller, DestroyedWithArmedWatchesAndPendingEvents) {
  auto poller = Poller::create();
  ASSERT_THAT(poller, IsOk());
  Pair p = connectedPair();
  auto watch = (*poller)->add(p.client->fd(), [](uint32_t) {});
  ASSERT_THAT(watch, IsOk());
  ASSERT_THAT((*poller)->arm(**watch, EPOLLIN), IsOk());
  // The Watch is held by the shared_ptr the test keeps, so it outlives the poller's watches_ map.
  poller->reset();  // joins its thread; the watch outlives it harmlessly
  EXPECT_EQ((*watch)->fd(), p.client->fd());
}

}  // namespace
}  // namespace kelvo::net
