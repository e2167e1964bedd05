#include "tunnel/server.h"

#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

#include "base/sys_error.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "tunnel.pb.h"
#include "tunnel/batch.h"
#include "tunnel/data.h"

namespace kelvo::tunnel {
namespace {

// An https local service hands over one record (at most 16 KiB) per read.
constexpr size_t kTLSRead = 16 * 1024;
// What a read asks for when the socket cannot say how much it holds (an end
// of stream or an error is coming), and the least a read buffer holds.
constexpr size_t kProbeRead = 4096;
// A read smaller than this waits for the gateway's window to grow, unless
// its streams start with less: many tiny messages would cost more than the
// wait.
constexpr size_t kMinRead = 16 * 1024;
// When the last exchange has ended, freed memory goes back to the system, at
// most this often.
constexpr int64_t kTrimEveryMs = 200;

h2::Status unknown(const Error& err) { return h2::Status{h2::Code::UNKNOWN, err.text()}; }

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string formatAddress(const sockaddr_storage& ss) { return net::detail::formatSockaddr(ss); }

}  // namespace

// One Dial call, on the loop thread from start to end.
//
// rx (gateway to local): received payload bytes are written to the local
// socket as they arrive, straight out of the engine's read buffer; what the
// socket does not take waits in `pending_`, and flow control credit goes back
// to the gateway only for bytes written, so the gateway can have at most its
// stream window outstanding. tx (local to gateway): one read at a time, no
// larger than what the stream may send now, framed in place and handed to
// the engine; the next read waits until the engine has framed it.
class Tunnel::Exchange final : public h2::StreamHandler {
 public:
  Exchange(Tunnel& t, h2::ServerCall& call, uint64_t id) : t_(t), call_(call), id_(id) {}
  ~Exchange() override { closeLocal(); }

  void start() {
    t_.live_.emplace(id_, this);
    t_.queueDial(id_);
  }

  // A dial slot is ours.
  void startDial() {
    holdsSlot_ = true;
    if (auto addrs = NumericAddresses(t_.hostName_, t_.port_)) {
      resolved(std::move(*addrs));
      return;
    }
    state_ = State::Resolving;
    Tunnel& t = t_;
    uint64_t id = id_;
    t_.resolver_.lookup(t_.hostName_, t_.port_, *t_.loop_, [&t, id](Result<Addresses> r) {
      auto it = t.live_.find(id);
      if (it != t.live_.end() && it->second->state_ == State::Resolving) {
        it->second->resolved(std::move(r));
      }
    });
  }

  bool queued() const { return state_ == State::Queued; }

  void onMessageBegin(size_t length) override { reader_.begin(length); }

  void onMessageData(const char* data, size_t len) override {
    if (!finished_) {
      reader_.data(data, len, [this](const char* p, size_t n, size_t credit, bool inInput) {
        if (!finished_) {
          deliver(p, n, credit, inInput);
        }
      });
    }
  }

  void onMessageEnd() override {
    bool ok = reader_.end([this](const char* p, size_t n, size_t credit, bool) {
      if (!finished_) {
        deliver(p, n, credit);
      }
    });
    if (!ok) {
      finishWith(h2::Status{h2::Code::INTERNAL,
                            "grpc: error unmarshalling request: proto: cannot parse invalid "
                            "wire-format data"});
    }
  }

  void onDataBatchEnd() override { flushBatch(); }

  void onHalfClose() override {
    flushBatch();
    gatewayDone_ = true;
    armIdle();
    maybeShutdown();
  }

  void onSendDone() override {
    sending_ = false;
    bool tlsHolds = tls_ && (readWait_ != POLLIN || tls_->holdsInput());
    if (state_ == State::Open && (tlsHolds || buf_.big())) {
      // TLS: the connection holds bytes that the socket cannot announce, or
      // the last read stopped with its buffer full. A big buffer: a busy
      // stream reads into it again now rather than give it back and have
      // fresh pages mapped for the next message; a read that finds nothing
      // gives it back.
      readLocal();
      return;
    }
    buf_.dropBig();
    updateInterest();
  }

  void onWindow() override {
    waitingWindow_ = false;
    if (state_ == State::Open && !sending_) {
      readLocal();
    }
  }

  void onEnd() override {
    finished_ = true;
    closeLocal();
    t_.live_.erase(id_);
    if (t_.live_.empty()) {
      t_.fellIdle();
    }
  }

