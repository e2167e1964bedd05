#include "tunnel/server.h"

#include <malloc.h>
#include <sys/epoll.h>

#include <chrono>
#include <optional>

#include "net/tcp.h"
#include "serve/recover.h"

namespace kelvo::tunnel {
namespace {

// Each read from the local service becomes one message of at most this many
// bytes, well under gRPC's 4 MiB receive limit at the gateway.
constexpr size_t kBufSize = 1000000;

// An end of stream at any depth, or no error at all, is a normal end.
grpc::Status outcome(const Error& err) {
  if (err.ok() || err.is(errEOF())) {
    return grpc::Status::OK;
  }
  return ToStatus(err.wrap("rx/tx error"));
}

}  // namespace

// One Dial call. gRPC's callback API lets the call finish with OK while a read
// is still outstanding, which the blocking API cannot: when the local service
// closes first, the gateway must see OK, not a cancellation.
//
// Each pump has at most one step in flight: rx a receive or a local write, tx
// a local read or a send. A step that cannot go on at once parks on the poller
// (local socket not ready) or on gRPC (receive or send outstanding), and the
// thread that completes it carries the pump on. The first pump to end decides
// the outcome; `finish` closes the local connection, which ends the other.
class Tunnel::Exchange : public grpc::ServerBidiReactor<::tunnel::Data, ::tunnel::Data>,
                         public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(const Tunnel& tunnel, net::Poller* poller)
      : live_(tunnel), tunnel_(tunnel), poller_(poller), ctx_(Context::background()) {}

  // Keeps this reactor alive until gRPC is done with it.
  void hold() { self_ = shared_from_this(); }

  // On a dial thread: opens the local connection and starts both pumps.
  void open() {
    Result<net::ConnPtr> conn = tunnel_.dial(ctx_);
    if (conn.ok() && !watchFd((*conn)->fd())) {
      return;  // `conn` is closed on the way out
    }
    connected(std::move(conn));
  }

  // Without a thread: the connect runs on while the poller waits for it.
  void openAsync(net::PendingDial dial) {
    if (!watchFd(dial.fd())) {
      return;
    }
    Error err;
    {
      std::lock_guard lock(mu_);
      if (finished_) {
        return;
      }
      pending_.emplace(std::move(dial));
      err = poller_->arm(*watch_, EPOLLOUT);
    }
    if (!err.ok()) {
      finish(outcome(err));
    }
  }

  void dialFailed(const Error& err) {
    // A dial cut short because the gateway gave up on the call is no
    // failure of the local service.
    if (!ctx_.done()) {
      tunnel_.log_.error("upstream error", {Field::string("host", tunnel_.host_),
                                            Field::string("error", err.text())});
    }
    finish(ToStatus(err.wrap("dialing " + tunnel_.host_)));
  }

  void OnReadDone(bool ok) override {
    guard([&] {
      if (!ok) {
        // The gateway ended its request stream, or the call is over.
        finish(grpc::Status::OK);
        return;
      }
      rxOff_ = 0;
      rx();
    });
  }

  void OnWriteDone(bool ok) override {
    guard([&] {
      if (!ok) {
        finish(outcome(Error::make("grpc: the call is over").wrap("tx to grpc")));
        return;
      }
      if (!txErr_.ok()) {
        // Bytes came with an error; now that they are sent, the error ends tx.
        finish(outcome(txErr_.wrap("tx ")));
        return;
      }
      tx();
    });
  }

  void OnCancel() override { finish(grpc::Status::OK); }

  void OnDone() override {
    auto last = std::move(self_);
    // `last` may be the final reference: nothing of this object is used below.
  }

  // Runs a pump step; a fault in it ends the call with INTERNAL and its
  // description, as a fault in any handler does.
  template <class F>
  void guard(F&& step) noexcept {
    grpc::Status st = serve::Recover([&] {
      step();
      return grpc::Status::OK;
    });
    if (!st.ok()) {
      finish(std::move(st));
    }
  }

