/*
 * Cancellation is built on std::stop_source: each context owns a shared State whose stop source is
 * the cancelled flag, and waits block on a condition variable that wakes through the stop token. A
 * child registers a stop callback on its parent's token. The callback holds only a weak pointer,
 * so a parent never keeps a dropped child's state alive.
 */
#include "base/context.h"

namespace kelvo {

struct Context::State {
  std::stop_source source;
  // Keeps the link from the parent alive for as long as this context lives.
  std::optional<std::stop_callback<std::function<void()>>> link;
  std::mutex mu;
  std::condition_variable_any cv;
};

const Error& errContextCanceled() {
  static const Error kErr = Error::make("context canceled");
  return kErr;
}

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::child() const {
  auto state = std::make_shared<State>();
  std::weak_ptr<State> weak = state;
  // If the parent is already stopped, the callback runs during this construction, so the child
  // starts cancelled. Once the child's State dies, the link is destroyed and unregisters the
  // callback.
  state->link.emplace(state_->source.get_token(), std::function<void()>([weak] {
                        if (auto s = weak.lock()) {
                          s->source.request_stop();
                        }
                      }));
  return Context(std::move(state));
}

void Context::cancel() const { state_->source.request_stop(); }

bool Context::done() const { return state_->source.stop_requested(); }

Error Context::err() const { return done() ? errContextCanceled() : Error(); }

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  // The predicate is always false, so only a stop request ends the wait; spurious wakeups just
  // re-check it.
  state_->cv.wait(lock, state_->source.get_token(), [] { return false; });
}

bool Context::waitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The wait's result is ignored; done() is read again, so a timeout reports false and a cancel
  // reports true.
  state_->cv.wait_for(lock, state_->source.get_token(), timeout, [] { return false; });
  return done();
}

std::stop_token Context::token() const { return state_->source.get_token(); }

}  // namespace kelvo
