/*
 * Turns a connected stream socket into an unencrypted `net::Conn`. Reads and writes block in
 * `recv`/`send` and are bounded by `poll` only while a deadline is set. `close` shuts the socket
 * down both ways, so a blocked read or write wakes at once, and every later call fails with
 * `errConnClosed()`. The deadlines sit behind a mutex and the closed flag is atomic, so `close`
 * and the deadline setters may run while another thread is blocked in I/O.
 */
#include "serve/fd_conn.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace kelvo::serve {
namespace {

// Lets callers that check `timeout()` tell an expired deadline apart from other failures.
class TimeoutPayload : public ErrorPayload {
 public:
  bool timeout() const override { return true; }
};

Error timeoutError(const char* op) {
  return Error::withPayload(std::string(op) + ": i/o timeout", std::make_shared<TimeoutPayload>());
}

class FdConn : public net::Conn {
 public:
  FdConn(Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  // Waits once, then retries only on EINTR. A zero-byte `recv` means EOF, unless `close` ran
  // first: its shutdown also makes `recv` return 0, and that case is reported as
  // `errConnClosed()`.
  net::IoResult read(char* buf, size_t len) override {
    if (Error err = waitReady(POLLIN, readDeadline()); !err.ok()) {
      return {0, err};
    }
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf, len, 0);
      if (n > 0) {
        return {static_cast<size_t>(n), {}};
      }
      if (n == 0) {
        return {0, closed_ ? errConnClosed() : errEOF()};
      }
      if (errno != EINTR) {
        return {0, closed_ ? errConnClosed() : ErrnoError("read", errno)};
      }
    }
  }

  // Loops until every byte is sent and waits before each `send`, so the deadline bounds each
  // chunk. On an error it returns the bytes already sent: if 4 of 10 bytes go out and the next
  // `send` fails, the result is {4, error}.
  net::IoResult write(const char* buf, size_t len) override {
    size_t done = 0;
    while (done < len) {
      if (Error err = waitReady(POLLOUT, writeDeadline()); !err.ok()) {
        return {done, err};
      }
      ssize_t n = ::send(fd_.get(), buf + done, len - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return {done, closed_ ? errConnClosed() : ErrnoError("write", errno)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }

  Error close() override {
    // `exchange` lets only the first `close` shut the socket down; later calls do nothing and
    // still succeed.
    if (!closed_.exchange(true)) {
      // shutdown, not close: a thread blocked in recv must wake with an error
      // instead of racing a reused descriptor number. The descriptor itself
      // goes when the connection is destroyed.
      ::shutdown(fd_.get(), SHUT_RDWR);
    }
    return {};
  }

  std::string localAddr() const override { return name_; }
  std::string remoteAddr() const override { return name_; }

  Error setDeadline(net::Deadline d) override {
    std::lock_guard lock(mu_);
    readDeadline_ = writeDeadline_ = d;
    return {};
  }
  Error setReadDeadline(net::Deadline d) override {
    std::lock_guard lock(mu_);
    readDeadline_ = d;
    return {};
  }
  Error setWriteDeadline(net::Deadline d) override {
    std::lock_guard lock(mu_);
    writeDeadline_ = d;
    return {};
  }

  int fd() const override { return fd_.get(); }

 private:
  net::Deadline readDeadline() {
    std::lock_guard lock(mu_);
    return readDeadline_;
  }
  net::Deadline writeDeadline() {
    std::lock_guard lock(mu_);
    return writeDeadline_;
  }

  // Without a deadline the blocking call itself waits; with one, poll bounds it.
  Error waitReady(short events, net::Deadline deadline) {
    if (closed_) {
      return errConnClosed();
    }
    if (!deadline) {
      return {};
    }
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return timeoutError(events == POLLIN ? "read" : "write");
      }
      pollfd p{fd_.get(), events, 0};
      // `duration_cast` truncates, so 2.7 ms left becomes 2; the extra 1 ms keeps `poll` from
      // waking just before the deadline and spinning. When `poll` times out (r == 0), the loop's
      // next check of `left` reports the timeout.
      int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      // Readiness includes POLLHUP and POLLERR; the `recv` or `send` that follows turns those into
      // the error it returns.
      if (r > 0) {
        return {};
      }
      if (r < 0 && errno != EINTR) {
        return ErrnoError("poll", errno);
      }
    }
  }

  Fd fd_;
  const std::string name_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  net::Deadline readDeadline_;   // guarded by mu_
  net::Deadline writeDeadline_;  // guarded by mu_
};

}  // namespace

// One static instance, so every closed-connection error is the same object and compares equal.
const Error& errConnClosed() {
  static const Error err = Error::make("use of closed network connection");
  return err;
}

net::ConnPtr NewFdConn(Fd fd, std::string name) {
  return std::make_unique<FdConn>(std::move(fd), std::move(name));
}

}  // namespace kelvo::serve
