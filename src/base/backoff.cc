#include "base/backoff.h"

#include <cassert>
#include <cstdint>
#include <mutex>
#include <random>

namespace kelvo {

Backoff::Backoff() : Backoff(nullptr, nullptr) {}

Backoff::Backoff(Clock clock, Random random)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      random_(random ? std::move(random) : Random(&Backoff::ProcessRandom)) {
  reset();
}

void Backoff::reset() {
  interval_ = kInitialInterval;
  start_ = clock_();
}

std::chrono::nanoseconds Backoff::draw(std::chrono::nanoseconds interval, double r) {
  assert(r >= 0 && r < 1 && "the random source must be uniform in [0, 1)");
  // Extended precision: in a double, high − low + 1 ns times an r just below
  // 1 rounds up to a whole nanosecond, and the wait lands past the range.
  const long double i = static_cast<long double>(interval.count());
  const long double delta = static_cast<long double>(kRandomizationFactor) * i;
  const long double low = i - delta;
  const long double high = i + delta;
  return std::chrono::nanoseconds(
      static_cast<int64_t>(low + static_cast<long double>(r) * (high - low + 1)));
}

std::optional<std::chrono::nanoseconds> Backoff::next() {
  // Time spent in the attempts counts: elapsed is measured from the reset,
  // not summed from the waits handed out.
  const auto elapsed = clock_() - start_;
  const auto wait = draw(interval_, random_());
  // 60 s / 1.5 is exactly 40 s, and I × 1.5 truncated is I + I/2 in integers.
  if (interval_ >= kMaxInterval / kMultiplier) {
    interval_ = kMaxInterval;
  } else {
    interval_ += interval_ / 2;
  }
  if (elapsed + wait > kMaxElapsedTime) {
    return std::nullopt;
  }
  return wait;
}

double Backoff::ProcessRandom() {
  static std::mutex mu;
  static std::mt19937_64 gen(
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::lock_guard lock(mu);
  // The top 53 bits over 2^53: every double in [0, 1) on the grid, never 1.
  // (uniform_real_distribution may return 1 on some standard libraries.)
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

Error SleepUnlessDone(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.waitFor(d)) {
    return ctx.err();
  }
  return Error();
}

Error Retry(const Context& ctx, Backoff& backoff, const std::function<Error()>& attempt,
            const RetrySleep& sleep) {
  backoff.reset();
  for (;;) {
    Error err = attempt();
    if (err.ok()) {
      return err;
    }
    // The attempt's own error says more than "context canceled" when the
    // context ended while it ran.
    if (ctx.done()) {
      return err;
    }
    auto wait = backoff.next();
    if (!wait) {
      return err;
    }
    if (Error slept = sleep(ctx, *wait); !slept.ok()) {
      return slept;
    }
  }
}

}  // namespace kelvo
