#include "gateway/relay.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "net/tls.h"

namespace kelvo::gateway {

namespace {

// What a TCP read asks for when the socket cannot say how much it holds.
constexpr size_t kProbeRead = 16 * 1024;
// What a TLS read gathers, from several records, into one Data, once a
// smaller read came back full.
constexpr size_t kTLSRead = 64 * 1024;
// What a TLS read asks for first: a request or a small answer fits, and a
// buffer this small comes and goes without the allocator asking the system
// for memory, where 64 KiB per request and visitor made it do so each time.
constexpr size_t kTLSFirstRead = 4096;
// How long a closing connection may take to hand over what it still has
// and to hear the visitor's end.
constexpr auto kCloseLinger = std::chrono::seconds(10);
// How long an answer of ours (a 503 page) may take to be read.
constexpr auto kRespondLinger = std::chrono::seconds(5);
// What a half-closed connection may still send us before it is cut.
constexpr size_t kDrainLimit = 1024 * 1024;

uint32_t epollOf(short wait) { return wait == POLLOUT ? EPOLLOUT : EPOLLIN; }

}  // namespace

// The stream's handler: a thin forwarder, since the relay may go before the
// stream ends (and the other way round).
class Relay::Handler final : public h2::ClientStreamHandler {
 public:
  explicit Handler(std::weak_ptr<Relay> relay) : relay_(std::move(relay)) {}
  void onMessageBegin(size_t length) override {
    if (auto r = relay_.lock()) {
      r->onMessageBegin(length);
    }
  }
  void onMessageData(const char* data, size_t len) override {
    if (auto r = relay_.lock()) {
      r->onMessageData(data, len);
    }
  }
  void onMessageEnd() override {
    if (auto r = relay_.lock()) {
      r->onMessageEnd();
    }
  }
  void onSendDone() override {
    if (auto r = relay_.lock()) {
      r->onSendDone();
    }
  }
  void onWindow() override {
    if (auto r = relay_.lock()) {
      r->onWindow();
    }
  }
  void onDataBatchEnd() override {
    if (auto r = relay_.lock()) {
      r->flushBatch();
    }
  }
  void onEnd(const h2::Status& status) override {
    if (auto r = relay_.lock()) {
      r->onEnd(status);
    }
  }

