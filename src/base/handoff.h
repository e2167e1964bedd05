// A rendezvous between threads: `put` returns only once a `take` has the
// value, so the giver knows the value reached the other side (an unbuffered
// channel, without the rest of a channel's machinery).
//
//   Handoff<ConnPtr> conns;
//   // loop thread:
//   if (conns.put(conn, ctx.token()) != Handoff<ConnPtr>::Status::kTaken) conn->close();
//   // accepting thread:
//   ConnPtr got;
//   if (conns.take(got, ctx.token()) == Handoff<ConnPtr>::Status::kTaken) use(got);
//
// Threads: any thread may put or take; several putters queue for the one
// slot, in no promised order among themselves. Lifetime: every put and take
// must have returned before the hand-off is destroyed. After `close`, puts
// fail at once; a value offered before the close can still be taken, and
// takes then report kClosed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace kelvo {

template <class T>
class Handoff {
 public:
  enum class Status { kTaken, kClosed, kStopped, kTimedOut };
  using TimePoint = std::chrono::steady_clock::time_point;

  // Offers `value` until a take has it (kTaken), `stop` is requested
  // (kStopped), the deadline passes (kTimedOut) or the hand-off is closed
  // before the value was offered (kClosed). On every outcome but kTaken the
  // value is back in `value`.
  Status put(T& value, std::stop_token stop, std::optional<TimePoint> deadline = {}) {
    std::unique_lock lock(mu_);
    auto wait = [&](auto pred) {
      return deadline ? cv_.wait_until(lock, stop, *deadline, pred) : cv_.wait(lock, stop, pred);
    };
    if (!wait([&] { return !slot_.has_value() || closed_; })) {
      return stop.stop_requested() ? Status::kStopped : Status::kTimedOut;
    }
    if (closed_) {
      return Status::kClosed;
    }
    slot_.emplace(std::move(value));
    const uint64_t mine = ++offered_;
    cv_.notify_all();
    if (wait([&] { return taken_ >= mine; })) {
      return Status::kTaken;
    }
    // Nothing can have replaced our value: the slot frees only by a take.
    value = std::move(*slot_);
    slot_.reset();
    cv_.notify_all();
    return stop.stop_requested() ? Status::kStopped : Status::kTimedOut;
  }

  // Waits for a value (kTaken, moved into `out`), for the hand-off to be
  // closed with nothing offered (kClosed), or for `stop` (kStopped).
  Status take(T& out, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return slot_.has_value() || closed_; })) {
      return Status::kStopped;
    }
    if (!slot_.has_value()) {
      return Status::kClosed;
    }
    out = std::move(*slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return Status::kTaken;
  }

  // Later puts fail and takes return kClosed once nothing is offered. Any
  // number of calls.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;  // ABSL_GUARDED_BY(mu_)
  uint64_t offered_ = 0;   // ABSL_GUARDED_BY(mu_)
  uint64_t taken_ = 0;     // ABSL_GUARDED_BY(mu_)
  bool closed_ = false;    // ABSL_GUARDED_BY(mu_)
};

}  // namespace kelvo
