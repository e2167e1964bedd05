// Cancellation contexts.
//
// A `Context` can be cancelled once; cancelling it cancels every child derived
// from it, never its parent. Waits wake when the context is cancelled.
//
//   Context ctx = parent.child();
//   std::jthread t([ctx] { while (!ctx.waitFor(1s)) { ... } });
//   ctx.cancel();  // wakes the wait; t's loop ends
//
// A `Context` is a handle to shared state: copies refer to the same context,
// and every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace kelvo {

// The error of a cancelled context: "context canceled".
const Error& errContextCanceled();

class Context {
 public:
  // A context that is never cancelled unless `cancel` is called on it.
  static Context background();

  // A new context cancelled when this one is, or by its own `cancel`.
  Context child() const;

  // Cancels this context and its children. Later calls do nothing.
  void cancel() const;

  bool done() const;
  // Success while live; `errContextCanceled()` once cancelled.
  Error err() const;

  // Blocks until cancelled.
  void wait() const;
  // Blocks until cancelled or until `timeout` has passed; true when cancelled.
  bool waitFor(std::chrono::nanoseconds timeout) const;

  // For waits on a condition variable of the caller's own:
  // `cv.wait(lock, ctx.token(), pred)` wakes on cancellation.
  std::stop_token token() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kelvo