  // Ends the exchange with `st` unless it has ended already: the derived
  // context is cancelled, the local connection closed, then the call finished.
  void finish(grpc::Status st) {
    std::shared_ptr<net::Poller::Watch> watch;
    // A connect still under way is abandoned once its watch is gone.
    std::optional<net::PendingDial> dial;
    bool now;
    {
      std::lock_guard lock(mu_);
      if (finished_) {
        return;
      }
      finished_ = true;
      watch = watch_;
      dial.swap(pending_);
      now = starting_ == 0;
      if (!now) {
        status_ = std::move(st);
      }
    }
    ctx_.cancel();
    if (watch) {
      poller_->remove(*watch);
    }
    dial.reset();
    if (conn_) {
      (void)conn_->close();
    }
    if (now) {
      Finish(std::move(st));
    }
  }

 private:
  // Registers the local socket with the poller as `watch_`; false when the
  // exchange is over (finished here if registering failed).
  bool watchFd(int fd) {
    auto watch = poller_->add(fd, [weak = weak_from_this()](uint32_t events) {
      if (auto self = weak.lock()) {
        self->guard([&] { self->ready(events); });
      }
    });
    if (!watch.ok()) {
      finish(outcome(watch.error()));
      return false;
    }
    std::lock_guard lock(mu_);
    if (finished_) {
      poller_->remove(**watch);
      return false;
    }
    watch_ = std::move(*watch);
    return true;
  }

  // The local connection is open (its socket already watched), or could not
  // be opened.
  void connected(Result<net::ConnPtr> conn) {
    if (!conn.ok()) {
      dialFailed(conn.error());
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (finished_) {
        return;  // the watch is gone; `conn` is closed on the way out
      }
      conn_ = std::move(*conn);
    }
    startPumps();
  }

  void startPumps() {
    // Not zeroed: every byte sent was just read into it.
    buf_ = std::make_unique_for_overwrite<char[]>(kBufSize);
    receive();
    tx();
  }

  // rx: writes the received payload from rxOff_ on; once all of it is
  // written, receives the next message.
  void rx() {
    const std::string& payload = in_.data();
    while (rxOff_ < payload.size()) {
      net::TryResult w = conn_->tryWrite(payload.data() + rxOff_, payload.size() - rxOff_);
      rxOff_ += w.n;
      if (!w.err.ok()) {
        finish(outcome(w.err.wrap("tx to conn")));
        return;
      }
      if (w.wait != 0) {
        await(rxWait_, w.wait);
        return;
      }
    }
    receive();
  }

  // A message's payload keeps its capacity after use, which saves an
  // allocation per message while data flows; once the exchange falls idle, a
  // large one would only stay resident.
  static void releaseIfLarge(::tunnel::Data& msg) {
    constexpr size_t kKeep = 64 * 1024;
    if (msg.data().capacity() > kKeep) {
      std::string().swap(*msg.mutable_data());
    }
  }

  // tx: reads what the local service has sent and sends it as one message,
  // or ends at the end of the local stream.
  void tx() {
    net::TryResult r = conn_->tryRead(buf_.get(), kBufSize);
    if (r.n == 0) {
      if (r.wait != 0 && r.err.ok()) {
        releaseIfLarge(out_);
        await(txWait_, r.wait);
        return;
      }
      finish(outcome(r.err.wrap("0 bytes read")));
      return;
    }
    out_.set_data(buf_.get(), r.n);
    txErr_ = r.err;
    if (enter()) {
      StartWrite(&out_);
      leave();
    }
  }

  void receive() {
    if (enter()) {
      StartRead(&in_);
      leave();
    }
  }