 private:
  enum class State { Queued, Resolving, Connecting, Handshaking, Open, Closed };

  // ---- dialing ----

  void resolved(Result<Addresses> r) {
    if (!r.ok()) {
      dialFailed(r.error());
      return;
    }
    addrs_ = std::move(*r);
    next_ = 0;
    connectNext();
  }

  void connectNext() {
    state_ = State::Connecting;
    while (next_ < addrs_.size()) {
      const Address& a = addrs_[next_++];
      target_ = formatAddress(a.addr);
      net::Fd fd(::socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!fd) {
        lastErr_ = Error::make("dial tcp " + target_ + ": socket: " + ErrnoText(errno));
        continue;
      }
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0 &&
          errno != EINPROGRESS) {
        lastErr_ = Error::make("dial tcp " + target_ + ": connect: " + ErrnoText(errno));
        continue;
      }
      fd_ = std::move(fd);
      if (!holdsSocket_) {
        holdsSocket_ = true;
        t_.maxSockets_ = std::max(t_.maxSockets_, ++t_.sockets_);
      }
      setInterest(fd_.get(), EPOLLOUT);
      return;
    }
    dialFailed(lastErr_.ok() ? Error::make("dial tcp: lookup " + t_.hostName_ + ": no addresses")
                             : lastErr_);
  }

  void connectReady() {
    if (Error err = net::detail::finishConnect(fd_.get(), target_, net::DialOptions{}); !err.ok()) {
      lastErr_ = err;
      dropIo();
      fd_.close();
      connectNext();
      return;
    }
    if (!t_.tlsCfg_) {
      opened();
      return;
    }
    dropIo();
    auto tls = net::ClientTLS(std::move(fd_), *t_.tlsCfg_, t_.hostName_);
    if (!tls.ok()) {
      dialFailed(tls.error());
      return;
    }
    tls_ = std::move(*tls);
    state_ = State::Handshaking;
    timer_ = t_.loop_->after(t_.options_.handshakeTimeout, [&t = t_, id = id_] {
      auto it = t.live_.find(id);
      if (it != t.live_.end()) {
        it->second->timer_ = 0;
        it->second->dialFailed(Error::make("tls handshake: i/o timeout"));
      }
    });
    handshakeStep();
  }

  void handshakeStep() {
    net::TryResult r = tls_->tryHandshake();
    if (!r.err.ok()) {
      dialFailed(r.err);
      return;
    }
    if (r.wait != 0) {
      setInterest(tls_->fd(), r.wait == POLLIN ? EPOLLIN : EPOLLOUT);
      return;
    }
    cancelTimer();
    opened();
  }

  void opened() {
    state_ = State::Open;
    releaseSlot();
    writePending();
    if (finished_) {
      return;
    }
    maybeShutdown();
    if (finished_) {
      return;
    }
    readLocal();
  }

  void dialFailed(const Error& err) {
    t_.log_.error("upstream error",
                  {Field::string("host", t_.host_), Field::string("error", err.text())});
    finishWith(unknown(err.wrap("dialing " + t_.host_)));
  }

  // ---- the local socket ----

  int localFd() const { return tls_ ? tls_->fd() : fd_.get(); }

  void setInterest(int fd, uint32_t events) {
    if (events == 0 && io_ == 0) {
      return;
    }
    if (io_ != 0) {
      t_.loop_->modify(io_, events);
      return;
    }
    auto io = t_.loop_->add(fd, events, [&t = t_, id = id_](uint32_t ev) {
      auto it = t.live_.find(id);
      if (it != t.live_.end()) {
        it->second->onLocalEvent(ev);
      }
    });
    if (!io.ok()) {
      finishWith(unknown(io.error().wrap("rx/tx error")));
      return;
    }
    io_ = *io;
  }

  void dropIo() {
    if (io_ != 0) {
      t_.loop_->remove(io_);
      io_ = 0;
    }
  }

  void onLocalEvent(uint32_t events) {
    switch (state_) {
      case State::Connecting:
        connectReady();
        return;
      case State::Handshaking:
        handshakeStep();
        return;
      case State::Open:
        break;
      default:
        return;
    }
    const bool writable = events & (EPOLLOUT | EPOLLERR | EPOLLHUP);
    const bool readable = events & (EPOLLIN | EPOLLERR | EPOLLHUP);
    if (!pending_.empty() && (writable || (tls_ && writeWait_ == POLLIN && readable))) {
      writePending();
    } else if (shutdownWait_) {
      maybeShutdown();
    }
    if (!finished_ && wantRead() && (readable || (tls_ && readWait_ == POLLOUT && writable))) {
      readLocal();
    } else if (!finished_) {
      updateInterest();
      if (interest() == 0 && (events & (EPOLLHUP | EPOLLERR))) {
        // Nobody reads or writes it now, and a hung-up socket would report
        // itself every round: unwatched until there is something to do.
        dropIo();
      }
    }
  }

