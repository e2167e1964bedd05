#include "testing/h2_public_port.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>

#include "tunnel.pb.h"
#include "tunnel/data.h"

namespace kelvo::testing {
namespace {

// Each TCP read becomes one Data of at most this many bytes.
constexpr size_t kMaxRead = 1000000;
// What a read asks for when the socket cannot say how much it holds.
constexpr size_t kProbeRead = 4096;
// How long a closing connection may take to hand over what it still has
// and to hear the client's end.
constexpr auto kCloseLinger = std::chrono::seconds(10);
// How long accepting pauses when descriptors have run out.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr int kAcceptsPerRound = 64;

std::string errnoText(int e) { return std::strerror(e); }

}  // namespace

// One public connection and its stream, on the loop thread.
class H2PublicPort::Exchange {
 public:
  Exchange(H2PublicPort& port, uint64_t id, net::Fd fd)
      : port_(port), loop_(port.loop_), id_(id), fd_(std::move(fd)) {}
  // May run after the port is gone: touches the loop only.
  ~Exchange() {
    dropIo();
    if (timer_ != 0) {
      loop_.cancel(timer_);
    }
    if (call_ != nullptr) {
      // The relay finds nothing when the end comes.
      call_->cancel();
    }
  }

  Error start(h2::Client& agent);

  // ---- stream to socket ----

  void onMessageBegin(size_t length) { reader_.begin(length); }

  void onMessageData(const char* data, size_t len) {
    reader_.data(data, len,
                 [this](const char* p, size_t n, size_t credit, bool) { deliver(p, n, credit); });
  }

  void onMessageEnd() {
    if (!reader_.end(
            [this](const char* p, size_t n, size_t credit, bool) { deliver(p, n, credit); })) {
      fail();
    }
  }

  // Writes what it can now; the rest waits, and its credit with it.
  void deliver(const char* p, size_t n, size_t credit) {
    if (call_ == nullptr) {
      return;
    }
    if (n == 0) {
      call_->consume(credit);
      return;
    }
    size_t wrote = 0;
    if (pendingBytes() == 0 && fd_) {
      ssize_t w = ::send(fd_.get(), p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        call_->consume(credit);
        fail();
        return;
      }
      wrote = w > 0 ? static_cast<size_t>(w) : 0;
    }
    if (wrote == n) {
      call_->consume(credit);
      return;
    }
    if (credit == n && wrote > 0) {
      call_->consume(wrote);
      credit -= wrote;
    }
    pending_.append(p + wrote, n - wrote);
    segments_.push_back({n - wrote, credit});
    updateInterest();
  }

  size_t pendingBytes() const { return pending_.size() - pendingOff_; }

  void writePending() {
    while (pendingBytes() > 0) {
      ssize_t w = ::send(fd_.get(), pending_.data() + pendingOff_, pendingBytes(),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          break;
        }
        fail();
        return;
      }
      pendingOff_ += static_cast<size_t>(w);
      size_t done = static_cast<size_t>(w);
      while (done > 0) {
        Segment& s = segments_.front();
        size_t take = std::min(done, s.bytes);
        s.bytes -= take;
        done -= take;
        if (s.bytes == 0) {
          if (call_ != nullptr) {
            call_->consume(s.credit);
          }
          segments_.pop_front();
        }
      }
    }
    if (pendingBytes() == 0) {
      std::string().swap(pending_);
      pendingOff_ = 0;
      if (ended_) {
        finishSocket();
        return;
      }
    }
    updateInterest();
  }

  // ---- socket to stream ----

  bool wantRead() const { return call_ != nullptr && !sending_ && !waitingWindow_ && !tcpDone_; }

  void readSocket() {
    if (!wantRead()) {
      updateInterest();
      return;
    }
    size_t window = call_->sendWindow();
    if (window == 0) {
      waitingWindow_ = true;
      call_->waitForWindow();
      updateInterest();
      return;
    }
    int avail = 0;
    ::ioctl(fd_.get(), FIONREAD, &avail);
    size_t want = std::min(window, kMaxRead);
    want = avail > 0 ? std::min(want, static_cast<size_t>(avail)) : std::min(want, kProbeRead);
    if (bufCap_ < want) {
      buf_.reset(new char[tunnel::kDataHeaderRoom + want]);
      bufCap_ = want;
    }
    char* payload = buf_.get() + tunnel::kDataHeaderRoom;
    ssize_t n = ::recv(fd_.get(), payload, want, MSG_DONTWAIT);
    if (n > 0) {
      size_t header = tunnel::WriteDataHeader(payload, static_cast<size_t>(n));
      sending_ = true;
      call_->send(payload - header, header + static_cast<size_t>(n));
    } else if (n == 0) {
      // The client is done sending: so is the stream; the answer may go on.
      tcpDone_ = true;
      call_->closeSend();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      fail();
      return;
    }
    updateInterest();
  }