  // gRPC forbids starting an operation after Finish. While an operation is
  // being started, a concurrent finish leaves Finish to `leave`.
  bool enter() {
    std::lock_guard lock(mu_);
    if (finished_) {
      return false;
    }
    ++starting_;
    return true;
  }
  void leave() {
    std::optional<grpc::Status> st;
    {
      std::lock_guard lock(mu_);
      if (--starting_ == 0 && finished_ && status_) {
        st = std::move(status_);
        status_.reset();
      }
    }
    if (st) {
      Finish(std::move(*st));
    }
  }

  // Parks a pump until the local socket is ready for `wait`.
  void await(short& slot, short wait) {
    Error err;
    {
      std::lock_guard lock(mu_);
      if (finished_) {
        return;
      }
      slot = wait;
      err = poller_->arm(*watch_, static_cast<uint32_t>(rxWait_ | txWait_));
    }
    if (!err.ok()) {
      finish(outcome(err));
    }
  }

  // On the poller's thread: resumes the pumps whose wait is over.
  void ready(uint32_t events) {
    constexpr uint32_t kAlways = EPOLLERR | EPOLLHUP;
    bool rxGo = false;
    bool txGo = false;
    Error err;
    std::optional<net::PendingDial> dial;
    {
      std::lock_guard lock(mu_);
      if (finished_) {
        return;
      }
      dial.swap(pending_);
    }
    if (dial) {
      connected(dial->finish());
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (finished_) {
        return;
      }
      rxGo = rxWait_ != 0 && (events & (static_cast<uint32_t>(rxWait_) | kAlways)) != 0;
      txGo = txWait_ != 0 && (events & (static_cast<uint32_t>(txWait_) | kAlways)) != 0;
      if (rxGo) {
        rxWait_ = 0;
      }
      if (txGo) {
        txWait_ = 0;
      }
      if ((rxWait_ | txWait_) != 0) {
        err = poller_->arm(*watch_, static_cast<uint32_t>(rxWait_ | txWait_));
      }
    }
    if (!err.ok()) {
      finish(outcome(err));
      return;
    }
    if (rxGo) {
      rx();
    }
    if (txGo) {
      tx();
    }
  }

  // Counts the exchange among the tunnel's live ones. The first member, so
  // the last destroyed: the buffers below are freed when it reports the end.
  class Live {
   public:
    explicit Live(const Tunnel& t) : t_(t) { t_.live_.fetch_add(1, std::memory_order_relaxed); }
    ~Live() {
      if (t_.live_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        t_.fellIdle();
      }
    }
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;

   private:
    const Tunnel& t_;
  };
  const Live live_;

  const Tunnel& tunnel_;
  net::Poller* const poller_;
  // Cancelled when the exchange ends: cuts a local dial short.
  const Context ctx_;
  std::shared_ptr<Exchange> self_;  // until OnDone

  std::mutex mu_;
  bool finished_ = false;                      // guarded by mu_
  int starting_ = 0;                           // guarded by mu_
  std::optional<grpc::Status> status_;         // guarded by mu_
  short rxWait_ = 0;                           // guarded by mu_
  short txWait_ = 0;                           // guarded by mu_
  std::shared_ptr<net::Poller::Watch> watch_;  // set once, under mu_, before conn_
  std::optional<net::PendingDial> pending_;    // guarded by mu_
  // Set once before the pumps start; closed by finish, freed with the exchange.
  net::ConnPtr conn_;

  // rx's state, used by one step at a time. Owned here: a receive still
  // outstanding when the call finishes may land in it until gRPC is done.
  ::tunnel::Data in_;
  size_t rxOff_ = 0;
  // tx's state, likewise.
  std::unique_ptr<char[]> buf_;
  ::tunnel::Data out_;
  Error txErr_;
};

Tunnel::Tunnel(std::string host, std::shared_ptr<const net::TLSConfig> tlsCfg, Logger log)
    : host_(std::move(host)), tlsCfg_(std::move(tlsCfg)), log_(std::move(log)) {}

