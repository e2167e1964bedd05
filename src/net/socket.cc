/*
 * Implements the closing rules for a socket that several threads share, waits bounded by a
 * deadline, and the outbound TCP connect. SharedSocket counts the operations in flight under a
 * mutex. That lets close() shut the socket down at once, while the descriptor is released by
 * whichever of close() or the last leave() runs when no operation is left. waitFd polls a
 * descriptor together with an optional eventfd, which CancelWaker signals from a context's stop
 * callback, so a wait ends on readiness, the deadline or cancellation. connectSocket resolves an
 * address, then for each result calls startConnect, waits for writability if needed, and calls
 * finishConnect.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/sys_error.h"

namespace kelvo::net {

namespace {

// Payload of the deadline error; both queries always answer true, so callers can tell a timeout
// apart from other failures.
class TimeoutPayload final : public ErrorPayload {
 public:
  bool timeout() const override { return true; }
  bool temporary() const override { return true; }
};

}  // namespace

// Built once on first call and returned by reference, so every caller gets the same Error object.
const Error& errConnClosed() {
  static const Error kErr = Error::make("use of closed network connection");
  return kErr;
}

const Error& errDeadlineExceeded() {
  // The payload is what makes timeout() and temporary() true on this error.
  static const Error kErr = Error::withPayload("i/o timeout", std::make_shared<TimeoutPayload>());
  return kErr;
}

// Default for connections without non-waiting forms: zero bytes, an error, and a wait of 0, so
// callers are not told to poll.
TryResult Conn::tryRead(char*, size_t) {
  return {0, Error::make("read: this connection cannot be used without waiting"), 0};
}

TryResult Conn::tryWrite(const char*, size_t) {
  return {0, Error::make("write: this connection cannot be used without waiting"), 0};
}

namespace detail {

// Runs under mu_ so it cannot interleave with close() deciding whether to release the descriptor.
// inflight_ grows only when a descriptor is returned, and OpGuard calls leave() only in that case,
// so the count stays balanced.
int SharedSocket::enter() {
  std::lock_guard lock(mu_);
  if (closed_.load(std::memory_order_relaxed)) {
    return -1;
  }
  ++inflight_;
  return raw_;
}

void SharedSocket::leave() {
  std::lock_guard lock(mu_);
  // The last operation out after close() releases the descriptor. Example: two readers inside,
  // close() shuts down but keeps fd_; the first leave() drops the count to 1, the second to 0 and
  // closes.
  if (--inflight_ == 0 && closed_.load(std::memory_order_relaxed)) {
    fd_.close();
  }
}

bool SharedSocket::close() {
  std::lock_guard lock(mu_);
  if (closed_.load(std::memory_order_relaxed)) {
    return false;
  }
  // Set before the shutdown, so a call woken by it that checks closed() sees true and reports
  // errConnClosed instead of the EOF or error the shutdown causes.
  closed_.store(true, std::memory_order_release);
  // shutdown, not close, is what wakes a thread blocked in recv/send/poll.
  ::shutdown(raw_, SHUT_RDWR);
  // With operations still inside, the descriptor stays open until the last leave().
  if (inflight_ == 0) {
    fd_.close();
  }
  return true;
}

// Holds an operation slot for the whole poll so the descriptor number cannot be released and
// reused while poll still names it. A shutdown makes the socket ready, so this usually returns
// success, and the caller's next call sees the closed state.
Error waitReady(SharedSocket& s, short events, Deadline deadline) {
  OpGuard op(s);
  if (op.fd() < 0) {
    return errConnClosed();
  }
  if (Error err = waitFd(op.fd(), events, deadline); !err.ok()) {
    return s.closed() ? errConnClosed() : err;
  }
  return {};
}

// On failure err_ is kept and cb_ stays empty, so no callback writes to a missing descriptor.
CancelWaker::CancelWaker(const Context& ctx) : efd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!efd_) {
    err_ = ErrnoError("eventfd", errno);
    return;
  }
  int fd = efd_.get();
  // If the token is already stopped, the callback runs at once in this constructor. The counter
  // written here is never read back, so the eventfd stays readable and every later poll on it
  // wakes at once.
  cb_.emplace(ctx.token(), std::function<void()>([fd] {
                uint64_t one = 1;
                [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
              }));
}

// The remaining time is recomputed on every pass, so EINTR retries and spurious returns never
// stretch the deadline.
Error waitFd(int fd, short events, Deadline deadline, int wakeFd) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return errDeadlineExceeded();
      }
      // Round up so a wake-up never lands just before the deadline and spins.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // Capped so the value fits an int. Example: 2.3 ms left rounds up to 3.
      timeoutMs = ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
    }
    // The second entry counts only when wakeFd >= 0; otherwise poll is given a count of 1 and
    // ignores it.
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ErrnoError("poll", errno);
    }
    // Checked before readiness, so cancellation wins when both fire together.
    if (wakeFd >= 0 && fds[1].revents != 0) {
      return errContextCanceled();
    }
    // Any revents, POLLERR and POLLHUP included, counts as ready. A poll that returns 0 at the
    // timeout loops back, and the deadline check at the top then fails it.
    if (fds[0].revents != 0) {
      return {};
    }
  }
}

namespace {

void setOption(int fd, int level, int name, int value) {
  // These options cannot fail on a valid TCP socket; a failure would only
  // cost latency or liveness detection, never correctness.
  ::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

// Gives "a.b.c.d:port" or "[v6]:port", with the port converted from network byte order; any other
// family gives an empty string.
std::string formatSockaddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
    // Built by appending: GCC 12 sees a false overlap in "[" + std::string() at -O3.
    std::string out(1, '[');
    out += host;
    out += "]:";
    out += std::to_string(ntohs(sin6->sin6_port));
    return out;
  }
  return "";
}

// Empty string when getsockname fails, for example on a closed descriptor.
std::string localAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return "";
  }
  return formatSockaddr(ss);
}

std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return "";
  }
  return formatSockaddr(ss);
}

// Read-modify-write of the status flags so that only O_NONBLOCK changes.
Error setBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return ErrnoError("fcntl", errno);
  }
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) {
    return ErrnoError("fcntl", errno);
  }
  return {};
}

// Zero or negative means no deadline, matching DialOptions where a zero timeout means none.
Deadline deadlineFrom(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return std::nullopt;
  }
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

// Copied into a sockaddr_storage because that is the type formatSockaddr takes.
std::string peerOf(const addrinfo& ai) {
  sockaddr_storage ss{};
  std::memcpy(&ss, ai.ai_addr, ai.ai_addrlen);
  return formatSockaddr(ss);
}

// The socket is non-blocking, so connect returns EINPROGRESS instead of waiting. An immediate
// success leaves inProgress false and the caller can go straight to finishConnect.
Result<Fd> startConnect(const addrinfo& ai, bool& inProgress) {
  Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!fd) {
    return ErrnoError("dial tcp " + peerOf(ai) + ": socket", errno);
  }
  inProgress = false;
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      return ErrnoError("dial tcp " + peerOf(ai) + ": connect", errno);
    }
    inProgress = true;
  }
  return fd;
}

// SO_ERROR holds the outcome of the non-blocking connect, for example a refusal, and the error
// names the target.
Error finishConnect(int fd, const std::string& target, const DialOptions& options) {
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) {
    return ErrnoError("dial tcp " + target + ": connect", soerr);
  }
  setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (options.keepAlive.count() > 0) {
    // keepAlive is in seconds, so count() is the idle time and also the probe interval. With the
    // default of 15, the first probe goes out after 15 s idle and then one every 15 s.
    int secs = static_cast<int>(options.keepAlive.count());
    setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, secs);
    setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, secs);
  }
  if (options.userTimeout.count() > 0) {
    setOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(options.userTimeout.count()));
  }
  return {};
}

// Order: parse, check the context, check the waker, resolve. A cancelled context therefore returns
// ctx.err() before any lookup. A waker without an eventfd fails the dial, since cancellation could
// not interrupt its waits.
Result<Fd> connectSocket(const std::string& address, const DialOptions& options, Deadline deadline,
                         const CancelWaker& waker, const Context& ctx) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) {
    return hp.error().wrap("dial tcp " + address);
  }
  const auto& [host, port] = *hp;
  if (ctx.done()) {
    return ctx.err();
  }
  if (!waker.err().ok()) {
    return waker.err().wrap("dial tcp " + address);
  }

  // No AI_ADDRCONFIG: with only loopback configured glibc would then return
  // nothing at all, even for names that map to 127.0.0.1.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  // An empty host passes nullptr, which without AI_PASSIVE resolves to loopback addresses.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno.
    std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    return Error::make("dial tcp: lookup " + host + ": " + why);
  }
  // Frees the list on every return path below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);

  // Error from the most recent address that failed; returned when none succeed.
  Error last;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    bool inProgress = false;
    auto fd = startConnect(*ai, inProgress);
    if (!fd.ok()) {
      last = fd.error();
      continue;
    }
    if (inProgress) {
      // The same deadline covers every address, and the waker fd lets a cancellation interrupt
      // this poll.
      Error werr = waitFd(fd->get(), POLLOUT, deadline, waker.fd());
      if (!werr.ok()) {
        // A timeout or a cancellation ends the whole dial, not just this address.
        return werr.wrap("dial tcp " + peerOf(*ai));
      }
    }
    if (Error err = finishConnect(fd->get(), peerOf(*ai), options); !err.ok()) {
      last = err;
      continue;
    }
    return std::move(*fd);
  }
  // Each pass either returns or stores a failed error in last, so last is still ok only when the
  // list had no entries.
  if (last.ok()) {
    return Error::make("dial tcp: lookup " + host + ": no addresses");
  }
  return last;
}

}  // namespace detail
}  // namespace kelvo::net