  void onSendDone() {
    sending_ = false;
    if (bufCap_ > 64 * 1024) {
      buf_.reset();
      bufCap_ = 0;
    }
    readSocket();
  }

  void onWindow() {
    waitingWindow_ = false;
    readSocket();
  }

  // ---- the end ----

  void onEnd(const h2::Status& status) {
    call_ = nullptr;
    ended_ = true;
    ok_ = status.ok();
    // Nothing more can be received; what was is handed over first.
    timer_ = loop_.after(kCloseLinger, [&p = port_, id = id_] {
      auto it = p.live_.find(id);
      if (it != p.live_.end()) {
        it->second->timer_ = 0;
        p.removeExchange(id);
      }
    });
    if (pendingBytes() == 0) {
      finishSocket();
    } else {
      updateInterest();
    }
  }

  // Everything received is written: on OK the client hears a clean end and
  // may read to it; otherwise the socket goes now.
  void finishSocket() {
    if (!ok_ || tcpDone_) {
      port_.removeExchange(id_);
      return;
    }
    ::shutdown(fd_.get(), SHUT_WR);
    draining_ = true;
    updateInterest();
  }

  // The client's reset or a socket error: the stream is cancelled and the
  // socket closed.
  void fail() {
    if (call_ != nullptr) {
      h2::ClientCall* call = call_;
      call_ = nullptr;
      call->cancel();
    }
    port_.removeExchange(id_);
  }

  void onSocket(uint32_t events) {
    if (draining_) {
      char sink[4096];
      for (;;) {
        ssize_t n = ::recv(fd_.get(), sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) {
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          return;
        }
        port_.removeExchange(id_);
        return;
      }
    }
    const bool writable = events & (EPOLLOUT | EPOLLERR | EPOLLHUP);
    const bool readable = events & (EPOLLIN | EPOLLERR | EPOLLHUP);
    if (pendingBytes() > 0 && writable) {
      writePending();
      if (port_.live_.find(id_) == port_.live_.end()) {
        return;
      }
    }
    if (readable && wantRead()) {
      readSocket();
    } else if (readable && ended_ && (events & (EPOLLERR | EPOLLHUP))) {
      // Gone while its last bytes wait: nobody will read them.
      port_.removeExchange(id_);
    } else {
      updateInterest();
    }
  }

  void updateInterest() {
    uint32_t events = 0;
    if (wantRead() || draining_) {
      events |= EPOLLIN;
    }
    if (pendingBytes() > 0) {
      events |= EPOLLOUT;
    }
    if (Error err = setInterest(events); !err.ok()) {
      fail();
    }
  }

  Error setInterest(uint32_t events) {
    if (events == 0) {
      // Not even watched for errors: a hung-up socket would report itself
      // every round while nobody may read it.
      dropIo();
      return {};
    }
    if (io_ != 0) {
      loop_.modify(io_, events);
      return {};
    }
    auto io = loop_.add(fd_.get(), events, [&p = port_, id = id_](uint32_t ev) {
      auto it = p.live_.find(id);
      if (it != p.live_.end()) {
        it->second->onSocket(ev);
      }
    });
    if (!io.ok()) {
      return io.error();
    }
    io_ = *io;
    return {};
  }

  void dropIo() {
    if (io_ != 0) {
      loop_.remove(io_);
      io_ = 0;
    }
  }

 private:
  struct Segment {
    size_t bytes;   // of pending_
    size_t credit;  // flow control given back once they are written
  };

  H2PublicPort& port_;
  h2::Loop& loop_;
  const uint64_t id_;
  net::Fd fd_;
  h2::Loop::IoId io_ = 0;
  h2::Loop::TimerId timer_ = 0;
  h2::ClientCall* call_ = nullptr;  // until the stream ends
  bool ended_ = false;
  bool ok_ = false;
  bool draining_ = false;

  tunnel::DataReader reader_;
  std::string pending_;
  size_t pendingOff_ = 0;
  std::deque<Segment> segments_;

  std::unique_ptr<char[]> buf_;
  size_t bufCap_ = 0;
  bool sending_ = false;
  bool waitingWindow_ = false;
  bool tcpDone_ = false;
};

// The stream's handler: a thin forwarder, since the exchange may outlive its
// stream (to hand over what it received) and the stream may outlive the port.
class H2PublicPort::Relay final : public h2::ClientStreamHandler {
 public:
  Relay(std::weak_ptr<H2PublicPort*> port, uint64_t id) : port_(std::move(port)), id_(id) {}
  void onMessageBegin(size_t length) override {
    if (Exchange* e = find()) {
      e->onMessageBegin(length);
    }
  }
  void onMessageData(const char* data, size_t len) override {
    if (Exchange* e = find()) {
      e->onMessageData(data, len);
    }
  }
  void onMessageEnd() override {
    if (Exchange* e = find()) {
      e->onMessageEnd();
    }
  }
  void onSendDone() override {
    if (Exchange* e = find()) {
      e->onSendDone();
    }
  }
  void onWindow() override {
    if (Exchange* e = find()) {
      e->onWindow();
    }
  }
  void onEnd(const h2::Status& status) override {
    if (Exchange* e = find()) {
      e->onEnd(status);
    }
  }

