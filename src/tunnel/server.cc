#include "tunnel/server.h"

#include <condition_variable>
#include <optional>
#include <vector>

#include "net/tcp.h"
#include "serve/recover.h"

namespace kelvo::tunnel {
namespace {

// Each read from the local service becomes one message of at most this many
// bytes, well under gRPC's 4 MiB receive limit at the gateway.
constexpr size_t kBufSize = 1000000;

const Error& errAbandoned() {
  static const Error err = Error::make("grpc: the exchange is over");
  return err;
}

// The final results of the two pumps; room for both, so neither waits to
// deliver its result.
class Results {
 public:
  void put(Error err) {
    std::lock_guard lock(mu_);
    results_.push_back(std::move(err));
    cv_.notify_all();
  }
  // The first result, or nothing when `ctx` ends first.
  std::optional<Error> first(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, ctx.token(), [&] { return !results_.empty(); })) {
      return std::nullopt;
    }
    return results_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Error> results_;  // guarded by mu_
};

}  // namespace

// The server side of one Dial call. gRPC's callback API lets the call finish
// with OK while a read is still outstanding, which the blocking API cannot:
// when the local service closes first, the gateway must see OK, not a
// cancellation. The pumps block on this object's condition variable instead.
class Tunnel::Call : public grpc::ServerBidiReactor<::tunnel::Data, ::tunnel::Data>,
                     public DialStream {
 public:
  explicit Call(const Tunnel& tunnel) : tunnel_(tunnel), callCtx_(Context::background()) {}

  // On a thread of the tunnel's own; the last thing it does with this object
  // is Finish, after which gRPC deletes it (OnDone).
  void run() {
    grpc::Status st = serve::Recover([&] { return ToStatus(tunnel_.exchange(callCtx_, *this)); });
    abandon();
    Finish(std::move(st));
  }

  Error recv(::tunnel::Data& out) override {
    {
      std::lock_guard lock(mu_);
      if (abandoned_) {
        return errAbandoned();
      }
      readDone_ = false;
    }
    StartRead(&in_);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return readDone_ || abandoned_; });
    if (!readDone_) {
      return errAbandoned();
    }
    if (!readOk_) {
      // The gateway ended its request stream, or the call is over.
      return errEOF();
    }
    out.Swap(&in_);
    return {};
  }

  Error send(const char* data, size_t len) override {
    {
      std::lock_guard lock(mu_);
      if (abandoned_) {
        return errAbandoned();
      }
      writeDone_ = false;
      out_.set_data(data, len);
    }
    StartWrite(&out_);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return writeDone_ || abandoned_; });
    if (!writeDone_) {
      return errAbandoned();
    }
    return writeOk_ ? Error() : Error::make("grpc: the call is over");
  }

  void abandon() override {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    cv_.notify_all();
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(mu_);
    readDone_ = true;
    readOk_ = ok;
    cv_.notify_all();
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writeDone_ = true;
    writeOk_ = ok;
    cv_.notify_all();
  }
  void OnCancel() override { callCtx_.cancel(); }
  void OnDone() override { delete this; }

 private:
  const Tunnel& tunnel_;
  const Context callCtx_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Owned here, not by the pumps: an abandoned read or write may still land
  // in them until gRPC is done with the call.
  ::tunnel::Data in_;
  ::tunnel::Data out_;
  bool readDone_ = false;   // guarded by mu_
  bool readOk_ = false;     // guarded by mu_
  bool writeDone_ = false;  // guarded by mu_
  bool writeOk_ = false;    // guarded by mu_
  bool abandoned_ = false;  // guarded by mu_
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
  auto* call = new Call(*this);
  grpc::Status started = serve::Recover([&] {
    spawn([call] { call->run(); });
    return grpc::Status::OK;
  });
  if (!started.ok()) {
    call->Finish(started);
  }
  return call;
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

Error Tunnel::exchange(const Context& callCtx, DialStream& stream) const {
  Context ctx = callCtx.child();
  Result<net::ConnPtr> conn = dial(ctx);
  if (!conn.ok()) {
    // A dial cut short because the gateway gave up on the call is no
    // failure of the local service.
    if (!ctx.done()) {
      log_.error("upstream error",
                 {Field::string("host", host_), Field::string("error", conn.error().text())});
    }
    return conn.error().wrap("dialing " + host_);
  }
  net::Conn& local = **conn;
  Results results;
  std::jthread rxThread, txThread;
  // Runs before the threads are joined, on every way out: ends whatever the
  // pump still running is blocked in.
  struct Stop {
    Context& ctx;
    net::Conn& local;
    DialStream& stream;
    ~Stop() {
      ctx.cancel();
      (void)local.close();
      stream.abandon();
    }
  } stop{ctx, local, stream};
  rxThread = std::jthread([&] { results.put(rx(ctx, local, stream)); });
  txThread = std::jthread([&] { results.put(tx(ctx, local, stream)); });

  std::optional<Error> first = results.first(ctx);
  if (!first || first->ok() || first->is(errEOF())) {
    return {};
  }
  return first->wrap("rx/tx error");
}

Error rx(const Context& ctx, net::Conn& conn, DialStream& stream) {
  ::tunnel::Data msg;
  for (;;) {
    if (Error err = stream.recv(msg); !err.ok()) {
      if (ctx.done()) {
        return {};
      }
      return err.wrap("rx from grpc");
    }
    const std::string& payload = msg.data();
    // Written completely before the next message is received: the gateway's
    // sender is held back by the local service's pace.
    size_t off = 0;
    while (off < payload.size()) {
      net::IoResult w = conn.write(payload.data() + off, payload.size() - off);
      off += w.n;
      if (!w.err.ok()) {
        return w.err.wrap("tx to conn");
      }
      if (w.n == 0) {
        return Error::make("short write").wrap("tx to conn");
      }
    }
  }
}

Error tx(const Context&, net::Conn& conn, DialStream& stream) {
  // Not zeroed: every byte sent was just read into it.
  auto buf = std::make_unique_for_overwrite<char[]>(kBufSize);
  for (;;) {
    net::IoResult r = conn.read(buf.get(), kBufSize);
    if (r.n == 0) {
      return r.err.wrap("0 bytes read");
    }
    if (Error err = stream.send(buf.get(), r.n); !err.ok()) {
      return err.wrap("tx to grpc");
    }
    if (!r.err.ok()) {
      return r.err.wrap("tx ");
    }
  }
}

}  // namespace kelvo::tunnel
