#include "h2/loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/testing/util.h"
#include "net/fd.h"

namespace kelvo::h2 {
namespace {

using namespace std::chrono_literals;
using ::kelvo::testing::WaitUntil;

// Two connected sockets; `a` has a byte waiting to be read.
struct ReadablePair {
  net::Fd a, b;
  ReadablePair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    a = net::Fd(fds[0]);
    b = net::Fd(fds[1]);
    EXPECT_EQ(::send(b.get(), "x", 1, 0), 1);
  }
};

// Interest reaches epoll once a round is over; what a descriptor's owner
// asks for must still hold from the moment it asks, even for a descriptor
// that epoll has already reported in the same round.
TEST(LoopTest, InterestChangesHoldAtOnceWithinARound) {
  struct Case {
    const char* name;
    std::vector<uint32_t> changes;  // what the first callback does to the other
    bool remove;                    // and whether it then removes it
    int wantOtherCalls;
  };
  for (const Case& c : {
           Case{"dropped", {0}, false, 0},
           Case{"dropped then asked for again", {0, EPOLLIN}, false, 1},
           Case{"unchanged", {EPOLLIN}, false, 1},
           Case{"removed", {}, true, 0},
           Case{"changed then removed", {0, EPOLLIN}, true, 0},
       }) {
    SCOPED_TRACE(c.name);
    auto loop = Loop::create();
    ASSERT_TRUE(loop.ok());
    ReadablePair pairs[2];
    Loop::IoId ids[2] = {};
    std::atomic<int> calls[2] = {0, 0};
    std::atomic<int> actor = -1;
    (*loop)->call([&] {
      for (int i = 0; i < 2; ++i) {
        // Both are readable in the same round, in an order that is epoll's:
        // whichever runs first acts on the other.
        ids[i] = *(*loop)->add(pairs[i].a.get(), EPOLLIN, [&, i](uint32_t) {
          ++calls[i];
          if (actor == -1) {
            actor = i;
            for (uint32_t e : c.changes) {
              (*loop)->modify(ids[1 - i], e);
            }
            if (c.remove) {
              (*loop)->remove(ids[1 - i]);
            }
          }
          (*loop)->modify(ids[i], 0);  // the byte stays unread: once is enough
        });
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return actor != -1; }));
    std::this_thread::sleep_for(100ms);
    (*loop)->call([] {});  // a round that ends after the sleep
    const int other = 1 - actor;
    EXPECT_EQ(calls[actor], 1);
    EXPECT_EQ(calls[other], c.wantOtherCalls);
    (*loop)->call([&] {
      (*loop)->remove(ids[0]);
      (*loop)->remove(ids[1]);
    });
  }
}

TEST(LoopTest, InterestAskedForAgainReportsAgain) {
  auto loop = Loop::create();
  ASSERT_TRUE(loop.ok());
  ReadablePair p;
  std::atomic<int> calls = 0;
  Loop::IoId id = 0;
  (*loop)->call([&] {
    id = *(*loop)->add(p.a.get(), EPOLLIN, [&](uint32_t events) {
      EXPECT_NE(events & EPOLLIN, 0u);
      ++calls;
      (*loop)->modify(id, 0);  // the byte stays unread
    });
  });
  ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 1);  // level-triggered, but nobody asked
  (*loop)->call([&] { (*loop)->modify(id, EPOLLIN); });
  ASSERT_TRUE(WaitUntil([&] { return calls == 2; }));
  (*loop)->call([&] { (*loop)->remove(id); });
}

TEST(LoopTest, CallRunsOnTheLoopAndWaitsAtOnceFromTheLoop) {
  auto loop = Loop::create();
  ASSERT_TRUE(loop.ok());
  std::vector<int> order;
  bool onThread = false;
  (*loop)->call([&] {
    onThread = (*loop)->inLoop();
    order.push_back(1);
    // From the loop's own thread: runs before returning, rather than wait
    // for a round that cannot come.
    (*loop)->call([&] { order.push_back(2); });
    order.push_back(3);
  });
  EXPECT_TRUE(onThread);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace kelvo::h2