 private:
  std::weak_ptr<Relay> relay_;
};

Relay::Relay(h2::Loop& loop, net::ConnPtr conn, Options options, Hooks hooks, Metrics& metrics)
    : loop_(loop),
      conn_(std::move(conn)),
      options_(std::move(options)),
      hooks_(std::move(hooks)),
      metrics_(metrics) {}

Relay::~Relay() {
  if (io_ != 0) {
    loop_.remove(io_);
  }
  if (idleTimer_ != 0) {
    loop_.cancel(idleTimer_);
  }
  if (lingerTimer_ != 0) {
    loop_.cancel(lingerTimer_);
  }
  if (call_ != nullptr) {
    call_->cancel();
  }
  (void)conn_->close();
}

Error Relay::start(h2::Client& agent) {
  started_ = true;
  call_ = &agent.stream("/tunnel.Tunnel/Dial", std::make_unique<Handler>(weak_from_this()));
  touch();
  armIdle();
  if (!options_.preamble.empty()) {
    char* payload = buf_.reserve(options_.preamble.size(), 0);
    std::copy(options_.preamble.begin(), options_.preamble.end(), payload);
    sendMessage(payload, options_.preamble.size(), false);
    updateInterest();
    return {};
  }
  readConn();
  return {};
}

Error Relay::respond(std::string response) {
  responding_ = true;
  pending_.append(response.data(), response.size(), 0);
  lingerTimer_ = loop_.after(kRespondLinger, [this] {
    lingerTimer_ = 0;
    finish();
  });
  writePending();
  return {};
}

void Relay::abort() { finish(); }

// ---- stream to connection ----

void Relay::onMessageBegin(size_t length) { reader_.begin(length); }

void Relay::onMessageData(const char* data, size_t len) {
  reader_.data(data, len, [this](const char* p, size_t n, size_t credit, bool inInput) {
    deliver(p, n, credit, inInput);
  });
}

void Relay::onMessageEnd() {
  if (!reader_.end(
          [this](const char* p, size_t n, size_t credit, bool) { deliver(p, n, credit); })) {
    fail();
  }
}

// Writes what the connection takes now; the rest waits, and its credit with
// it. `stable`: `p` stays valid until the engine's batch ends, so the bytes
// can wait for the rest of the batch and go out in the same system call.
void Relay::deliver(const char* p, size_t n, size_t credit, bool stable) {
  if (call_ == nullptr || finished_) {
    return;
  }
  if (n == 0) {
    call_->consume(credit);
    return;
  }
  metrics_.bytesFromAgents.fetch_add(n);
  touch();
  if (stable && !options_.tls && pending_.empty() && batch_.size() < tunnel::kMaxBatch) {
    batch_.push_back({p, n, credit});
    return;
  }
  flushBatch();
  if (finished_) {
    return;
  }
  size_t wrote = 0;
  if (pending_.empty()) {
    net::TryResult w = conn_->tryWrite(p, n);
    wrote = w.n;
    if (!w.err.ok()) {
      call_->consume(credit);
      fail();
      return;
    }
    writeWait_ = w.wait;
  }
  if (wrote == n) {
    call_->consume(credit);
    return;
  }
  if (credit == n && wrote > 0) {
    call_->consume(wrote);
    credit -= wrote;
  }
  pending_.append(p + wrote, n - wrote, credit);
  updateInterest();
}

// Writes the batch with one writev; what the socket does not take waits in
// `pending_`, in order.
void Relay::flushBatch() {
  if (batch_.empty() || finished_) {
    batch_.clear();
    return;
  }
  auto pay = [this](size_t credit) {
    if (call_ != nullptr) {
      call_->consume(credit);
    }
  };
  auto keep = [this](const char* p, size_t n, size_t credit) { pending_.append(p, n, credit); };
  int err = tunnel::WriteBatch(conn_->fd(), batch_, pay, keep);
  batch_.clear();
  if (err != 0) {
    fail();
    return;
  }
  if (!pending_.empty()) {
    writeWait_ = POLLOUT;
    updateInterest();
  }
}

void Relay::writePending() {
  bool moved = false;
  while (!pending_.empty()) {
    net::TryResult w = conn_->tryWrite(pending_.data(), pending_.size());
    moved = moved || w.n > 0;
    pending_.written(w.n, [this](size_t credit) {
      if (call_ != nullptr) {
        call_->consume(credit);
      }
    });
    if (!w.err.ok()) {
      fail();
      return;
    }
    writeWait_ = w.wait;
    if (w.wait != 0) {
      break;
    }
  }
  if (moved) {
    touch();
  }
  if (pending_.empty()) {
    pending_.release();
    writeWait_ = 0;
    if (responding_ && !draining_) {
      halfClose();
      return;
    }
    if (ended_ && !draining_) {
      finishConn();
      return;
    }
  }
  updateInterest();
}

// ---- connection to stream ----

bool Relay::wantRead() const {
  return call_ != nullptr && !sending_ && !waitingWindow_ && !readDone_ && !finished_;
}

void Relay::sendMessage(char* payload, size_t n, bool visitorBytes) {
  size_t header = tunnel::WriteDataHeader(payload, n);
  sending_ = true;
  if (visitorBytes) {
    metrics_.bytesToAgents.fetch_add(n);
  }
  call_->sendInPlace(payload - header, header + n);
}

void Relay::readConn() {
  if (!wantRead()) {
    buf_.dropBig();
    updateInterest();
    return;
  }
  size_t window = call_->sendWindow();
  if (window == 0) {
    buf_.dropBig();
    waitingWindow_ = true;
    call_->waitForWindow();
    updateInterest();
    return;
  }
  size_t limit = std::min(window, tunnel::kMaxMessageRead);
  size_t want = options_.tls ? std::min(limit, buf_.filled() ? kTLSRead : kTLSFirstRead)
                             : buf_.plainWant(conn_->fd(), limit, kProbeRead);
  char* payload = buf_.reserve(want, options_.tls ? 0 : kProbeRead);
  size_t got = 0;
  bool eof = false;
  Error failed;
  readWait_ = 0;
  while (got < want) {
    net::TryResult r = conn_->tryRead(payload + got, want - got);
    got += r.n;
    if (!r.err.ok()) {
      if (r.err.is(errEOF())) {
        eof = true;
      } else {
        failed = r.err;
      }
      break;
    }
    if (r.wait != 0) {
      readWait_ = r.wait;
      break;
    }
    if (!options_.tls) {
      break;  // one receive is what the socket said it held
    }
    if (!tlsConn().holdsInput()) {
      // Another read would only hear from the socket that it is empty.
      readWait_ = POLLIN;
      break;
    }
  }
  buf_.readDone(want, got);
  if (!failed.ok()) {
    fail();
    return;
  }
  if (got > 0) {
    touch();
    sendMessage(payload, got);
  } else {
    // Idle: most visitors are, most of the time; they hold no buffer.
    buf_.drop();
  }
  if (eof) {
    // The visitor is done sending: so is the stream; the answer may go on.
    readDone_ = true;
    call_->closeSend();
  }
  updateInterest();
}

void Relay::onSendDone() {
  sending_ = false;
  bool quiet = options_.tls ? readWait_ == POLLIN && !tlsConn().holdsInput() : !buf_.big();
  if (quiet) {
    // The socket says when the visitor sends more; a read now would mostly
    // find nothing.
    updateInterest();
    return;
  }
  // TLS: the connection holds bytes that the socket cannot announce, or the
  // last read stopped with its buffer full. A big buffer: a busy visitor is
  // read into it again now rather than give it back and have fresh pages
  // mapped for the next message; a read that finds nothing gives it back.
  readConn();
}

void Relay::onWindow() {
  waitingWindow_ = false;
  readConn();
}

// ---- the end ----

void Relay::onEnd(const h2::Status& status) {
  if (ended_) {
    return;  // ended here already
  }
  call_ = nullptr;
  ended_ = true;
  endedOK_ = status.ok();
  reader_.reset();
  if (hooks_.streamEnded) {
    hooks_.streamEnded(&status);
  }
  // The trailers may have come in the same read as the last bytes.
  flushBatch();
  if (finished_) {
    return;
  }
  // Nothing more can be received; what was is handed over first.
  lingerTimer_ = loop_.after(kCloseLinger, [this] {
    lingerTimer_ = 0;
    finish();
  });
  if (pending_.empty()) {
    finishConn();
  } else {
    updateInterest();
  }
}

// Everything received is written: on OK the visitor hears a clean end and
// may read to it; otherwise the connection goes now.
void Relay::finishConn() {
  if (!endedOK_ || readDone_) {
    finish();
    return;
  }
  halfClose();
}

void Relay::halfClose() {
  if (options_.tls) {
    net::TLSConn* tls = &tlsConn();
    net::TryResult r = tls->tryCloseWrite();
    if (!r.err.ok() || r.wait != 0) {
      finish();  // a close-notify that cannot go out now: the end is near anyway
      return;
    }
  } else if (::shutdown(conn_->fd(), SHUT_WR) != 0) {
    finish();
    return;
  }
  draining_ = true;
  drainInput();
}

// After our half-close: reads and drops what the visitor still sends, so
// that closing with unread bytes does not reset the connection under the
// answer, until the visitor's end.
void Relay::drainInput() {
  char sink[16 * 1024];
  size_t total = 0;
  readWait_ = 0;
  while (total < kDrainLimit) {
    net::TryResult r = conn_->tryRead(sink, sizeof sink);
    total += r.n;
    if (!r.err.ok()) {
      finish();
      return;
    }
    if (r.wait != 0) {
      readWait_ = r.wait;
      updateInterest();
      return;
    }
  }
  finish();
}

void Relay::endStreamHere() {
  if (call_ == nullptr) {
    return;
  }
  h2::ClientCall* call = call_;
  call_ = nullptr;
  ended_ = true;
  reader_.reset();
  call->cancel();
  if (hooks_.streamEnded) {
    hooks_.streamEnded(nullptr);
  }
}

void Relay::fail() { finish(); }

void Relay::finish() {
  if (finished_) {
    return;
  }
  finished_ = true;
  endStreamHere();
  if (io_ != 0) {
    loop_.remove(io_);
    io_ = 0;
  }
  if (idleTimer_ != 0) {
    loop_.cancel(idleTimer_);
    idleTimer_ = 0;
  }
  if (lingerTimer_ != 0) {
    loop_.cancel(lingerTimer_);
    lingerTimer_ = 0;
  }
  (void)conn_->close();
  if (hooks_.done) {
    hooks_.done();
  }
}

// ---- readiness ----

void Relay::onReady(uint32_t events) {
  if (finished_) {
    return;
  }
  if (!pending_.empty()) {
    writePending();
    if (finished_) {
      return;
    }
  }
  if (draining_) {
    drainInput();
    return;
  }
  if (wantRead()) {
    readConn();
  } else if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
    // Reset while it is not read (its stream's window shut, or its last
    // bytes waiting): nobody is left to send to or answer, and the socket
    // would report itself every round.
    finish();
  } else {
    updateInterest();
  }
}

