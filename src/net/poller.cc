/*
 * Implements Poller on epoll, with one thread that waits and runs the callbacks. Each Watch gets
 * an id from nextId_, and epoll hands that id back in data.u64. run looks the id up in watches_
 * under mu_, then keeps the Watch alive through a shared_ptr while its callback runs with the lock
 * released. An eventfd registered under id 0 ends the thread once the destructor writes to it. add
 * registers a descriptor with no events, and each arm re-enables it for one report.
 */
#include "net/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "base/sys_error.h"

namespace kelvo::net {
namespace {

// The id of the wake-up eventfd; watches count from 1.
constexpr uint64_t kWakeId = 0;

Error epollError(const char* op, int err) { return ErrnoError(std::string("epoll ") + op, err); }

}  // namespace

Result<std::unique_ptr<Poller>> Poller::create() {
  Fd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep) {
    return epollError("create", errno);
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    return epollError("eventfd", errno);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  // The wake eventfd is level-triggered and not one-shot, so one write keeps it reported until the
  // thread sees it.
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) {
    return epollError("add", errno);
  }
  std::unique_ptr<Poller> p(new Poller(std::move(ep), std::move(wake)));
  // The thread starts only after every descriptor is set up, so an early return never leaves a
  // thread running.
  p->thread_ = std::jthread([raw = p.get()] { raw->run(); });
  return p;
}

Result<std::shared_ptr<Poller>> Poller::shared() {
  static std::mutex mu;
  static std::weak_ptr<Poller> current;
  std::lock_guard lock(mu);
  if (auto p = current.lock()) {
    return p;
  }
  auto p = create();
  if (!p.ok()) {
    return p.error();
  }
  std::shared_ptr<Poller> made = std::move(*p);
  current = made;
  return made;
}

Poller::Poller(Fd epoll, Fd wake) : epoll_(std::move(epoll)), wake_(std::move(wake)) {}

Poller::~Poller() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  // Moving an empty jthread in requests stop and joins the old thread; the write above must come
  // first, or the join would wait for ever in epoll_wait.
  thread_ = {};
}

Result<std::shared_ptr<Poller::Watch>> Poller::add(int fd, Callback cb) {
  std::lock_guard lock(mu_);
  // Ids start at 1, so no watch collides with kWakeId; a failed add still uses up its id.
  uint64_t id = nextId_++;
  std::shared_ptr<Watch> w(new Watch(fd, id, std::move(cb)));
  epoll_event ev{};
  ev.events = EPOLLONESHOT;  // registered, but nothing reported until armed
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return epollError("add", errno);
  }
  watches_.emplace(id, w);
  return w;
}

Error Poller::arm(const Watch& w, uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = w.id_;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, w.fd_, &ev) != 0) {
    return epollError("arm", errno);
  }
  return {};
}

void Poller::remove(const Watch& w) {
  std::lock_guard lock(mu_);
  // erase reports whether the watch was there, so a second remove makes no epoll call.
  if (watches_.erase(w.id_) != 0) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, w.fd_, nullptr);
  }
}

void Poller::run() {
  std::array<epoll_event, 64> events;
  std::vector<std::pair<std::shared_ptr<Watch>, uint32_t>> ready;
  ready.reserve(events.size());
  for (;;) {
    int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Any other failure of the wait ends the thread, and after that no callback runs.
      return;
    }
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        // A copy: epoll_event is packed, so its id is misaligned for the
        // reference that find takes.
        const uint64_t id = events[i].data.u64;
        if (id == kWakeId) {
          // The wake event ends the thread at once, dropping any watches already collected from
          // this batch.
          return;
        }
        if (auto it = watches_.find(id); it != watches_.end()) {
          ready.emplace_back(it->second, uint32_t{events[i].events});
        }
      }
    }
    // Callbacks run with mu_ released, so they may call add, arm or remove without deadlocking.
    for (auto& [w, ev] : ready) {
      w->cb_(ev);
    }
    ready.clear();
  }
}

}  // namespace kelvo::net
