// Exponential back-off, and retry cycles bound to a cancellation context.
//
// The schedule: the first wait is drawn around 500 ms (±50 %), each later one
// around 1.5 times the previous centre, capped at 60 s, and a cycle gives up
// once the time since `reset()` plus the next wait would pass 15 minutes.
//
//   Backoff backoff;
//   Error err = Retry(ctx, backoff, [&] { return dialOnce(); });
//   if (!err.ok()) log.error("dialing gateway", {Field::error(err)});
//
// The clock and the random source are injectable so that tests can walk the
// whole 15-minute schedule without waiting; so is the sleep of `Retry`.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace kelvo {

// Not synchronised: one owner thread calls `reset` and `next`.
class Backoff {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Uniform in [0, 1).
  using Random = std::function<double()>;

  static constexpr std::chrono::nanoseconds kInitialInterval = std::chrono::milliseconds(500);
  static constexpr double kRandomizationFactor = 0.5;
  static constexpr double kMultiplier = 1.5;
  static constexpr std::chrono::nanoseconds kMaxInterval = std::chrono::seconds(60);
  static constexpr std::chrono::nanoseconds kMaxElapsedTime = std::chrono::minutes(15);

  // The steady clock and `ProcessRandom`.
  Backoff();
  // Empty functions select the defaults.
  Backoff(Clock clock, Random random);

  // Starts a new cycle: the interval goes back to 500 ms and the cycle's
  // clock to now.
  void reset();

  // The next wait, or nullopt when the cycle has run long enough: when the
  // time since `reset()` plus that wait exceeds 15 minutes. Grows the interval
  // either way.
  std::optional<std::chrono::nanoseconds> next();

  // The interval the next wait is drawn around.
  std::chrono::nanoseconds interval() const { return interval_; }

  // Draws from [interval − 0.5·interval, interval + 0.5·interval] as
  // low + r × (high − low + 1 ns), truncated to whole nanoseconds.
  static std::chrono::nanoseconds draw(std::chrono::nanoseconds interval, double r);

  // The process-wide default random source: uniform in [0, 1), seeded from
  // the clock once, on first use. Any thread.
  static double ProcessRandom();

 private:
  Clock clock_;
  Random random_;
  std::chrono::nanoseconds interval_ = kInitialInterval;
  std::chrono::steady_clock::time_point start_;
};

// Waits `d` unless `ctx` ends first. Returns success after the full wait, or
// the context's error when it ended.
using RetrySleep = std::function<Error(const Context& ctx, std::chrono::nanoseconds d)>;

// The default RetrySleep: `ctx.waitFor(d)`.
Error SleepUnlessDone(const Context& ctx, std::chrono::nanoseconds d);

// Runs one retry cycle on the calling thread: restarts `backoff`, then calls
// `attempt` (first at once, then after each wait) until it succeeds. Returns
// success when an attempt succeeded; the failed attempt's error when `ctx`
// had ended by the time the attempt returned or when the back-off gives up;
// the context's error when `ctx` ends during a wait.
Error Retry(const Context& ctx, Backoff& backoff, const std::function<Error()>& attempt,
            const RetrySleep& sleep = SleepUnlessDone);

}  // namespace kelvo
