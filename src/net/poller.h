// One thread that waits for many sockets to become readable or writable.
//
//   auto poller = net::Poller::create();
//   auto watch = (*poller)->add(fd, [](uint32_t events) { ... });
//   (*poller)->arm(**watch, EPOLLIN);   // the callback runs once, when readable
//   ...
//   (*poller)->remove(**watch);         // before the descriptor is closed
//
// Every wait is one-shot: after the callback has run, nothing more is reported
// for that descriptor until it is armed again. Arming a descriptor that is
// already ready reports it at once. The callback gets the events that were
// ready, which may include EPOLLERR and EPOLLHUP whatever was asked for; the
// kernel reports those even for a descriptor added and not yet armed, so a
// callback must tolerate a report that no wait asked for.
//
// Thread-safety: `add`, `arm` and `remove` may be called from any thread,
// including from inside a callback. Callbacks run on the poller's thread, one
// at a time. A callback already picked up may still run after `remove` has
// returned; whatever it captures must stay alive for that (hold it by
// `shared_ptr`) and check that its work is still wanted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/error.h"
#include "net/fd.h"

namespace kelvo::net {

class Poller {
 public:
  using Callback = std::function<void(uint32_t events)>;

  // One registered descriptor.
  class Watch {
   public:
    int fd() const { return fd_; }

   private:
    friend class Poller;
    Watch(int fd, uint64_t id, Callback cb) : fd_(fd), id_(id), cb_(std::move(cb)) {}
    const int fd_;
    const uint64_t id_;
    const Callback cb_;
  };

  // Starts the poller's thread.
  static Result<std::unique_ptr<Poller>> create();
  // The process's shared poller, started when the first user asks and stopped
  // when the last one lets go. Users must not be released on its thread.
  static Result<std::shared_ptr<Poller>> shared();
  // Stops the thread and joins it; callbacks not yet run are dropped.
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Registers `fd` without waiting on it yet.
  Result<std::shared_ptr<Watch>> add(int fd, Callback cb);
  // Waits once for `events` (EPOLLIN, EPOLLOUT or both) on a registered descriptor.
  Error arm(const Watch& w, uint32_t events);
  // Forgets the descriptor; no callback is picked up for it afterwards.
  void remove(const Watch& w);

 private:
  Poller(Fd epoll, Fd wake);
  void run();

  const Fd epoll_;
  const Fd wake_;  // an eventfd that ends the thread
  std::mutex mu_;
  uint64_t nextId_ = 1;                                           // guarded by mu_
  std::unordered_map<uint64_t, std::shared_ptr<Watch>> watches_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace kelvo::net
