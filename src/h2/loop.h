// One thread that owns a set of sockets and timers and runs everything that
// touches them.
//
//   auto loop = h2::Loop::create();
//   (*loop)->post([&] {                       // from any thread
//     auto id = loop.add(fd, EPOLLIN, [](uint32_t events) { ... });
//     loop.after(5s, [] { ... });
//   });
//
// Readiness is level-triggered: a callback runs after every wait in which the
// descriptor is ready for one of its events, until the events are changed or
// the descriptor is removed. Callbacks, timers and posted tasks run on the
// loop's thread, one at a time, so whatever they share needs no lock.
//
// Thread-safety: `post` and `inLoop` from any thread; everything else only on
// the loop's thread. A callback may add, change and remove any descriptor or
// timer, itself included; a removed descriptor reports nothing more, even
// later in the same round. The destructor stops the thread and joins it;
// tasks not yet run are dropped (destroyed on the destroying thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "net/fd.h"

namespace kelvo::h2 {

class Loop {
 public:
  using Task = std::function<void()>;
  using IoCallback = std::function<void(uint32_t events)>;
  using Clock = std::chrono::steady_clock;
  using IoId = uint64_t;
  using TimerId = uint64_t;

  // Starts the loop's thread.
  static Result<std::unique_ptr<Loop>> create();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs `task` on the loop's thread, after what is already queued.
  void post(Task task);
  // Runs `task` on the loop's thread and waits until it has; at once when
  // called there. Returns also when the loop ends without running it.
  void call(Task task);
  // From the loop's thread: runs `task` at the end of this round, after every
  // ready descriptor has been served. Cheaper than `post`: no lock, no wake.
  void defer(Task task);
  bool inLoop() const { return std::this_thread::get_id() == threadId_; }

  // Watches `fd` for `events` (EPOLLIN, EPOLLOUT, or 0 for errors only). The
  // descriptor stays the caller's: remove it before closing it.
  Result<IoId> add(int fd, uint32_t events, IoCallback cb);
  void modify(IoId id, uint32_t events);
  void remove(IoId id);

  // Runs `task` once `delay` has passed; 0 when the loop is stopping.
  TimerId after(Clock::duration delay, Task task);
  // Forgets a timer that has not fired; does nothing for one that has.
  void cancel(TimerId id);

  Clock::time_point now() const { return Clock::now(); }

 private:
  struct Io {
    int fd;
    uint32_t events;      // what the owner asks for now
    uint32_t registered;  // what epoll has
    IoCallback cb;
    bool removed = false;
    bool dirty = false;  // in dirty_
  };

  Loop(net::Fd epoll, net::Fd wake);
  void run();
  void runTimers();
  void runPosted();
  // Gives epoll the interest changes of this round that did not cancel out.
  void commitInterest();

  const net::Fd epoll_;
  const net::Fd wake_;  // an eventfd: posted tasks, and the end of the loop
  std::thread::id threadId_;

  std::mutex mu_;
  std::vector<Task> posted_;  // guarded by mu_
  bool stopping_ = false;     // guarded by mu_

  // Loop thread only.
  uint64_t nextId_ = 1;
  std::unordered_map<IoId, std::unique_ptr<Io>> ios_;
  std::vector<std::unique_ptr<Io>> removed_;
  std::vector<Io*> dirty_;      // each at most once; removed ones stay until the commit
  std::vector<Task> deferred_;  // freed after the round that removed them
  std::multimap<Clock::time_point, TimerId> timerQueue_;
  std::unordered_map<TimerId, Task> timers_;

  std::jthread thread_;  // last: joined before the members above go
};

}  // namespace kelvo::h2