  bool wantRead() const { return !sending_ && !waitingWindow_ && !finished_; }

  void updateInterest() {
    if (state_ != State::Open || finished_) {
      return;
    }
    setInterest(localFd(), interest());
  }

  uint32_t interest() const {
    uint32_t events = 0;
    if (wantRead()) {
      events |= (tls_ && readWait_ == POLLOUT) ? EPOLLOUT : EPOLLIN;
    }
    if (!pending_.empty() || shutdownWait_) {
      events |= (tls_ && writeWait_ == POLLIN) ? EPOLLIN : EPOLLOUT;
    }
    return events;
  }

  // Worded as the TCP connection's own errors. The local address is looked
  // up only here: a connection that never fails never needs it.
  Error socketError(const char* op, int err) const {
    return Error::make(std::string(op) + " tcp " + net::detail::localAddress(fd_.get()) + "->" +
                       target_ + ": " + ErrnoText(err));
  }

  net::TryResult localRead(char* buf, size_t len) {
    if (tls_) {
      return tls_->tryRead(buf, len);
    }
    ssize_t n = ::recv(fd_.get(), buf, len, 0);
    if (n > 0) {
      return {static_cast<size_t>(n), {}};
    }
    if (n == 0) {
      return {0, errEOF()};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      return {0, {}, POLLIN};
    }
    return {0, socketError("read", errno)};
  }

  net::TryResult localWrite(const char* buf, size_t len) {
    if (tls_) {
      return tls_->tryWrite(buf, len);
    }
    ssize_t n = ::send(fd_.get(), buf, len, MSG_NOSIGNAL);
    if (n >= 0) {
      size_t wrote = static_cast<size_t>(n);
      return {wrote, {}, static_cast<short>(wrote < len ? POLLOUT : 0)};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      return {0, {}, POLLOUT};
    }
    return {0, socketError("write", errno)};
  }

  // ---- tx: local to gateway ----

  void readLocal() {
    if (state_ != State::Open || !wantRead()) {
      buf_.dropBig();
      updateInterest();
      return;
    }
    size_t window = call_.sendWindow();
    if (window == 0 || (window < kMinRead && window < call_.initialSendWindow() / 2)) {
      buf_.dropBig();
      waitingWindow_ = true;
      call_.waitForWindow();
      updateInterest();
      return;
    }
    size_t limit = std::min(window, kMaxMessageRead);
    size_t want = tls_ ? std::min(limit, kTLSRead) : buf_.plainWant(fd_.get(), limit, kProbeRead);
    char* payload = buf_.reserve(want, kProbeRead);
    net::TryResult r = localRead(payload, want);
    readWait_ = r.wait;
    if (tls_ && r.n > 0 && r.wait == 0 && !tls_->holdsInput()) {
      readWait_ = POLLIN;  // another read would only hear that the socket is empty
    }
    buf_.readDone(want, r.n);
    if (r.n > 0) {
      size_t header = WriteDataHeader(payload, r.n);
      sending_ = true;
      if (gatewayDone_) {
        armIdle();
      }
      call_.sendInPlace(payload - header, header + r.n);
      updateInterest();
      return;
    }
    if (!r.err.ok()) {
      if (r.err.is(errEOF())) {
        // The local service is done: so is the call, with OK.
        finishWith(h2::Status{});
      } else {
        finishWith(unknown(r.err.wrap("0 bytes read").wrap("rx/tx error")));
      }
      return;
    }
    buf_.dropBig();
    updateInterest();
  }

  // ---- rx: gateway to local ----