 private:
  Exchange* find();
  std::weak_ptr<H2PublicPort*> port_;
  const uint64_t id_;
};

Error H2PublicPort::Exchange::start(h2::Client& agent) {
  if (Error err = setInterest(EPOLLIN); !err.ok()) {
    return err;
  }
  call_ = &agent.stream("/tunnel.Tunnel/Dial", std::make_unique<Relay>(port_.self_, id_));
  return {};
}

H2PublicPort::Exchange* H2PublicPort::Relay::find() {
  auto port = port_.lock();
  if (!port) {
    return nullptr;
  }
  auto it = (*port)->live_.find(id_);
  return it == (*port)->live_.end() ? nullptr : it->second.get();
}

// ---- H2PublicPort ----------------------------------------------------------

Result<std::unique_ptr<H2PublicPort>> H2PublicPort::create(h2::Loop& loop, const std::string& host,
                                                           uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rv = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rv != 0) {
    return Error::make("listen tcp " + host + ": " + ::gai_strerror(rv));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);
  const std::string where = host + ":" + service;
  net::Fd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    return Error::make("listen tcp " + where + ": socket: " + errnoText(errno));
  }
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0) {
    return Error::make("listen tcp " + where + ": bind: " + errnoText(errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return Error::make("listen tcp " + where + ": listen: " + errnoText(errno));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  uint16_t bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  std::unique_ptr<H2PublicPort> p(new H2PublicPort(loop, std::move(fd), bound));
  std::promise<Error> added;
  loop.post([&] {
    auto io =
        loop.add(p->listener_.get(), EPOLLIN, [raw = p.get()](uint32_t) { raw->onAcceptable(); });
    if (io.ok()) {
      p->io_ = *io;
    }
    added.set_value(io.ok() ? Error() : io.error());
  });
  if (Error err = added.get_future().get(); !err.ok()) {
    return err.wrap("public port");
  }
  return p;
}

H2PublicPort::H2PublicPort(h2::Loop& loop, net::Fd listener, uint16_t port)
    : loop_(loop),
      listener_(std::move(listener)),
      port_(port),
      self_(std::make_shared<H2PublicPort*>(this)) {}

H2PublicPort::~H2PublicPort() {
  std::promise<void> done;
  loop_.post([&] {
    if (io_ != 0) {
      loop_.remove(io_);
      io_ = 0;
    }
    if (resume_ != 0) {
      loop_.cancel(resume_);
    }
    self_.reset();
    live_.clear();  // each cancels its stream and closes its socket
    listener_.close();
    done.set_value();
  });
  done.get_future().wait();
}

void H2PublicPort::onAcceptable() {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        return;
      }
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors: the connection waits in the backlog until some
        // are free again, instead of failing or spinning the loop.
        pauseAccepting();
        return;
      }
      continue;  // one connection's trouble (ECONNABORTED, EINTR)
    }
    net::Fd fd(c);
    ++accepted_;
    if (agent_ == nullptr || agent_->closed()) {
      continue;  // no agent: the connection closes
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint64_t id = nextId_++;
    auto e = std::make_unique<Exchange>(*this, id, std::move(fd));
    Exchange* raw = e.get();
    live_.emplace(id, std::move(e));
    if (Error err = raw->start(*agent_); !err.ok()) {
      live_.erase(id);
    }
  }
}

void H2PublicPort::pauseAccepting() {
  if (resume_ != 0) {
    return;
  }
  loop_.modify(io_, 0);
  resume_ = loop_.after(kAcceptPause, [this] {
    resume_ = 0;
    loop_.modify(io_, EPOLLIN);
  });
}

void H2PublicPort::removeExchange(uint64_t id) {
  // Later in the round: the exchange may be on the stack.
  auto it = live_.find(id);
  if (it == live_.end()) {
    return;
  }
  std::shared_ptr<Exchange> gone(it->second.release());
  live_.erase(it);
  loop_.defer([gone] {});
}

size_t H2PublicPort::connectionsForTest() {
  std::promise<size_t> n;
  loop_.post([&] { n.set_value(live_.size()); });
  return n.get_future().get();
}

uint64_t H2PublicPort::acceptedForTest() {
  std::promise<uint64_t> n;
  loop_.post([&] { n.set_value(accepted_); });
  return n.get_future().get();
}

}  // namespace kelvo::testing
