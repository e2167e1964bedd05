/*
 * Provides TCP connections, listeners, splitting of host and port, and dialing, built on the
 * shared socket helpers. TCPConn wraps a SharedSocket. Its read and write fetch the current
 * deadline on every pass, make one attempt through receive or transmit, and, when told to wait,
 * poll through waitReady before trying again. DialTCP connects through connectSocket and turns the
 * socket back to blocking, while StartDialTCP only starts a connect to a numeric address and
 * PendingDial::finish completes it. TCPListener keeps its listening socket in a SharedSocket so
 * that close() from another thread wakes accept.
 */
#include "net/tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/sys_error.h"
#include "net/socket.h"

namespace kelvo::net {

namespace {

using detail::OpGuard;

// Both addresses are read once at construction, so localAddr and remoteAddr still answer after
// close.
class TCPConn final : public detail::WithDeadlines<Conn> {
 public:
  explicit TCPConn(Fd fd)
      : sock_(std::move(fd)),
        local_(detail::localAddress(sock_.raw())),
        remote_(detail::peerAddress(sock_.raw())) {}

  // Without a deadline the socket's own blocking calls do the waiting, one
  // system call each; with one, the non-waiting forms and a poll bounded by
  // it (a deadline already past fails at once, bytes waiting or not). A
  // socket that is non-blocking itself waits in the poll either way.
  IoResult read(char* buf, size_t len) override {
    for (;;) {
      Deadline dl = readDeadline_.get();
      // A zero-length read skips the check and succeeds in receive. On a closed socket the error
      // is errConnClosed, not a timeout.
      if (len > 0 && detail::expired(dl)) {
        return {0, sock_.closed() ? errConnClosed() : errDeadlineExceeded()};
      }
      // The deadline is fetched again on every pass, so a deadline set from another thread takes
      // effect at the next attempt.
      TryResult r = receive(buf, len, dl ? MSG_DONTWAIT : 0);
      // A wait of 0 means finished: data, EOF or an error.
      if (r.wait == 0) {
        return {r.n, std::move(r.err)};
      }
      if (Error err = detail::waitReady(sock_, r.wait, dl); !err.ok()) {
        return {0, std::move(err)};
      }
    }
  }

  IoResult write(const char* buf, size_t len) override {
    size_t done = 0;
    for (;;) {
      Deadline dl = writeDeadline_.get();
      // done < len lets a zero-length write succeed even past its deadline; transmit then returns
      // 0 bytes and no error.
      if (detail::expired(dl) && done < len) {
        return {done, sock_.closed() ? errConnClosed() : errDeadlineExceeded()};
      }
      TryResult w = transmit(buf + done, len - done, dl ? MSG_DONTWAIT : 0);
      // Bytes already sent are kept even when transmit asks to wait, so the retry resumes at buf +
      // done.
      done += w.n;
      if (w.wait == 0) {
        return {done, std::move(w.err)};
      }
      if (Error err = detail::waitReady(sock_, w.wait, dl); !err.ok()) {
        return {done, std::move(err)};
      }
    }
  }

  // Always MSG_DONTWAIT, whatever the deadline; a wait of POLLIN tells the caller to poll the
  // descriptor itself.
  TryResult tryRead(char* buf, size_t len) override { return receive(buf, len, MSG_DONTWAIT); }
  TryResult tryWrite(const char* buf, size_t len) override {
    return transmit(buf, len, MSG_DONTWAIT);
  }

  // Always ok; a second close does nothing because SharedSocket::close returns false the second
  // time.
  Error close() override {
    sock_.close();
    return {};
  }

  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }

  // -1 once closed, even while operations in flight still hold the descriptor open.
  int fd() const override { return sock_.closed() ? -1 : sock_.raw(); }

 private:
  // One recv; `wait` is POLLIN when nothing was there yet.
  TryResult receive(char* buf, size_t len, int flags) {
    // The slot is held across recv so that a concurrent close() cannot release the number under
    // it.
    OpGuard op(sock_);
    if (op.fd() < 0) {
      return {0, errConnClosed()};
    }
    // Answered without recv, because recv returning 0 would be mistaken for EOF.
    if (len == 0) {
      return {};
    }
    ssize_t n;
    do {
      n = ::recv(op.fd(), buf, len, flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return {0, {}, POLLIN};
    }
    // Checked before n == 0: the shutdown done by close() makes a blocked recv return 0, which
    // must be reported as errConnClosed, not as the peer's EOF.
    if (sock_.closed()) {
      return {0, errConnClosed()};
    }
    if (n == 0) {
      return {0, errEOF()};
    }
    if (n < 0) {
      return {0, ioError("read", errno)};
    }
    return {static_cast<size_t>(n), {}};
  }

  // Sends until every byte is out, or `wait` is POLLOUT when the socket is full.
  TryResult transmit(const char* buf, size_t len, int flags) {
    OpGuard op(sock_);
    if (op.fd() < 0) {
      return {0, errConnClosed()};
    }
    size_t done = 0;
    while (done < len) {
      // MSG_NOSIGNAL turns a write to a reset peer into an EPIPE error instead of a SIGPIPE.
      ssize_t n = ::send(op.fd(), buf + done, len - done, MSG_NOSIGNAL | flags);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // Reports the bytes sent so far with POLLOUT; write adds them and resumes after them.
          return {done, {}, POLLOUT};
        }
        return {done, sock_.closed() ? errConnClosed() : ioError("write", errno)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }

  Error ioError(const char* op, int err) const {
    return ErrnoError(std::string(op) + " tcp " + local_ + "->" + remote_, err);
  }

  detail::SharedSocket sock_;
  const std::string local_;
  const std::string remote_;
};

class TCPAddr final : public Addr {
 public:
  explicit TCPAddr(std::string s) : s_(std::move(s)) {}
  std::string network() const override { return "tcp"; }
  std::string string() const override { return s_; }

 private:
  std::string s_;
};

}  // namespace

// Example "[::1]:8080": the last colon splits it into "[::1]" and "8080", then the brackets are
// stripped to "::1". "::1:80" gives host "::1", which is not bracketed and has a colon, so it is
// rejected. The port is not checked and may be empty, as in "h:".
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Error::make("address " + address + ": missing port in address");
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') {
      return Error::make("address " + address + ": missing ']' in address");
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error::make("address " + address + ": too many colons in address");
  }
  // Catches brackets left inside the host, for example "[[x]]:1", whose stripped host "[x]" still
  // has them.
  if (host.find_first_of("[]") != std::string::npos) {
    return Error::make("address " + address + ": unexpected bracket in address");
  }
  return std::pair{std::move(host), std::move(port)};
}

