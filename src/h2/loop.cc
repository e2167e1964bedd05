#include "h2/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>

namespace kelvo::h2 {
namespace {

// Far more than one round needs; a busy loop takes the rest next round.
constexpr int kMaxEvents = 256;

Error sysError(const char* what) {
  return Error::make(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Result<std::unique_ptr<Loop>> Loop::create() {
  net::Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) {
    return sysError("epoll_create1");
  }
  net::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    return sysError("eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up; every descriptor of ours has its Io
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) {
    return sysError("epoll_ctl");
  }
  return std::unique_ptr<Loop>(new Loop(std::move(epoll), std::move(wake)));
}

Loop::Loop(net::Fd epoll, net::Fd wake) : epoll_(std::move(epoll)), wake_(std::move(wake)) {
  thread_ = std::jthread([this] { run(); });
  threadId_ = thread_.get_id();
}

Loop::~Loop() {
  assert(!inLoop() && "a loop cannot end itself");
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void Loop::post(Task task) {
  bool first;
  {
    std::lock_guard lock(mu_);
    first = posted_.empty();
    posted_.push_back(std::move(task));
  }
  if (first) {
    uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
  }
}

void Loop::call(Task task) {
  if (inLoop()) {
    task();
    return;
  }
  // Held by the task: a task dropped unrun breaks the promise, which ends the
  // wait too.
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  post([task = std::move(task), done] {
    task();
    done->set_value();
  });
  ran.wait();
}

void Loop::defer(Task task) {
  assert(inLoop());
  deferred_.push_back(std::move(task));
}

Result<Loop::IoId> Loop::add(int fd, uint32_t events, IoCallback cb) {
  assert(inLoop());
  IoId id = nextId_++;
  auto io = std::make_unique<Io>(Io{fd, events, events, std::move(cb)});
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = io.get();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return sysError("epoll_ctl");
  }
  ios_.emplace(id, std::move(io));
  return id;
}

void Loop::modify(IoId id, uint32_t events) {
  assert(inLoop());
  auto it = ios_.find(id);
  if (it == ios_.end()) {
    return;
  }
  // Told to epoll once the round is over: a socket that stops being read
  // while its bytes are sent and is read again once they are out, all in one
  // round, costs no system call.
  Io& io = *it->second;
  io.events = events;
  if (!io.dirty && events != io.registered) {
    io.dirty = true;
    dirty_.push_back(&io);
  }
}

void Loop::commitInterest() {
  for (Io* io : dirty_) {
    io->dirty = false;
    if (io->removed || io->events == io->registered) {
      continue;
    }
    io->registered = io->events;
    epoll_event ev{};
    ev.events = io->events;
    ev.data.ptr = io;
    // Cannot fail for a registered descriptor that is still open.
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, io->fd, &ev);
  }
  dirty_.clear();
}

void Loop::remove(IoId id) {
  assert(inLoop());
  auto it = ios_.find(id);
  if (it == ios_.end()) {
    return;
  }
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second->fd, nullptr);
  it->second->removed = true;
  // The callback may be the one running now: keep it until the round ends.
  removed_.push_back(std::move(it->second));
  ios_.erase(it);
}

Loop::TimerId Loop::after(Clock::duration delay, Task task) {
  assert(inLoop());
  TimerId id = nextId_++;
  timerQueue_.emplace(Clock::now() + delay, id);
  timers_.emplace(id, std::move(task));
  return id;
}

void Loop::cancel(TimerId id) { timers_.erase(id); }

void Loop::runTimers() {
  auto now = Clock::now();
  while (!timerQueue_.empty() && timerQueue_.begin()->first <= now) {
    TimerId id = timerQueue_.begin()->second;
    timerQueue_.erase(timerQueue_.begin());
    auto it = timers_.find(id);
    if (it == timers_.end()) {
      continue;
    }
    Task task = std::move(it->second);
    timers_.erase(it);
    task();
  }
}

void Loop::runPosted() {
  // Deferred tasks may defer more; those run in the same round.
  while (!deferred_.empty()) {
    std::vector<Task> now;
    now.swap(deferred_);
    for (Task& t : now) {
      t();
    }
  }
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(posted_);
  }
  for (Task& t : tasks) {
    t();
  }
  while (!deferred_.empty()) {
    std::vector<Task> now;
    now.swap(deferred_);
    for (Task& t : now) {
      t();
    }
  }
}

void Loop::run() {
  epoll_event events[kMaxEvents];
  for (;;) {
    int timeout = -1;
    while (!timerQueue_.empty() && !timers_.contains(timerQueue_.begin()->second)) {
      timerQueue_.erase(timerQueue_.begin());
    }
    if (!timerQueue_.empty()) {
      auto left = timerQueue_.begin()->first - Clock::now();
      // Round up, so that a timer is never woken for just before it is due.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = ms < 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 60'000));
    }
    int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, timeout);
    if (n < 0 && errno != EINTR) {
      std::abort();  // only a bug makes epoll_wait fail otherwise
    }
    for (int i = 0; i < n; ++i) {
      // Valid: an Io removed during this round is freed only at its end.
      auto* io = static_cast<Io*>(events[i].data.ptr);
      if (io == nullptr) {
        uint64_t count;
        (void)::read(wake_.get(), &count, sizeof count);
        std::lock_guard lock(mu_);
        if (stopping_) {
          return;
        }
        continue;
      }
      if (io->removed) {
        continue;
      }
      // epoll may still have interest the owner dropped earlier this round.
      uint32_t ready = events[i].events & (io->events | EPOLLERR | EPOLLHUP);
      if (ready != 0) {
        io->cb(ready);
      }
    }
    runTimers();
    runPosted();
    commitInterest();
    removed_.clear();
  }
}

}  // namespace kelvo::h2
