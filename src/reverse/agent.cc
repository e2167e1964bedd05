#include "reverse/agent.h"

#include <cassert>
#include <cstdint>
#include <mutex>
#include <utility>

#include "base/handoff.h"

namespace kelvo::reverse {
namespace {

using Steady = std::chrono::steady_clock;

// What a close callback needs. Shared, not borrowed from the listener: the
// gRPC server may close a connection after the listener is gone.
struct Notices {
  Notices(Context c, Logger l, std::chrono::nanoseconds lim)
      : ctx(std::move(c)), log(std::move(l)), limit(lim) {}

  Handoff<int64_t> closed;
  Context ctx;
  Logger log;
  std::chrono::nanoseconds limit;
};

std::function<void()> onClose(std::shared_ptr<Notices> notices, int64_t id) {
  return [notices = std::move(notices), id] {
    int64_t notice = id;
    // Bounded, or a loop stuck in a dial would hold the closing thread (and
    // the wrapper's mutex) for as long as the dial takes.
    auto status = notices->closed.put(notice, notices->ctx.token(), Steady::now() + notices->limit);
    if (status == Handoff<int64_t>::Status::kTimedOut) {
      notices->log.error("timeout posting to reconnect chan");
    }
  };
}

class wrapper final : public net::Conn {
 public:
  wrapper(net::ConnPtr conn, std::function<void()> onClose, Logger log)
      : conn_(std::move(conn)), onClose_(std::move(onClose)), log_(std::move(log)) {}

  // A connection dropped without a close would never tell the loop to dial
  // again; closing here keeps the listener alive.
  ~wrapper() override { static_cast<void>(close()); }

  net::IoResult read(char* buf, size_t len) override { return conn_->read(buf, len); }
  net::IoResult write(const char* buf, size_t len) override { return conn_->write(buf, len); }
  net::TryResult tryRead(char* buf, size_t len) override { return conn_->tryRead(buf, len); }
  net::TryResult tryWrite(const char* buf, size_t len) override {
    return conn_->tryWrite(buf, len);
  }
  net::TryResult tryWriteHeld(const char* buf, size_t len) override {
    return conn_->tryWriteHeld(buf, len);
  }
  net::TryResult tryPush() override { return conn_->tryPush(); }
  bool holdsOutput() const override { return conn_->holdsOutput(); }

  Error close() override {
    std::lock_guard lock(mu_);
    if (closed_) {
      return Error();
    }
    closed_ = true;
    // The notice goes first, so the loop can dial the next connection while
    // this one is still sending its close-notify.
    onClose_();
    Error err = conn_->close();
    if (err.ok()) {
      log_.debug("close");
    } else {
      log_.debug("close", {Field::error(err)});
    }
    return err;
  }

  std::string localAddr() const override { return conn_->localAddr(); }
  std::string remoteAddr() const override { return conn_->remoteAddr(); }
  Error setDeadline(net::Deadline d) override { return conn_->setDeadline(d); }
  Error setReadDeadline(net::Deadline d) override { return conn_->setReadDeadline(d); }
  Error setWriteDeadline(net::Deadline d) override { return conn_->setWriteDeadline(d); }
  int fd() const override { return conn_->fd(); }

 private:
  std::mutex mu_;
  net::ConnPtr conn_;
  std::function<void()> onClose_;
  bool closed_ = false;  // ABSL_GUARDED_BY(mu_)
  Logger log_;
};

net::ConnPtr newWrapper(net::ConnPtr conn, int64_t id, std::function<void()> onClose,
                        const Logger& log) {
  Logger connLog = log.with({Field::integer("id", id)});
  connLog.debug("connected");
  return std::make_unique<wrapper>(std::move(conn), std::move(onClose), std::move(connLog));
}

}  // namespace

const Error& errListenerClosed() {
  static const Error kErr = Error::make("listener closed");
  return kErr;
}

struct Agent::State {
  State(Dialer d, Context c, Logger l, AgentOptions o)
      : dial(std::move(d)),
        notices(std::make_shared<Notices>(c, l, o.closeNoticeLimit)),
        ctx(std::move(c)),
        log(std::move(l)),
        options(std::move(o)) {}