void Relay::updateInterest() {
  if (finished_) {
    return;
  }
  uint32_t events = 0;
  if (wantRead() || draining_) {
    events |= epollOf(readWait_ != 0 ? readWait_ : POLLIN);
  }
  if (!pending_.empty()) {
    events |= epollOf(writeWait_ != 0 ? writeWait_ : POLLOUT);
  }
  if (io_ != 0) {
    // Kept registered when nothing is wanted (a reset still reports
    // itself): a visitor stops being read while its bytes go out and is read
    // again once they are, mostly in the same round, which then costs no
    // system call.
    if (events != events_) {
      events_ = events;
      loop_.modify(io_, events);
    }
    return;
  }
  if (events == 0) {
    return;
  }
  events_ = events;
  auto io = loop_.add(conn_->fd(), events, [this](uint32_t ev) { onReady(ev); });
  if (!io.ok()) {
    finish();
    return;
  }
  io_ = *io;
}

void Relay::armIdle() {
  if (options_.idleTimeout.count() <= 0) {
    return;
  }
  auto due = lastActivity_ + options_.idleTimeout;
  auto now = loop_.now();
  if (now >= due) {
    finish();
    return;
  }
  idleTimer_ = loop_.after(due - now, [this] {
    idleTimer_ = 0;
    armIdle();
  });
}

}  // namespace kelvo::gateway
