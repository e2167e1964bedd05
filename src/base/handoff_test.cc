/*
 * Tests Handoff with real threads: a single putter's values arrive in order and every put returns
 * kTaken; several putters each deliver every value exactly once; each failed put keeps its value
 * and leaves the slot empty; a take ends on close or stop; and a stop from another thread wakes a
 * waiting put. live() gives a token that can never be stopped, and stopped() gives one whose stop
 * was already requested. Together they drive each wait down a fixed path.
 */
#include "base/handoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using Status = Handoff<std::string>::Status;
using Clock = std::chrono::steady_clock;

// A token that is never stopped.
std::stop_token live() { return std::stop_token(); }

// The static source is made once, with its stop already requested, so every call returns a token
// that is stopped from the start.
std::stop_token stopped() {
  static std::stop_source source = [] {
    std::stop_source s;
    s.request_stop();
    return s;
  }();
  return source.get_token();
}

TEST(HandoffTest, OnePutterIsTakenInOrderAndEachPutReturnsOnceTaken) {
  constexpr int kValues = 50;
  Handoff<std::unique_ptr<int>> h;
  std::vector<Handoff<std::unique_ptr<int>>::Status> results(kValues);
  // The thread's own token: a failed assertion below must not leave it
  // waiting for a take for ever.
  std::jthread putter([&](std::stop_token stop) {
    for (int i = 0; i < kValues; ++i) {
      auto v = std::make_unique<int>(i);
      // Each slot of results is written only by the putter; it is read only after the join below.
      results[i] = h.put(v, stop);
    }
  });
  for (int i = 0; i < kValues; ++i) {
    std::unique_ptr<int> got;
    // If this ASSERT returns early, the jthread's destructor requests stop, so the waiting put
    // ends with kStopped instead of hanging.
    ASSERT_EQ(h.take(got, live()), Handoff<std::unique_ptr<int>>::Status::kTaken);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, i);
  }
  putter.join();
  for (int i = 0; i < kValues; ++i) {
    EXPECT_EQ(results[i], Handoff<std::unique_ptr<int>>::Status::kTaken) << i;
  }
}

TEST(HandoffTest, SeveralPuttersEachDeliverOnce) {
  constexpr int kPutters = 4;
  constexpr int kEach = 25;
  Handoff<int> h;
  std::vector<std::jthread> putters;
  for (int p = 0; p < kPutters; ++p) {
    // p is captured by value because the loop variable changes while the thread is still running.
    putters.emplace_back([&h, p](std::stop_token stop) {
      for (int i = 0; i < kEach; ++i) {
        // The values p * kEach + i cover 0..99 once each across all putters, so each value is an
        // index into seen.
        int v = p * kEach + i;
        EXPECT_EQ(h.put(v, stop), Handoff<int>::Status::kTaken);
      }
    });
  }
  std::vector<int> seen(kPutters * kEach, 0);
  for (int i = 0; i < kPutters * kEach; ++i) {
    int got = -1;
    ASSERT_EQ(h.take(got, live()), Handoff<int>::Status::kTaken);
    ASSERT_GE(got, 0);
    ASSERT_LT(got, kPutters * kEach);
    // A duplicated or lost value shows up as a count other than 1 below.
    ++seen[got];
  }
  // Clearing the vector joins every putter; all their puts were already taken, so none is still
  // waiting.
  putters.clear();
  for (int i = 0; i < kPutters * kEach; ++i) {
    EXPECT_EQ(seen[i], 1) << i;
  }
}

// Every way a wait ends without a hand-over: the value stays with the putter
// and nothing is left behind in the slot.
TEST(HandoffTest, PutThatIsNotTakenKeepsItsValue) {
  struct Case {
    const char* name;
    bool closeFirst;
    bool stop;
    std::optional<std::chrono::milliseconds> deadline;
    Status want;
  } cases[] = {
      {"closed before", true, false, std::nullopt, Status::kClosed},
      {"closed, with a deadline", true, false, 1h, Status::kClosed},
      {"stop requested", false, true, std::nullopt, Status::kStopped},
      {"stop requested, with a deadline", false, true, 1h, Status::kStopped},
      {"deadline passes", false, false, 20ms, Status::kTimedOut},
      {"deadline already past", false, false, -1ms, Status::kTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handoff<std::string> h;
    if (c.closeFirst) {
      h.close();
    }
    std::string value = "mine";
    std::optional<Clock::time_point> deadline;
    if (c.deadline) {
      // With -1ms, put's first wait passes because the slot is empty; it offers the value, and the
      // second wait times out at once. The value is then moved back, so the result is kTimedOut.
      deadline = Clock::now() + *c.deadline;
    }
    // With a stopped token, the first wait returns its predicate (true, since the slot is empty)
    // and the value is offered. The second wait returns false because nothing took it, so the
    // value is restored and kStopped returned.
    EXPECT_EQ(h.put(value, c.stop ? stopped() : live(), deadline), c.want);
    EXPECT_EQ(value, "mine");
    // Nothing was left offered: once closed, a take finds the slot empty.
    h.close();
    std::string got;
    // take reports kClosed only when the slot is empty, so this proves the failed put removed its
    // value.
    EXPECT_EQ(h.take(got, live()), Status::kClosed);
    EXPECT_EQ(got, "");
  }
}

TEST(HandoffTest, TakeEndsWithoutAValue) {
  struct Case {
    const char* name;
    bool closeFromAnotherThread;
    bool stop;
    Status want;
  } cases[] = {
      // Whether the close lands before or during the wait, the take ends.
      {"closed while waiting", true, false, Status::kClosed},
      {"stop requested", false, true, Status::kStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handoff<std::string> h;
    // Declared before the take so that, if it is started, its destructor joins it only after the
    // take has returned.
    std::jthread closer;
    if (c.closeFromAnotherThread) {
      closer = std::jthread([&h] { h.close(); });
    }
    std::string got;
    // With a stopped token and nothing offered, take's wait returns false, so the result is
    // kStopped.
    EXPECT_EQ(h.take(got, c.stop ? stopped() : live()), c.want);
    EXPECT_EQ(got, "");
  }
}

TEST(HandoffTest, StopRequestedFromAnotherThreadWakesBothSides) {
  Handoff<std::string> h;
  std::stop_source source;
  std::string value = "kept";
  // Starts at kTaken so that the check below fails if put never set it.
  Status putStatus = Status::kTaken;
  {
    // The inner block's end joins both threads. The stop may land before the put or while it
    // waits: either way the put returns kStopped with its value restored.
    std::jthread putter([&] { putStatus = h.put(value, source.get_token()); });
    std::jthread stopper([&] { source.request_stop(); });
  }
  EXPECT_EQ(putStatus, Status::kStopped);
  EXPECT_EQ(value, "kept");
  std::string got;
  // The token is stopped by now and the slot is empty, so take returns kStopped instead of
  // waiting.
  EXPECT_EQ(h.take(got, source.get_token()), Status::kStopped);
}

}  // namespace
}  // namespace kelvo
