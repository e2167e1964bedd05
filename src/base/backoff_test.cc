#include "base/backoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/matchers.h"

namespace kelvo {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using namespace std::chrono_literals;
using ::kelvo::testing::ErrorIs;
using ::kelvo::testing::ErrorText;
using ::kelvo::testing::IsOk;
using ::testing::ElementsAreArray;

// The centres of the wait's range, each step truncated to whole nanoseconds,
// until the interval reaches its 60 s cap.
constexpr nanoseconds kCentres[] = {
    500'000'000ns,    750'000'000ns,    1'125'000'000ns,  1'687'500'000ns,  2'531'250'000ns,
    3'796'875'000ns,  5'695'312'500ns,  8'542'968'750ns,  12'814'453'125ns, 19'221'679'687ns,
    28'832'519'530ns, 43'248'779'295ns, 60'000'000'000ns,
};

// A clock that moves only when told to.
struct FakeClock {
  steady_clock::time_point now{};
  Backoff::Clock fn() {
    return [this] { return now; };
  }
};

Backoff::Random fixed(double r) {
  return [r] { return r; };
}

TEST(BackoffTest, CentresGrowByHalfUntilTheCap) {
  FakeClock clock;
  Backoff b(clock.fn(), fixed(0.5));
  std::vector<nanoseconds> got;
  for (size_t i = 0; i < std::size(kCentres) + 3; ++i) {
    auto wait = b.next();
    ASSERT_TRUE(wait.has_value()) << "step " << i;
    got.push_back(*wait);
  }
  std::vector<nanoseconds> want(std::begin(kCentres), std::end(kCentres));
  want.insert(want.end(), 3, 60s);
  EXPECT_THAT(got, ElementsAreArray(want));
}

TEST(BackoffTest, DrawCoversTheWholeRangeAndNoMore) {
  const double justBelowOne = std::nextafter(1.0, 0.0);
  for (nanoseconds i : kCentres) {
    SCOPED_TRACE(i.count());
    const int64_t n = i.count();
    // low = I/2 truncated; low + r·(high − low + 1) just below high + 1 — for
    // an odd I, high ends in .5, so the top is high rounded up.
    EXPECT_EQ(Backoff::draw(i, 0).count(), n / 2);
    EXPECT_EQ(Backoff::draw(i, justBelowOne).count(), (3 * n + 1) / 2);
    EXPECT_EQ(Backoff::draw(i, 0.5), i);
  }
}

TEST(BackoffTest, GivesUpWhenElapsedPlusWaitPassesFifteenMinutes) {
  struct Case {
    nanoseconds elapsed;
    bool stop;
  };
  // With r = 0.5 the first wait is exactly 500 ms.
  constexpr Case kCases[] = {
      {0ns, false},
      {899'500'000'000ns, false},  // lands exactly on 15 minutes
      {899'500'000'001ns, true},
      {15min, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.elapsed.count());
    FakeClock clock;
    Backoff b(clock.fn(), fixed(0.5));
    clock.now += c.elapsed;
    auto wait = b.next();
    EXPECT_EQ(!wait.has_value(), c.stop);
    // The interval grows whether or not the cycle gives up.
    EXPECT_EQ(b.interval(), 750ms);
  }
}

TEST(BackoffTest, ResetRestartsIntervalAndCycleClock) {
  FakeClock clock;
  Backoff b(clock.fn(), fixed(0.5));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(b.next().has_value());
  }
  clock.now += 20min;
  EXPECT_FALSE(b.next().has_value());
  b.reset();
  EXPECT_EQ(b.next(), std::optional<nanoseconds>(500ms));
}

TEST(BackoffTest, ProcessRandomStaysInUnitIntervalAndVaries) {
  double lo = 1, hi = 0;
  for (int i = 0; i < 10000; ++i) {
    double r = Backoff::ProcessRandom();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
}

// Records the waits of a cycle and moves the fake clock by each of them.
struct FakeSleeper {
  FakeClock& clock;
  std::vector<nanoseconds> waits;
  RetrySleep fn() {
    return [this](const Context& ctx, nanoseconds d) -> Error {
      waits.push_back(d);
      clock.now += d;
      return ctx.err();
    };
  }
};

TEST(RetryTest, RunsOneCycle) {
  std::vector<nanoseconds> fullCycle(std::begin(kCentres), std::end(kCentres) - 1);
  // 128.746... s in the growing waits, then 60 s at a time while the total
  // stays within 15 minutes.
  fullCycle.insert(fullCycle.end(), 12, 60s);

  struct Case {
    const char* name;
    int failures;  // attempts that fail before one succeeds; -1: all fail
    nanoseconds attemptTakes;
    int wantAttempts;
    std::vector<nanoseconds> wantWaits;
  };
  const Case kCases[] = {
      {"first attempt succeeds, no wait", 0, 0ns, 1, {}},
      {"third attempt succeeds", 2, 0ns, 3, {500ms, 750ms}},
      {"gives up after 15 minutes", -1, 0ns, 25, fullCycle},
      // 300 s per attempt: the third ends at 901.25 s, past the limit.
      {"time in attempts counts", -1, 300s, 3, {500ms, 750ms}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeSleeper sleeper{clock, {}};
    Backoff b(clock.fn(), fixed(0.5));
    const Context ctx = Context::background();
    int attempts = 0;
    Error err = Retry(
        ctx, b,
        [&]() -> Error {
          ++attempts;
          clock.now += c.attemptTakes;
          if (c.failures >= 0 && attempts > c.failures) {
            return Error();
          }
          return Error::make("attempt " + std::to_string(attempts));
        },
        sleeper.fn());
    EXPECT_EQ(attempts, c.wantAttempts);
    EXPECT_THAT(sleeper.waits, ElementsAreArray(c.wantWaits));
    if (c.failures >= 0) {
      EXPECT_THAT(err, IsOk());
    } else {
      EXPECT_THAT(err, ErrorText("attempt " + std::to_string(c.wantAttempts)));
    }
  }
}

TEST(RetryTest, RestartsTheBackoff) {
  FakeClock clock;
  FakeSleeper sleeper{clock, {}};
  Backoff b(clock.fn(), fixed(0.5));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(b.next().has_value());
  }
  clock.now += 1h;
  int attempts = 0;
  Error err = Retry(
      Context::background(), b, [&] { return ++attempts < 2 ? Error::make("no") : Error(); },
      sleeper.fn());
  EXPECT_THAT(err, IsOk());
  EXPECT_THAT(sleeper.waits, ElementsAreArray({500ms}));
}

TEST(RetryTest, ContextEndedDuringAttemptGivesTheAttemptsError) {
  FakeClock clock;
  FakeSleeper sleeper{clock, {}};
  Backoff b(clock.fn(), fixed(0.5));
  const Context ctx = Context::background();
  int attempts = 0;
  Error err = Retry(
      ctx, b,
      [&] {
        ++attempts;
        ctx.cancel();
        return Error::make("dial refused");
      },
      sleeper.fn());
  EXPECT_THAT(err, ErrorText("dial refused"));
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(sleeper.waits.empty());
}

TEST(RetryTest, ContextEndedDuringWaitGivesTheContextsError) {
  const Context ctx = Context::background();
  std::mutex mu;
  std::condition_variable cv;
  bool sleeping = false;
  int attempts = 0;
  Error err;
  {
    std::jthread cycle([&] {
      Backoff b;  // real clock: the wait must really block until cancelled
      err = Retry(
          ctx, b,
          [&] {
            ++attempts;
            return Error::make("unreachable");
          },
          [&](const Context& c, nanoseconds d) {
            {
              std::lock_guard lock(mu);
              sleeping = true;
            }
            cv.notify_all();
            return SleepUnlessDone(c, d);
          });
    });
    std::unique_lock lock(mu);
    const bool sawSleep = cv.wait_for(lock, 10s, [&] { return sleeping; });
    lock.unlock();
    ctx.cancel();
    ASSERT_TRUE(sawSleep);
  }
  EXPECT_THAT(err, ErrorIs(errContextCanceled()));
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace kelvo
