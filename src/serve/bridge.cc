#include "serve/bridge.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

namespace kelvo::serve {
namespace {

// Large enough that a bulk transfer moves in few system calls; two per
// bridge, and a process has only a handful of bridges.
constexpr size_t kBufSize = 256 * 1024;

// Chunks relayed per wake-up before other descriptors get their turn.
constexpr int kRoundsPerTurn = 16;

// One direction's chunk in flight: read but not yet written in full.
struct Chunk {
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kBufSize);
  size_t off = 0;
  size_t len = 0;
  bool empty() const { return off == len; }
};

}  // namespace

// All relaying runs on the poller's thread, one step at a time, so the two
// directions share the connection without locking. Other threads only shut
// the sockets down (close), which the next step sees as the end.
class Bridge::Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(net::Poller* poller, net::ConnPtr conn, Fd sock, std::function<void()> onEnd)
      : poller_(poller),
        conn_(std::move(conn)),
        connFd_(conn_->fd()),
        sock_(std::move(sock)),
        onEnd_(std::move(onEnd)) {}

  // Whoever lets go last ends the relay, if nothing else has.
  ~Relay() { end(); }

  Error start() {
    if (Error err = SetNonBlocking(sock_.get()); !err.ok()) {
      return err;
    }
    auto onReady = [weak = weak_from_this()](uint32_t) {
      if (auto self = weak.lock()) {
        self->step();
      }
    };
    auto cw = poller_->add(connFd_, onReady);
    if (!cw.ok()) {
      return cw.error();
    }
    connWatch_ = std::move(*cw);
    auto sw = poller_->add(sock_.get(), onReady);
    if (!sw.ok()) {
      return sw.error();
    }
    sockWatch_ = std::move(*sw);
    // The connection is writable at once, so the first step runs promptly
    // and on the poller's thread; it then waits for what it needs.
    return poller_->arm(*connWatch_, EPOLLIN | EPOLLOUT);
  }

  // Any thread: ends both directions at once.
  void close() { end(); }

  bool done() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

  void forgetOnEnd() {
    std::lock_guard lock(mu_);
    onEnd_ = nullptr;
  }

 private:
  // On the poller's thread: moves what can be moved without waiting, then
  // waits for whatever blocks each direction.
  void step() {
    uint32_t connWant = 0;
    uint32_t sockWant = 0;
    bool progress = true;
    for (int round = 0; progress && round < kRoundsPerTurn; ++round) {
      progress = false;
      connWant = 0;
      sockWant = 0;
      // Up: connection → gRPC. A TLS read yields one record at a time; as
      // many as are there go to gRPC in one write, which it then takes in
      // one read.
      if (!upEnded_ && up_.empty()) {
        up_.off = 0;
        up_.len = 0;
        while (up_.len < kBufSize) {
          net::TryResult r = conn_->tryRead(up_.buf.get() + up_.len, kBufSize - up_.len);
          up_.len += r.n;
          if (r.n > 0) {
            progress = true;
            continue;
          }
          if (up_.len > 0) {
            break;  // a wait or an end comes again once these bytes are sent
          }
          if (r.wait != 0 && r.err.ok()) {
            connWant |= static_cast<uint32_t>(r.wait);
          } else {
            endUp();
            progress = true;
          }
          break;
        }
      }
      if (!upEnded_ && !up_.empty()) {
        ssize_t n = ::send(sock_.get(), up_.buf.get() + up_.off, up_.len - up_.off,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          up_.off += static_cast<size_t>(n);
          progress = true;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          sockWant |= EPOLLOUT;
        } else if (!(n < 0 && errno == EINTR)) {
          endUp();
          progress = true;
        }
      }
      // Down: gRPC → connection.
      if (down_.empty()) {
        ssize_t n = ::recv(sock_.get(), down_.buf.get(), kBufSize, MSG_DONTWAIT);
        if (n > 0) {
          down_.off = 0;
          down_.len = static_cast<size_t>(n);
          progress = true;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          sockWant |= EPOLLIN;
        } else if (!(n < 0 && errno == EINTR)) {
          // gRPC is done with this connection.
          end();
          return;
        }
      }
      if (!down_.empty()) {
        net::TryResult w = conn_->tryWrite(down_.buf.get() + down_.off, down_.len - down_.off);
        down_.off += w.n;
        if (!w.err.ok()) {
          end();
          return;
        }
        if (w.n > 0) {
          progress = true;
        }
        if (w.wait != 0) {
          connWant |= static_cast<uint32_t>(w.wait);
        }
      }
    }
    if (progress) {
      // Out of turns with work left: come back after the others. The
      // connection's socket is writable in all but the rarest cases.
      connWant = EPOLLIN | EPOLLOUT;
      sockWant = EPOLLIN | EPOLLOUT;
    }
    Error err;
    {
      // Under the lock: once `end` has removed the watches, a descriptor
      // number may already belong to someone else.
      std::lock_guard lock(mu_);
      if (ended_) {
        return;
      }
      if (connWant != 0) {
        err = poller_->arm(*connWatch_, connWant);
      }
      if (err.ok() && sockWant != 0) {
        err = poller_->arm(*sockWatch_, sockWant);
      }
    }
    if (!err.ok()) {
      end();
    }
  }

  // The connection has nothing more for gRPC (the peer is gone, or gRPC
  // stopped reading). What gRPC has already written still goes out: the
  // down direction drains it, then sees the end and ends the relay. A
  // half-close would leave it to gRPC to notice, which a client channel
  // without calls may not do for a long time, so both ways are shut.
  void endUp() {
    upEnded_ = true;
    ::shutdown(sock_.get(), SHUT_RDWR);
  }

  // Ends both directions, from any thread: the watches go first, then the
  // connection is closed (a close-notify where one can still be sent, which
  // also wakes a step using it) and gRPC's side of the pair is shut down.
  void end() {
    std::function<void()> onEnd;
    {
      std::lock_guard lock(mu_);
      if (ended_) {
        return;
      }
      ended_ = true;
      onEnd = std::move(onEnd_);
      if (connWatch_) {
        poller_->remove(*connWatch_);
      }
      if (sockWatch_) {
        poller_->remove(*sockWatch_);
      }
    }
    (void)conn_->close();
    ::shutdown(sock_.get(), SHUT_RDWR);
    if (onEnd) {
      onEnd();
    }
  }

  net::Poller* const poller_;
  const net::ConnPtr conn_;
  const int connFd_;  // for registering only; closing goes through conn_
  const Fd sock_;
  mutable std::mutex mu_;
  bool ended_ = false;           // guarded by mu_
  std::function<void()> onEnd_;  // guarded by mu_
  // Set by start, before any step can run; removed under mu_.
  std::shared_ptr<net::Poller::Watch> connWatch_;
  std::shared_ptr<net::Poller::Watch> sockWatch_;
  Chunk up_;
  bool upEnded_ = false;
  Chunk down_;
};

Bridge::Bridge(net::ConnPtr conn, Fd sock, std::function<void()> onEnd) {
  auto poller = net::Poller::shared();
  relay_ = std::make_shared<Relay>(poller.ok() ? poller->get() : nullptr, std::move(conn),
                                   std::move(sock), std::move(onEnd));
  if (!poller.ok()) {
    relay_->close();
    return;
  }
  poller_ = std::move(*poller);
  if (Error err = relay_->start(); !err.ok()) {
    relay_->close();
  }
}

Bridge::~Bridge() {
  relay_->forgetOnEnd();
  close();
}

void Bridge::close() { relay_->close(); }

bool Bridge::done() const { return relay_->done(); }

}  // namespace kelvo::serve