  // `stable`: `p` stays valid until the engine's onDataBatchEnd, so the
  // bytes can wait there and go out with the rest of the batch in one
  // system call.
  void deliver(const char* p, size_t n, size_t credit, bool stable = false) {
    if (n == 0) {
      call_.consume(credit);
      return;
    }
    if (stable && !tls_ && state_ == State::Open && pending_.empty() && !shutDown_ && !finished_ &&
        batch_.size() < kMaxBatch) {
      batch_.push_back({p, n, credit});
      return;
    }
    flushBatch();
    if (finished_) {
      return;
    }
    size_t wrote = 0;
    if (state_ == State::Open && pending_.empty() && !shutDown_) {
      net::TryResult w = localWrite(p, n);
      writeWait_ = w.wait;
      if (!w.err.ok()) {
        finishWith(unknown(w.err.wrap("tx to conn").wrap("rx/tx error")));
        return;
      }
      wrote = w.n;
    }
    if (wrote == n) {
      call_.consume(credit);
      return;
    }
    if (credit == n && wrote > 0) {
      // Payload bytes pay for themselves, so written ones can go back now.
      call_.consume(wrote);
      credit -= wrote;
    }
    pending_.append(p + wrote, n - wrote, credit);
    updateInterest();
  }

  // Writes the batch with one writev; what the socket does not take waits in
  // `pending_`, in order.
  void flushBatch() {
    if (batch_.empty()) {
      return;
    }
    int err = WriteBatch(
        fd_.get(), batch_, [this](size_t credit) { call_.consume(credit); },
        [this](const char* p, size_t n, size_t credit) { pending_.append(p, n, credit); });
    batch_.clear();
    if (err != 0) {
      finishWith(unknown(socketError("write", err).wrap("tx to conn").wrap("rx/tx error")));
      return;
    }
    if (!pending_.empty()) {
      writeWait_ = POLLOUT;
      updateInterest();
    }
  }

  void writePending() {
    while (!pending_.empty() && !finished_) {
      net::TryResult w = localWrite(pending_.data(), pending_.size());
      writeWait_ = w.wait;
      pending_.written(w.n, [this](size_t credit) { call_.consume(credit); });
      if (!w.err.ok()) {
        finishWith(unknown(w.err.wrap("tx to conn").wrap("rx/tx error")));
        return;
      }
      if (w.wait != 0) {
        updateInterest();
        return;
      }
    }
    pending_.release();
    maybeShutdown();
    updateInterest();
  }

  // Passes the gateway's end of its stream on to the local service once
  // everything before it is written.
  void maybeShutdown() {
    if (!gatewayDone_ || shutDown_ || state_ != State::Open || !pending_.empty() ||
        !batch_.empty() || finished_) {
      return;
    }
    if (!tls_) {
      ::shutdown(fd_.get(), SHUT_WR);
      shutDown_ = true;
      return;
    }
    net::TryResult r = tls_->tryCloseWrite();
    if (!r.err.ok()) {
      finishWith(unknown(r.err.wrap("tx to conn").wrap("rx/tx error")));
      return;
    }
    shutdownWait_ = r.wait != 0;
    writeWait_ = r.wait;
    shutDown_ = !shutdownWait_;
    updateInterest();
  }

  void armIdle() {
    cancelTimer();
    timer_ = t_.loop_->after(t_.options_.halfCloseIdle, [&t = t_, id = id_] {
      auto it = t.live_.find(id);
      if (it != t.live_.end()) {
        it->second->timer_ = 0;
        // The gateway ended long ago and the service says nothing more.
        it->second->finishWith(h2::Status{});
      }
    });
  }

  void cancelTimer() {
    if (timer_ != 0) {
      t_.loop_->cancel(timer_);
      timer_ = 0;
    }
  }

  // ---- the end ----

  void finishWith(h2::Status status) {
    if (finished_) {
      return;
    }
    finished_ = true;
    closeLocal();
    call_.finish(std::move(status));
  }

  void releaseSlot() {
    if (holdsSlot_) {
      holdsSlot_ = false;
      t_.dialDone();
    }
  }

  void closeLocal() {
    cancelTimer();
    dropIo();
    if (tls_) {
      (void)tls_->close();
      tls_.reset();
    }
    fd_.close();
    if (holdsSocket_) {
      holdsSocket_ = false;
      --t_.sockets_;
    }
    if (state_ != State::Closed) {
      state_ = State::Closed;
      releaseSlot();
    }
    buf_.drop();
    pending_.release();
    reader_.reset();
    batch_.clear();
  }

  Tunnel& t_;
  h2::ServerCall& call_;
  const uint64_t id_;
  State state_ = State::Queued;
  bool holdsSlot_ = false;
  bool holdsSocket_ = false;  // counted in the tunnel's sockets_
  bool finished_ = false;