Result<ConnPtr> DialTCP(const Context& ctx, const std::string& address, DialOptions options) {
  // The waker is registered before the connect starts, so a cancellation during the connect wakes
  // its poll.
  detail::CancelWaker waker(ctx);
  auto fd =
      detail::connectSocket(address, options, detail::deadlineFrom(options.timeout), waker, ctx);
  if (!fd.ok()) {
    return fd.error();
  }
  // connectSocket returns a non-blocking socket; it is made blocking so that reads without a
  // deadline wait inside recv.
  if (Error err = detail::setBlocking(fd->get(), true); !err.ok()) {
    return err.wrap("dial tcp " + address);
  }
  return NewTCPConn(std::move(*fd));
}

// nullopt means the caller should use DialTCP: the address does not split, the host is empty, or
// the host or port is not numeric. AI_NUMERICHOST and AI_NUMERICSERV keep getaddrinfo from
// touching the network. Only the first result is tried, and the socket stays non-blocking, so the
// TCPConn does its waiting in poll.
std::optional<Result<PendingDial>> StartDialTCP(const std::string& address, DialOptions options) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) {
    return std::nullopt;
  }
  const auto& [host, port] = *hp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) {
    return std::nullopt;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);
  bool inProgress = false;
  auto fd = detail::startConnect(*list, inProgress);
  if (!fd.ok()) {
    // A socket or connect failure is a value holding an error, not nullopt.
    return Result<PendingDial>(fd.error());
  }
  return Result<PendingDial>(PendingDial(std::move(*fd), detail::peerOf(*list), options));
}

Result<ConnPtr> PendingDial::finish() {
  // Uses the same finishConnect and target text as connectSocket, so the errors read as DialTCP's
  // would.
  if (Error err = detail::finishConnect(fd_.get(), target_, options_); !err.ok()) {
    fd_.close();
    return err;
  }
  return NewTCPConn(std::move(fd_));
}

ConnPtr NewTCPConn(Fd fd) { return std::make_unique<TCPConn>(std::move(fd)); }

// port is filled in by Listen from the bound address.
struct TCPListener::Impl {
  Impl(Fd fd, std::string address) : sock(std::move(fd)), addr(std::move(address)) {}
  detail::SharedSocket sock;
  TCPAddr addr;
  uint16_t port = 0;
};

TCPListener::TCPListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TCPListener::~TCPListener() = default;

// An empty host with AI_PASSIVE resolves to the wildcard address; only the first result is bound.
Result<std::unique_ptr<TCPListener>> TCPListener::Listen(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) {
    return hp.error().wrap("listen tcp");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const auto& [host, port] = *hp;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    return Error::make("listen tcp: lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);
  Fd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return ErrnoError("listen tcp: socket", errno);
  }
  // SO_REUSEADDR lets the port be bound again while earlier connections on it are in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A burst of connections must queue, not be reset: the kernel caps the backlog.
  if (::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return ErrnoError("listen tcp " + address, errno);
  }
  std::string bound = detail::localAddress(fd.get());
  auto impl = std::make_unique<Impl>(std::move(fd), bound);
  auto colon = bound.rfind(':');
  impl->port = static_cast<uint16_t>(std::stoi(bound.substr(colon + 1)));
  return std::unique_ptr<TCPListener>(new TCPListener(std::move(impl)));
}

Result<Fd> TCPListener::acceptFd() {
  // The slot is held across accept4; close() shuts the listener down, which makes a blocked
  // accept4 return.
  OpGuard op(impl_->sock);
  if (op.fd() < 0) {
    return errConnClosed();
  }
  for (;;) {
    // No SOCK_NONBLOCK, so the accepted socket is blocking, as the header promises.
    Fd fd(::accept4(op.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    // Checked before the result, so anything returned once close() has run is reported as
    // errConnClosed.
    if (impl_->sock.closed()) {
      return errConnClosed();
    }
    if (fd) {
      int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    // Errors of the pending connection (reset before accept) are not the
    // listener's; try the next one.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
      continue;
    }
    return ErrnoError("accept tcp " + impl_->addr.string(), errno);
  }
}

Result<ConnPtr> TCPListener::accept() {
  auto fd = acceptFd();
  if (!fd.ok()) {
    return fd.error();
  }
  return NewTCPConn(std::move(*fd));
}

// Always ok; a repeated close does nothing.
Error TCPListener::close() {
  impl_->sock.close();
  return {};
}

const Addr& TCPListener::addr() const { return impl_->addr; }
uint16_t TCPListener::port() const { return impl_->port; }

}  // namespace kelvo::net