Tunnel::~Tunnel() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    all.swap(workers_);
  }
  // `all` joins every thread as it goes.
}

std::unique_ptr<Tunnel> NewTunnel(std::string host, std::shared_ptr<const net::TLSConfig> tlsCfg,
                                  Logger log) {
  return std::make_unique<Tunnel>(std::move(host), std::move(tlsCfg), std::move(log));
}

grpc::Status ToStatus(const Error& err) {
  return err.ok() ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNKNOWN, err.text());
}

grpc::ServerUnaryReactor* Tunnel::Echo(grpc::CallbackServerContext* ctx,
                                       const ::tunnel::Data* request, ::tunnel::Data* response) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(serve::Recover([&] {
    response->set_data(request->data());
    return grpc::Status::OK;
  }));
  return reactor;
}

grpc::ServerBidiReactor<::tunnel::Data, ::tunnel::Data>* Tunnel::Dial(
    grpc::CallbackServerContext*) {
  Result<net::Poller*> poller = this->poller();
  auto exchange = std::make_shared<Exchange>(*this, poller.ok() ? *poller : nullptr);
  exchange->hold();
  if (!poller.ok()) {
    exchange->finish(ToStatus(poller.error()));
    return exchange.get();
  }
  grpc::Status started = serve::Recover([&] {
    // An IP address is connected to without a thread; a name needs a lookup,
    // which may wait on the network, and TLS a handshake: those get a thread
    // for as long as the dial lasts.
    if (!tlsCfg_) {
      if (auto dial = net::StartDialTCP(host_); dial) {
        if (!dial->ok()) {
          exchange->dialFailed(dial->error());
        } else {
          exchange->openAsync(std::move(**dial));
        }
        return grpc::Status::OK;
      }
    }
    spawn([exchange] { exchange->guard([&] { exchange->open(); }); });
    return grpc::Status::OK;
  });
  if (!started.ok()) {
    exchange->finish(std::move(started));
  }
  return exchange.get();
}

void Tunnel::fellIdle() const {
  // The exchanges' buffers are large and freed in the middle of the heap,
  // where the allocator keeps them resident; hand them back once nothing is
  // in flight. At most a few times a second: under a stream of short
  // exchanges the tunnel falls idle after each one.
  constexpr int64_t kMinGapNs = 200'000'000;
  int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = lastTrim_.load(std::memory_order_relaxed);
  if (now - last < kMinGapNs || !lastTrim_.compare_exchange_strong(last, now)) {
    return;
  }
  ::malloc_trim(0);
}

Result<net::Poller*> Tunnel::poller() {
  std::lock_guard lock(mu_);
  if (poller_ == nullptr) {
    // The gateway connection's bridge waits on the same one: a chunk sent
    // from the poller's thread is then relayed on it without a hand-over.
    auto p = net::Poller::shared();
    if (!p.ok()) {
      return p.error();
    }
    poller_ = std::move(*p);
  }
  return poller_.get();
}

void Tunnel::spawn(std::function<void()> fn) {
  // Declared before the lock: finished threads are joined after it is released.
  std::list<Worker> finished;
  std::lock_guard lock(mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->done) {
      finished.splice(finished.end(), workers_, it);
    }
    it = next;
  }
  auto it = workers_.emplace(workers_.end());
  try {
    it->thread = std::jthread([this, it, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      it->done = true;
    });
  } catch (...) {
    workers_.erase(it);
    throw;
  }
}

Result<net::ConnPtr> Tunnel::dial(const Context& ctx) const {
  if (!tlsCfg_) {
    return net::DialTCP(ctx, host_);
  }
  // With no server name in the configuration, the host part of the address
  // is sent as SNI unless it is an IP address.
  auto conn = net::DialTLS(ctx, host_, *tlsCfg_);
  if (!conn.ok()) {
    return conn.error();
  }
  return net::ConnPtr(std::move(*conn));
}

}  // namespace kelvo::tunnel