  Addresses addrs_;
  size_t next_ = 0;
  Error lastErr_;
  std::string target_;

  net::Fd fd_;
  net::TLSConnPtr tls_;
  h2::Loop::IoId io_ = 0;
  h2::Loop::TimerId timer_ = 0;  // the handshake limit, then the half-close idle limit
  short readWait_ = 0;           // what TLS waits for before reading on
  short writeWait_ = 0;          // ... before writing on

  DataReader reader_;
  PendingBytes pending_;
  std::vector<Piece> batch_;  // received bytes still in the engine's buffer
  bool gatewayDone_ = false;
  bool shutDown_ = false;
  bool shutdownWait_ = false;

  ReadBuffer buf_;
  bool sending_ = false;
  bool waitingWindow_ = false;
};

Tunnel::Tunnel(std::string host, std::shared_ptr<const net::TLSConfig> tlsCfg, Logger log,
               TunnelOptions options)
    : host_(std::move(host)), tlsCfg_(std::move(tlsCfg)), log_(std::move(log)), options_(options) {
  if (auto hp = net::SplitHostPort(host_); hp.ok()) {
    hostName_ = hp->first;
    port_ = hp->second;
  }
}

Tunnel::~Tunnel() {
  if (loop_ != nullptr) {
    // Answers the resolver posted earlier must not run on a gone tunnel.
    loop_->call([] {});
  }
}

h2::Status Tunnel::echo(std::string_view request, std::string& response) const {
  ::tunnel::Data in;
  if (!in.ParseFromArray(request.data(), static_cast<int>(request.size()))) {
    return h2::Status{h2::Code::INTERNAL,
                      "grpc: error unmarshalling request: proto: cannot parse invalid wire-format "
                      "data"};
  }
  ::tunnel::Data out;
  out.set_data(std::move(*in.mutable_data()));
  response = out.SerializeAsString();
  return {};
}

std::unique_ptr<h2::StreamHandler> Tunnel::dial(h2::ServerCall& call) {
  auto ex = std::make_unique<Exchange>(*this, call, nextId_++);
  ex->start();
  return ex;
}

void Tunnel::queueDial(uint64_t id) {
  if (dialing_ < options_.maxDials) {
    ++dialing_;
    live_.at(id)->startDial();
    return;
  }
  waiting_.push_back(id);
}

void Tunnel::dialDone() {
  --dialing_;
  while (dialing_ < options_.maxDials && !waiting_.empty()) {
    uint64_t id = waiting_.front();
    waiting_.pop_front();
    auto it = live_.find(id);
    if (it != live_.end() && it->second->queued()) {
      ++dialing_;
      // Later in this round: the exchange that freed the slot may be in the
      // middle of ending.
      loop_->defer([this, id] {
        auto it = live_.find(id);
        if (it != live_.end() && it->second->queued()) {
          it->second->startDial();
        } else {
          dialDone();
        }
      });
    }
  }
}

Tunnel::Counts Tunnel::countsForTest() {
  Counts counts;
  loop_->call([&] {
    size_t waiting = 0;
    for (uint64_t id : waiting_) {
      auto it = live_.find(id);
      waiting += it != live_.end() && it->second->queued() ? 1 : 0;
    }
    counts = {live_.size(), dialing_, waiting, sockets_, maxSockets_};
  });
  return counts;
}

void Tunnel::fellIdle() {
  int64_t now = nowMs();
  if (now - lastTrim_ >= kTrimEveryMs) {
    lastTrim_ = now;
    ::malloc_trim(0);
  }
}

h2::Service Tunnel::service(h2::Server& server) {
  loop_ = &server.loop();
  h2::Service s;
  s.name = "tunnel.Tunnel";
  s.methods.push_back(
      {"Echo", [this](std::string_view req, std::string& resp) { return echo(req, resp); }, {}});
  s.methods.push_back({"Dial", {}, [this](h2::ServerCall& call) { return dial(call); }});
  return s;
}

std::unique_ptr<Tunnel> NewTunnel(std::string host, std::shared_ptr<const net::TLSConfig> tlsCfg,
                                  Logger log, TunnelOptions options) {
  return std::make_unique<Tunnel>(std::move(host), std::move(tlsCfg), std::move(log), options);
}

void RegisterTunnelServer(h2::Server& server, Tunnel& tunnel) {
  server.registerService(tunnel.service(server));
}

}  // namespace kelvo::tunnel
