// Internals shared by the TCP and TLS connections: the closing protocol of a
// socket used by several threads, deadline waits and the connect itself.
// Not part of the module's interface.
#pragma once

#include <netdb.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/fd.h"
#include "net/tcp.h"

namespace kelvo::net::detail {

// A socket that one thread may close while others are blocked on it.
//
// `close()` shuts the socket down at once, which wakes every blocked call,
// but the descriptor itself is released only when the last operation in
// flight has left: closing it earlier would let the number be reused by an
// unrelated open while a poll or recv still names it.
class SharedSocket {
 public:
  explicit SharedSocket(Fd fd) : fd_(std::move(fd)), raw_(fd_.get()) {}

  // The descriptor for one operation, or -1 once closed. Pair with `leave()`.
  int enter();
  void leave();
  // Shuts the socket down and releases it once idle; false when already closed.
  bool close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Valid for the object's lifetime, for addresses and options only.
  int raw() const { return raw_; }

 private:
  std::mutex mu_;
  Fd fd_;  // ABSL_GUARDED_BY(mu_)
  const int raw_;
  int inflight_ = 0;  // ABSL_GUARDED_BY(mu_)
  std::atomic<bool> closed_{false};
};

// Holds an operation slot of a SharedSocket for a scope.
class OpGuard {
 public:
  explicit OpGuard(SharedSocket& s) : s_(s), fd_(s.enter()) {}
  ~OpGuard() {
    if (fd_ >= 0) {
      s_.leave();
    }
  }
  OpGuard(const OpGuard&) = delete;
  OpGuard& operator=(const OpGuard&) = delete;
  int fd() const { return fd_; }

 private:
  SharedSocket& s_;
  int fd_;
};

inline bool expired(Deadline d) { return d && *d <= std::chrono::steady_clock::now(); }

// Waits until the socket is ready for `events` or `deadline` passes; fails
// with errConnClosed() once the socket is closed.
Error waitReady(SharedSocket& s, short events, Deadline deadline);

// A deadline that may be changed from another thread; none by default.
class AtomicDeadline {
 public:
  void set(Deadline d) {
    ns_.store(d ? d->time_since_epoch().count() : kNone, std::memory_order_release);
  }
  Deadline get() const {
    auto v = ns_.load(std::memory_order_acquire);
    if (v == kNone) {
      return std::nullopt;
    }
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(v));
  }

 private:
  static constexpr auto kNone = std::chrono::steady_clock::duration::max().count();
  std::atomic<std::chrono::steady_clock::duration::rep> ns_{kNone};
};

// A connection's read and write deadlines with the setters every `Conn`
// offers for them; `Base` is the connection interface implemented.
template <class Base>
class WithDeadlines : public Base {
 public:
  Error setDeadline(Deadline d) override {
    readDeadline_.set(d);
    writeDeadline_.set(d);
    return {};
  }
  Error setReadDeadline(Deadline d) override {
    readDeadline_.set(d);
    return {};
  }
  Error setWriteDeadline(Deadline d) override {
    writeDeadline_.set(d);
    return {};
  }

 protected:
  AtomicDeadline readDeadline_;
  AtomicDeadline writeDeadline_;
};

// Wakes a poll when a context is cancelled: an eventfd signalled from a stop
// callback on the context's token.
class CancelWaker {
 public:
  explicit CancelWaker(const Context& ctx);
  int fd() const { return efd_.get(); }
  // Why there is no eventfd (descriptors exhausted); then fd() is -1.
  const Error& err() const { return err_; }

 private:
  Fd efd_;
  Error err_;
  // Declared after efd_ so it is destroyed first: the callback writes to efd_.
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

// Waits until `fd` is ready for `events` (POLLERR/POLLHUP count as ready, so
// the following call reports the cause). Fails with errTimeout() at the
// deadline, or with errContextCanceled() when `wakeFd` (if >= 0) fires.
Error waitFd(int fd, short events, Deadline deadline, int wakeFd = -1);

// "ip:port" or "[v6]:port" of a socket's own or peer address.
std::string localAddress(int fd);
std::string peerAddress(int fd);
std::string formatSockaddr(const sockaddr_storage& ss);

// One address's connect, started without waiting: `inProgress` says whether
// the socket must become writable before `finishConnect`.
Result<Fd> startConnect(const addrinfo& ai, bool& inProgress);
// Checks how the connect ended and sets TCP_NODELAY and keep-alive.
Error finishConnect(int fd, const std::string& target, const DialOptions& options);
// "ip:port" of the address.
std::string peerOf(const addrinfo& ai);

// Resolves and connects, trying every address in turn; the socket comes back
// non-blocking with TCP_NODELAY and the keep-alive options set.
Result<Fd> connectSocket(const std::string& address, const DialOptions& options, Deadline deadline,
                         const CancelWaker& waker, const Context& ctx);

Error setBlocking(int fd, bool blocking);

Deadline deadlineFrom(std::chrono::nanoseconds timeout);

}  // namespace kelvo::net::detail