  Dialer dial;
  Handoff<net::ConnPtr> con;
  std::shared_ptr<Notices> notices;
  Context ctx;
  Logger log;
  AgentOptions options;

  // When the current connection was admitted. Only the loop touches it.
  Steady::time_point admitted;

  Steady::time_point now() const { return options.clock ? options.clock() : Steady::now(); }

  const RetrySleep& sleeper() const {
    static const RetrySleep kReal = SleepUnlessDone;
    return options.sleep ? options.sleep : kReal;
  }

  // The connection loop. Everything it touches besides `con` and the notices
  // is its own, so it needs no lock.
  void run() {
    Backoff retry(options.clock, options.random);
    int64_t current = 0;
    connect(retry, current);
    for (;;) {
      int64_t id = 0;
      if (notices->closed.take(id, ctx.token()) != Handoff<int64_t>::Status::kTaken) {
        break;
      }
      // A notice can be taken together with the end of the context; dialling
      // then would only make a connection nobody accepts.
      if (ctx.done()) {
        break;
      }
      if (id != current) {
        continue;
      }
      // A gateway that admits and drops at once would otherwise get a full
      // handshake per round trip from every agent; one per second is plenty
      // for a connection that did not last.
      if (auto wait = admitted + kMinConnectionSpacing - now(); wait > Steady::duration::zero()) {
        if (!sleeper()(ctx, wait).ok()) {
          break;
        }
      }
      connect(retry, current);
    }
    con.close();
    log.info("tunnel shut down");
  }

  // Retry cycles until a connection is handed over or the context ends. A
  // cycle that gives up never stops the listener: the next starts at once.
  void connect(Backoff& retry, int64_t& current) {
    for (;;) {
      Error err = Retry(
          ctx, retry, [&] { return attempt(current); }, sleeper());
      if (err.ok()) {
        return;
      }
      log.error("dialing gateway", {Field::error(err)});
      if (ctx.done()) {
        return;
      }
    }
  }

  Error attempt(int64_t& current) {
    Result<net::ConnPtr> conn = dial(ctx);
    if (!conn.ok()) {
      log.warn("could not connect to gateway", {Field::string("error", conn.error().text())});
      return conn.error();
    }
    assert(*conn != nullptr && "a dialer reports failure as an error, not a null connection");
    admitted = now();
    ++current;
    net::ConnPtr w = newWrapper(std::move(*conn), current, onClose(notices, current), log);
    if (con.put(w, ctx.token()) != Handoff<net::ConnPtr>::Status::kTaken) {
      // The listener ended before anyone accepted it, and nobody else can
      // reach it now; holding it would keep the gateway's side open too.
      static_cast<void>(w->close());
    }
    return Error();
  }
};

Agent::Agent(std::shared_ptr<State> state)
    : state_(std::move(state)), loop_([state = state_] { state->run(); }) {}

Agent::~Agent() {
  state_->ctx.cancel();
  loop_.join();
}

Result<net::ConnPtr> Agent::accept() {
  const Logger& log = state_->log;
  log.debug("accept");
  net::ConnPtr conn;
  switch (state_->con.take(conn, state_->ctx.token())) {
    case Handoff<net::ConnPtr>::Status::kTaken:
      log.debug("new connection", {Field::string("from", conn->remoteAddr())});
      return conn;
    case Handoff<net::ConnPtr>::Status::kClosed:
      log.warn("connection channel closed");
      return errListenerClosed();
    default:
      log.debug("context cancelled");
      return state_->ctx.err();
  }
}

Error Agent::close() {
  state_->log.debug("close");
  state_->ctx.cancel();
  return Error();
}

std::function<void()> Agent::onCloseForTest(int64_t id) const {
  return onClose(state_->notices, id);
}

std::unique_ptr<Agent> NewAgent(Context ctx, Dialer dialer, Logger log, AgentOptions options) {
  auto state = std::make_shared<Agent::State>(std::move(dialer), ctx.child(), std::move(log),
                                              std::move(options));
  return std::unique_ptr<Agent>(new Agent(std::move(state)));
}

net::ConnPtr NewWrapperForTest(net::ConnPtr conn, int64_t id, std::function<void()> onClose,
                               const Logger& log) {
  return newWrapper(std::move(conn), id, std::move(onClose), log);
}

}  // namespace kelvo::reverse
