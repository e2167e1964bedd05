/*
 * Runs a tunnel gateway on a single h2::Loop. It accepts TLS on one listener and raw TCP on
 * per-tunnel ports. Each TLS connection becomes a Pending that moves from Handshake to Hello to
 * Answer. Without a client certificate it is routed as a visitor by its SNI name; with a verified
 * one it must send a hello, and once admitted it becomes an Agent with an h2 client over its
 * connection. Visitors are relayed over streams on an agent of their tunnel, each Relay held in
 * relays_ until its done hook erases it. create, drain, the destructor and agentStreamsForTest
 * reach this state through loop_.call or loop_.post, and weak copies of self_ let late callbacks
 * see that it has been closed.
 */
#include "gateway/gateway.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "gateway/agent_hello.h"
#include "gateway/names.h"
#include "gateway/page.h"
#include "gateway/pick.h"
#include "gateway/proxy_header.h"
#include "net/socket.h"
#include "net/tcp.h"

namespace kelvo::gateway {

namespace {

// Connections taken from one listener per wake-up before others get a turn.
constexpr int kAcceptsPerRound = 64;
// How long accepting pauses when descriptors have run out.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// This is the kernel's queue of not-yet-accepted connections per listener, where connections also
// wait while accepting is paused.
constexpr int kBacklog = 4096;
// Keep-alive on agent connections: the kernel notices a vanished peer on an
// idle connection too, besides the Echo checks.
constexpr int kKeepAliveSeconds = 15;

// Any wait other than POLLOUT is treated as waiting to read.
uint32_t epollOf(short wait) { return wait == POLLOUT ? EPOLLOUT : EPOLLIN; }

std::string errnoText(int e) { return std::strerror(e); }

void setInt(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

// A failed getsockname is marked by AF_UNSPEC in the result.
sockaddr_storage localOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ss.ss_family = AF_UNSPEC;
  }
  return ss;
}

std::string addressText(const sockaddr_storage& ss) {
  std::string text = net::detail::formatSockaddr(ss);
  return text.empty() ? "unknown" : text;
}

// A non-blocking listening socket on `host` ("" for every address, IPv6 and
// IPv4 together where the machine has IPv6) and `port` (0 for a free one).
Result<std::pair<net::Fd, uint16_t>> listenOn(const std::string& host, uint16_t port) {
  // IPv6 literals are bracketed in messages, e.g. "[::1]:8443".
  const std::string where =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  auto bindTo = [&](const sockaddr* addr, socklen_t len, bool dual) -> Result<net::Fd> {
    net::Fd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      return Error::make("listen tcp " + where + ": socket: " + errnoText(errno));
    }
    // SO_REUSEADDR lets a restarted gateway bind a port that still has connections in TIME_WAIT.
    setInt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    if (dual) {
      // With V6ONLY off, the IPv6 wildcard socket accepts IPv4 clients as mapped addresses too.
      setInt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
    }
    if (::bind(fd.get(), addr, len) != 0) {
      return Error::make("listen tcp " + where + ": bind: " + errnoText(errno));
    }
    if (::listen(fd.get(), kBacklog) != 0) {
      return Error::make("listen tcp " + where + ": listen: " + errnoText(errno));
    }
    return fd;
  };
  Result<net::Fd> fd = Error::make("listen tcp " + where + ": no address");
  if (host.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(port);
    fd = bindTo(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
    // If an IPv6 socket cannot be made or bound, fall back to IPv4 only.
    if (!fd.ok()) {
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      any4.sin_port = htons(port);
      fd = bindTo(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (int rv = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rv != 0) {
      return Error::make("listen tcp " + where + ": " + ::gai_strerror(rv));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);
    // Only the first address getaddrinfo returns is tried.
    fd = bindTo(res->ai_addr, res->ai_addrlen, false);
  }
  if (!fd.ok()) {
    return fd.error();
  }
  // The port is read back from the socket, so a request for port 0 reports the port the kernel
  // chose.
  sockaddr_storage bound = localOf(fd->get());
  uint16_t p = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
  return std::pair{std::move(*fd), p};
}

// Maps a refusal's reason word to its metric; any word not listed counts as Malformed.
HelloRefused refusedFor(const std::string& reason) {
  if (reason == "version") {
    return HelloRefused::Version;
  }
  if (reason == "name") {
    return HelloRefused::Name;
  }
  if (reason == "draining") {
    return HelloRefused::Draining;
  }
  if (reason == "agent_limit") {
    return HelloRefused::AgentLimit;
  }
  return HelloRefused::Malformed;
}

}  // namespace

// tunnel is empty for the TLS listener, and io is 0 until the listener is registered on the loop.
struct Gateway::Listener {
  net::Fd fd;
  bool tls = false;
  std::string tunnel;  // of a TCP port
  h2::Loop::IoId io = 0;
};

// A TLS connection until it is known to be a visitor or an admitted agent.
struct Gateway::Pending {
  enum class Phase { Handshake, Hello, Answer };

  Pending(h2::Loop& loop, uint64_t id) : loop(loop), id(id) {}
  // Loop registration and timer are released before the connection closes, so the loop never
  // watches or fires for a connection already gone.
  ~Pending() {
    unwatch();
    if (timer != 0) {
      loop.cancel(timer);
    }
    if (conn) {
      (void)conn->close();
    }
  }
  void unwatch() {
    if (io != 0) {
      loop.remove(io);
      io = 0;
    }
  }

  h2::Loop& loop;
  const uint64_t id;
  net::TLSConnPtr conn;
  sockaddr_storage peer{};
  sockaddr_storage local{};
  std::string from;
  Phase phase = Phase::Handshake;
  bool handshaking = false;  // listed in handshaking_
  // Its position in handshaking_, so dropping it is constant time; valid only while handshaking is
  // true.
  std::list<uint64_t>::iterator order;
  h2::Loop::IoId io = 0;
  // The interest currently registered, so watchPending calls modify only when the direction
  // changes.
  uint32_t events = 0;
  h2::Loop::TimerId timer = 0;
  net::TLSState state;
  std::string tunnel;
  std::string version;
  std::string answer;
  // Bytes of answer already written, kept across partial writes.
  size_t answerOff = 0;
};

struct Gateway::Agent {
  uint64_t id = 0;
  std::string tunnel;
  std::string host;
  std::string from;
  std::unique_ptr<h2::Client> client;
  size_t streams = 0;
  // The pickSeq_ value when it was last chosen, handed to PickAgent with its stream count.
  uint64_t lastPick = 0;
  h2::Loop::TimerId echoTimer = 0;
};

template <class F>
void Gateway::later(F&& task) {
  // Runs task on a later loop turn, and not at all if closeAll has reset self_ in the meantime.
  loop_.defer([weak = std::weak_ptr<Gateway*>(self_), task = std::forward<F>(task)]() mutable {
    if (weak.lock()) {
      task();
    }
  });
}

// ---- start and stop --------------------------------------------------------

Result<std::unique_ptr<Gateway>> Gateway::create(h2::Loop& loop, GatewayOptions options,
                                                 SSL_CTX* ctx, Logger log) {
  if (options.domain.empty()) {
    return Error::make(
        "no tunnel domain: the authority's certificate has no common name, and "
        "--domain was not given");
  }
  std::unique_ptr<Gateway> gw(new Gateway(loop, std::move(options), ctx, std::move(log)));
  if (Error err = gw->listenAll(); !err.ok()) {
    return err;
  }
  // If the loop never runs the lambda, err keeps this text; otherwise the lambda clears it first.
  Error err = Error::make("the gateway's loop has ended");
  loop.call([&] {
    err = {};
    for (auto& l : gw->listeners_) {
      Listener* raw = l.get();
      // Registration happens on the loop thread. raw stays valid as long as the Listener is in
      // listeners_, and closeAll removes the registration before clearing that list.
      auto io =
          loop.add(raw->fd.get(), EPOLLIN, [g = gw.get(), raw](uint32_t) { g->acceptOn(*raw); });
      if (!io.ok()) {
        err = io.error();
        break;
      }
      raw->io = *io;
    }
  });
  if (!err.ok()) {
    // Returning here destroys gw, whose destructor runs closeAll on the loop.
    return err.wrap("listen");
  }
  return gw;
}

Gateway::Gateway(h2::Loop& loop, GatewayOptions options, SSL_CTX* ctx, Logger log)
    : loop_(loop),
      options_(std::move(options)),
      ctx_(ctx),
      log_(std::move(log)),
      self_(std::make_shared<Gateway*>(this)) {}

Gateway::~Gateway() {
  loop_.call([this] { closeAll(); });
}

Error Gateway::listenAll() {
  // The TLS listener is bound first. tcpBound_ then follows the order of options_.tcpPorts, and
  // any bind failure abandons the whole start.
  auto tls = listenOn(options_.listenHost, options_.listenPort);
  if (!tls.ok()) {
    return tls.error();
  }
  tlsPort_ = tls->second;
  auto l = std::make_unique<Listener>();
  l->fd = std::move(tls->first);
  l->tls = true;
  listeners_.push_back(std::move(l));
  for (const TCPPort& port : options_.tcpPorts) {
    auto bound = listenOn(port.host, port.port);
    if (!bound.ok()) {
      // For example, "--tcp 2222=ssh: listen tcp :2222: bind: Address already in use".
      return bound.error().wrap("--tcp " + std::to_string(port.port) + "=" + port.tunnel);
    }
    tcpBound_.push_back(bound->second);
    auto t = std::make_unique<Listener>();
    t->fd = std::move(bound->first);
    t->tunnel = port.tunnel;
    listeners_.push_back(std::move(t));
  }
  return {};
}

void Gateway::drain(std::chrono::milliseconds timeout) {
  // The caller blocks on this promise until no relay or pending connection remains, or the timeout
  // passes. Everything is then closed. drained_ points at it only while set, and std::exchange
  // guarantees it is set exactly once.
  std::promise<void> drained;
  loop_.post([&] {
    if (closed_ || draining_) {
      // A second drain, or a drain after closing, returns at once.
      drained.set_value();
      return;
    }
    draining_ = true;
    drained_ = &drained;
    for (auto& l : listeners_) {
      if (l->io != 0) {
        loop_.remove(l->io);
      }
    }
    listeners_.clear();  // refused from now on
    if (resumeAccept_ != 0) {
      loop_.cancel(resumeAccept_);
      resumeAccept_ = 0;
    }
    log_.info("draining", {Field::uinteger("streams", metrics_.visitorStreams.load()),
                           Field::uinteger("agents", agents_.size())});
    drainTimer_ = loop_.after(timeout, [this] {
      drainTimer_ = 0;
      if (drained_ != nullptr) {
        log_.info("drain time is up", {Field::uinteger("streams", metrics_.visitorStreams.load())});
        std::exchange(drained_, nullptr)->set_value();
      }
    });
    // With nothing open, the promise is set right away.
    checkDrained();
  });
  drained.get_future().wait();
  loop_.call([this] { closeAll(); });
}

void Gateway::checkDrained() {
  // Connected agents do not delay draining; only relays and unfinished connections do.
  if (!draining_ || drained_ == nullptr || !relays_.empty() || !pending_.empty()) {
    return;
  }
  if (drainTimer_ != 0) {
    loop_.cancel(drainTimer_);
    drainTimer_ = 0;
  }
  log_.info("drained");
  std::exchange(drained_, nullptr)->set_value();
}

void Gateway::closeAll() {
  // Runs at most once, from drain and again from the destructor.
  if (closed_) {
    return;
  }
  closed_ = true;
  self_.reset();  // deferred work and late callbacks find nothing from here on
  for (auto& l : listeners_) {
    if (l->io != 0) {
      loop_.remove(l->io);
    }
  }
  listeners_.clear();
  for (h2::Loop::TimerId* t : {&resumeAccept_, &drainTimer_}) {
    if (*t != 0) {
      loop_.cancel(*t);
      *t = 0;
    }
  }
  handshaking_.clear();
  pending_.clear();
  // Relays first: each cancels its stream while the agent's client lives.
  relays_.clear();
  for (auto& [id, a] : agents_) {
    if (a->echoTimer != 0) {
      loop_.cancel(a->echoTimer);
    }
  }
  agents_.clear();
  tunnels_.clear();
  tunnelStreams_.clear();
  // Maps are cleared wholesale without the per-item decrements, so the gauges are zeroed here.
  metrics_.agents = 0;
  metrics_.tunnels = 0;
  metrics_.handshakes = 0;
  metrics_.visitorStreams = 0;
}

// ---- accepting -------------------------------------------------------------

void Gateway::acceptOn(Listener& l) {
  // Limited to 64 per wake-up. When the backlog holds more, the listener stays readable and is
  // served again on a later turn.
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(l.fd.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                      SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        return;
      }
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors: connections wait in the backlog until some
        // are free again, instead of failing or spinning the loop.
        pauseAccepting();
        return;
      }
      // Failures that concern a single connection still count toward the 64.
      continue;  // one connection's trouble (ECONNABORTED, EINTR)
    }
    net::Fd fd(c);
    setInt(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
    if (l.tls) {
      beginHandshake(std::move(fd), peer);
    } else {
      acceptTCPVisitor(l, std::move(fd), peer);
    }
    if (closed_ || draining_) {
      return;  // the listener may be gone
    }
  }
}

void Gateway::pauseAccepting() {
  // Repeated calls while paused do nothing. Interest 0 keeps listeners registered but silent for
  // 100 ms, then EPOLLIN is restored.
  if (resumeAccept_ != 0) {
    return;
  }
  for (auto& l : listeners_) {
    loop_.modify(l->io, 0);
  }
  resumeAccept_ = loop_.after(kAcceptPause, [this] {
    resumeAccept_ = 0;
    for (auto& l : listeners_) {
      loop_.modify(l->io, EPOLLIN);
    }
  });
}

// ---- handshake and hello ---------------------------------------------------

void Gateway::beginHandshake(net::Fd fd, const sockaddr_storage& peer) {
  // At the limit, the oldest unfinished handshake is evicted, since handshaking_ is in arrival
  // order. The emptiness test keeps a limit of 0 from reading an empty list.
  if (handshaking_.size() >= options_.maxHandshakes && !handshaking_.empty()) {
    uint64_t oldest = handshaking_.front();
    dropPending(oldest, HandshakeFailure::Evicted, Error::make("handshake evicted"));
  }
  sockaddr_storage local = localOf(fd.get());
  auto tls = net::AcceptTLS(std::move(fd), ctx_);
  if (!tls.ok()) {
    metrics_.count(HandshakeFailure::TLS);
    log_.warn("cannot start a TLS session", {Field::error(tls.error())});
    return;
  }
  const uint64_t id = nextId_++;
  auto p = std::make_unique<Pending>(loop_, id);
  p->conn = std::move(*tls);
  p->peer = peer;
  p->local = local;
  p->from = addressText(peer);
  p->handshaking = true;
  p->order = handshaking_.insert(handshaking_.end(), id);
  metrics_.handshakes.fetch_add(1);
  // Looks the id up again, so a timer for a connection already dropped or promoted does nothing.
  p->timer = loop_.after(options_.handshakeTimeout, [this, id] {
    auto it = pending_.find(id);
    if (it == pending_.end()) {
      return;
    }
    it->second->timer = 0;
    const bool hello = it->second->phase != Pending::Phase::Handshake;
    dropPending(id, hello ? HandshakeFailure::HelloTimeout : HandshakeFailure::Timeout,
                Error::make(hello ? "no client hello within the time limit"
                                  : "no TLS handshake within the time limit"));
  });
  pending_.emplace(id, std::move(p));
  // The first step is tried at once, since the handshake may already be able to proceed.
  stepPending(id);
}

void Gateway::stepPending(uint64_t id) {
  // Every event is resolved by id, so an event for a dropped connection finds nothing.
  auto it = pending_.find(id);
  if (it == pending_.end()) {
    return;
  }
  Pending& p = *it->second;
  switch (p.phase) {
    case Pending::Phase::Handshake: {
      net::TryResult r = p.conn->tryHandshake();
      if (!r.err.ok()) {
        net::TLSState st = p.conn->state();
        // A failed verification result marks the failure as the client certificate's, not the TLS
        // session's.
        dropPending(id,
                    st.verifyResult != X509_V_OK ? HandshakeFailure::ClientCertificate
                                                 : HandshakeFailure::TLS,
                    r.err);
        return;
      }
      if (r.wait != 0) {
        watchPending(p, r.wait);
        return;
      }
      handshakeDone(p);
      return;
    }
    case Pending::Phase::Hello:
      readHello(p);
      return;
    case Pending::Phase::Answer:
      sendAnswer(p);
      return;
  }
}

void Gateway::watchPending(Pending& p, short wait) {
  const uint32_t events = epollOf(wait);
  if (p.io != 0) {
    if (p.events != events) {
      loop_.modify(p.io, events);
      p.events = events;
    }
    return;
  }
  // Registered on the first wait only; afterwards the interest is just switched between reading
  // and writing.
  auto io = loop_.add(p.conn->fd(), events, [this, id = p.id](uint32_t) { stepPending(id); });
  if (!io.ok()) {
    dropPending(p.id, HandshakeFailure::TLS, io.error());
    return;
  }
  p.io = *io;
  p.events = events;
}

void Gateway::handshakeDone(Pending& p) {
  // Leaves the handshake count and cancels the handshake timer before the hello phase gets a timer
  // of its own.
  if (p.handshaking) {
    handshaking_.erase(p.order);
    p.handshaking = false;
    metrics_.handshakes.fetch_sub(1);
  }
  if (p.timer != 0) {
    loop_.cancel(p.timer);
    p.timer = 0;
  }
  p.state = p.conn->state();
  // No certificate means a visitor, routed by its SNI name.
  if (!p.state.peerCertificate) {
    routeVisitor(p.id);
    return;
  }
  if (!p.state.peerVerified) {
    // The context lets unverified certificates through: not ours to admit.
    dropPending(p.id, HandshakeFailure::ClientCertificate,
                Error::make("client certificate not verified"));
    return;
  }
  p.phase = Pending::Phase::Hello;
  const uint64_t id = p.id;
  p.timer = loop_.after(options_.helloTimeout, [this, id] {
    auto it = pending_.find(id);
    if (it == pending_.end()) {
      return;
    }
    it->second->timer = 0;
    dropPending(id, HandshakeFailure::HelloTimeout,
                Error::make("no client hello within the time limit"));
  });
  // The hello may already be buffered with the end of the handshake.
  readHello(p);
}

void Gateway::readHello(Pending& p) {
  // The agent writes its hello in one write, one record: one read is all of
  // it, and never more than the limit.
  char buf[kMaxClientHelloSize];
  net::TryResult r = p.conn->tryRead(buf, sizeof buf);
  if (r.n > 0) {
    judgeHello(p, std::string_view(buf, r.n));
    return;
  }
  if (!r.err.ok()) {
    dropPending(p.id, HandshakeFailure::HelloRead, r.err.wrap("read client hello"));
    return;
  }
  watchPending(p, r.wait);
}

void Gateway::judgeHello(Pending& p, std::string_view bytes) {
  // Checks run in order (hello format, certificate name to tunnel, draining, agent limit), and the
  // first refusal wins.
  std::optional<HelloRefusal> refusal = CheckClientHello(bytes, p.version);
  if (!refusal) {
    auto tunnel = AgentTunnel(p.state.peerCommonName, p.state.serverName, options_.domain);
    if (!tunnel.ok()) {
      refusal = Fatal(tunnel.error().text(), "name");
    } else {
      p.tunnel = *tunnel;
    }
  }
  if (!refusal && draining_) {
    refusal = TryLater("the gateway is shutting down", "draining");
  }
  if (!refusal && agents_.size() >= options_.maxAgents) {
    refusal = TryLater("the gateway has as many agents as it takes", "agent_limit");
  }
  if (refusal) {
    metrics_.count(refusedFor(refusal->reason));
    log_.warn("agent refused",
              {Field::string("from", p.from), Field::string("host", p.state.peerCommonName),
               Field::string("server_name", p.state.serverName),
               Field::string("version", p.version), Field::string("error", refusal->message)});
    // The connection is taken out before the Pending is erased, so its destructor does not close
    // it. respond then sends the refusal and closes it.
    net::ConnPtr conn = std::move(p.conn);
    pending_.erase(p.id);
    respond(std::move(conn), EncodeRefusal(*refusal), true);
    return;
  }
  p.phase = Pending::Phase::Answer;
  p.answer = EncodeAdmission();
  sendAnswer(p);
}

void Gateway::sendAnswer(Pending& p) {
  // One write, so the answer travels alone in one record, as the agent
  // takes the bytes of one read as the whole of it.
  net::TryResult w = p.conn->tryWrite(p.answer.data() + p.answerOff, p.answer.size() - p.answerOff);
  // Progress is kept before the error check, so a partial write is never resent.
  p.answerOff += w.n;
  if (!w.err.ok()) {
    dropPending(p.id, HandshakeFailure::HelloRead, w.err.wrap("write server hello"));
    return;
  }
  if (w.wait != 0) {
    watchPending(p, w.wait);
    return;
  }
  // Only a fully written answer admits the agent.
  admit(p.id);
}

void Gateway::dropPending(uint64_t id, HandshakeFailure why, const Error& err) {
  auto it = pending_.find(id);
  if (it == pending_.end()) {
    return;
  }
  Pending& p = *it->second;
  // Each failure is counted. Only certificate and hello failures are logged, with the peer's
  // address.
  if (p.handshaking) {
    handshaking_.erase(p.order);
    p.handshaking = false;
    metrics_.handshakes.fetch_sub(1);
  }
  metrics_.count(why);
  switch (why) {
    case HandshakeFailure::ClientCertificate:
      log_.warn("agent refused", {Field::string("from", p.from), Field::error(err)});
      break;
    case HandshakeFailure::HelloTimeout:
    case HandshakeFailure::HelloRead:
      log_.warn("agent hello failed",
                {Field::string("from", p.from), Field::string("host", p.state.peerCommonName),
                 Field::error(err)});
      break;
    default:
      // Visitors' failed handshakes are counted, not logged: strangers
      // could fill the log.
      break;
  }
  pending_.erase(it);
  // pending_ has shrunk, which may complete a drain.
  checkDrained();
}

void Gateway::admit(uint64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) {
    return;
  }
  std::unique_ptr<Pending> p = std::move(it->second);
  pending_.erase(it);
  // The Pending's loop registration ends, so stepPending is no longer called for this descriptor.
  p->unwatch();
  int fd = p->conn->fd();
  // Idle for 15 s, then a probe every 15 s: after 3 unanswered probes, about 60 s in all, the
  // kernel drops a silent peer.
  setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds);
  setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds);
  setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, 3);

  // Past the hello, record boundaries mean nothing.
  p->conn->readManyRecords();

  h2::ClientOptions copts;
  copts.authority = p->state.peerCommonName;
  auto client = h2::Client::start(loop_, std::move(p->conn), copts,
                                  [weak = std::weak_ptr<Gateway*>(self_), id](const Error& why) {
                                    if (auto self = weak.lock()) {
                                      (*self)->removeAgent(id, why);
                                    }
                                  });
  if (!client.ok()) {
    log_.warn("agent connection failed",
              {Field::string("from", p->from), Field::error(client.error())});
    // The Pending, already out of pending_, is destroyed on return; its shrinking may complete a
    // drain.
    checkDrained();
    return;
  }
  auto a = std::make_unique<Agent>();
  a->id = id;
  a->tunnel = p->tunnel;
  a->host = p->state.peerCommonName;
  a->from = p->from;
  a->client = std::move(*client);
  // Agents are listed per tunnel in admission order. The tunnels gauge counts tunnels with at
  // least one agent.
  auto& list = tunnels_[a->tunnel];
  list.push_back(id);
  if (list.size() == 1) {
    metrics_.tunnels.fetch_add(1);
  }
  metrics_.agents.fetch_add(1);
  metrics_.agentsAdmitted.fetch_add(1);
  log_.info("agent connected", {Field::string("host", a->host), Field::string("from", a->from),
                                Field::uinteger("id", id), Field::string("version", p->version),
                                Field::uinteger("agents", list.size())});
  agents_.emplace(id, std::move(a));
  scheduleEcho(id);
  checkDrained();
}

// ---- agents ----------------------------------------------------------------

void Gateway::scheduleEcho(uint64_t agentId) {
  auto it = agents_.find(agentId);
  if (it == agents_.end()) {
    return;
  }
  // Only one Echo is outstanding per agent. A success re-arms the timer after echoInterval, and a
  // failure or timeout removes the agent.
  it->second->echoTimer = loop_.after(options_.echoInterval, [this, agentId] {
    auto at = agents_.find(agentId);
    if (at == agents_.end()) {
      return;
    }
    at->second->echoTimer = 0;
    at->second->client->unary(
        "/tunnel.Tunnel/Echo", "",
        [this, agentId, weak = std::weak_ptr<Gateway*>(self_)](h2::Status st, std::string) {
          // The answer may arrive after the agent is removed or the gateway closed.
          if (!weak.lock() || agents_.find(agentId) == agents_.end()) {
            return;
          }
          if (st.ok()) {
            scheduleEcho(agentId);
            return;
          }
          Error why =
              Error::make("echo: " + CodeName(static_cast<int>(st.code)) + ": " + st.message);
          // Not from inside the client's own callback.
          later([this, agentId, why] { removeAgent(agentId, why); });
        },
        options_.echoTimeout);
  });
}

void Gateway::removeAgent(uint64_t agentId, const Error& why) {
  // Removing the same id twice is harmless; the second call finds nothing.
  auto it = agents_.find(agentId);
  if (it == agents_.end()) {
    return;
  }
  std::unique_ptr<Agent> a = std::move(it->second);
  agents_.erase(it);
  if (a->echoTimer != 0) {
    loop_.cancel(a->echoTimer);
  }
  auto t = tunnels_.find(a->tunnel);
  size_t left = 0;
  if (t != tunnels_.end()) {
    std::erase(t->second, agentId);
    left = t->second.size();
    if (left == 0) {
      tunnels_.erase(t);
      metrics_.tunnels.fetch_sub(1);
    }
  }
  metrics_.agents.fetch_sub(1);
  log_.info("agent disconnected", {Field::string("host", a->host), Field::uinteger("id", agentId),
                                   Field::uinteger("streams", a->streams),
                                   Field::uinteger("agents", left), Field::error(why)});
  a.reset();  // its streams end, each relay with them
  checkDrained();
}

Gateway::Agent* Gateway::pickAgent(const std::string& tunnel) {
  auto t = tunnels_.find(tunnel);
  if (t == tunnels_.end() || t->second.empty()) {
    return nullptr;
  }
  // loads and agents are filled in step, so the index PickAgent returns points into both.
  std::vector<AgentLoad> loads;
  std::vector<Agent*> agents;
  for (uint64_t id : t->second) {
    auto it = agents_.find(id);
    // An agent whose client has closed but that is not yet removed is never chosen.
    if (it == agents_.end() || it->second->client->closed()) {
      continue;
    }
    agents.push_back(it->second.get());
    loads.push_back({it->second->streams, it->second->lastPick});
  }
  if (agents.empty()) {
    return nullptr;
  }
  return agents[PickAgent(loads)];
}

std::vector<size_t> Gateway::agentStreamsForTest(const std::string& tunnel) {
  std::vector<size_t> v;
  loop_.call([&] {
    if (auto t = tunnels_.find(tunnel); t != tunnels_.end()) {
      for (uint64_t id : t->second) {
        // at() relies on every id in tunnels_ also being in agents_.
        v.push_back(agents_.at(id)->streams);
      }
    }
  });
  return v;
}

// ---- visitors --------------------------------------------------------------

void Gateway::routeVisitor(uint64_t pendingId) {
  auto it = pending_.find(pendingId);
  if (it == pending_.end()) {
    return;
  }
  // The Pending leaves pending_ here, and the connection is moved out of it. Each refusal is
  // answered with an unavailable page over TLS through respond.
  std::unique_ptr<Pending> p = std::move(it->second);
  pending_.erase(it);
  p->unwatch();
  const std::string& sni = p->state.serverName;
  net::ConnPtr conn = std::move(p->conn);
  if (draining_) {
    metrics_.count(Unrouted::Draining);
    respond(std::move(conn),
            UnavailablePage(sni, "is not available: the gateway is shutting down."), true);
    return;
  }
  auto tunnel = TunnelOfHost(sni, options_.domain);
  if (!tunnel) {
    metrics_.count(Unrouted::UnknownTunnel);
    respond(std::move(conn), UnavailablePage(sni, "is not a tunnel of this gateway."), true);
    return;
  }
  Agent* agent = pickAgent(*tunnel);
  if (agent == nullptr) {
    metrics_.count(Unrouted::NoAgent);
    respond(std::move(conn),
            UnavailablePage(sni,
                            "is not connected: no agent of it is connected to this gateway "
                            "right now. Try again later."),
            true);
    return;
  }
  // A tunnel absent from tunnelStreams_ has no open streams.
  if (auto s = tunnelStreams_.find(*tunnel);
      s != tunnelStreams_.end() && s->second >= options_.maxStreamsPerTunnel) {
    metrics_.count(Unrouted::StreamLimit);
    respond(std::move(conn),
            UnavailablePage(sni, "has as many connections open as it may. Try again later."), true);
    return;
  }
  startRelay(std::move(conn), *agent, *tunnel, true, p->peer, p->local);
}

void Gateway::acceptTCPVisitor(const Listener& l, net::Fd fd, const sockaddr_storage& peer) {
  // A TCP visitor that cannot be served is refused by closing fd on return, with no page.
  if (draining_) {
    metrics_.count(Unrouted::Draining);
    return;
  }
  Agent* agent = pickAgent(l.tunnel);
  if (agent == nullptr) {
    metrics_.count(Unrouted::NoAgent);
    return;  // closed: a raw TCP service has no way to hear why
  }
  if (auto s = tunnelStreams_.find(l.tunnel);
      s != tunnelStreams_.end() && s->second >= options_.maxStreamsPerTunnel) {
    metrics_.count(Unrouted::StreamLimit);
    return;
  }
  sockaddr_storage local = localOf(fd.get());
  startRelay(net::NewTCPConn(std::move(fd)), *agent, l.tunnel, false, peer, local);
}

void Gateway::startRelay(net::ConnPtr conn, Agent& agent, const std::string& tunnel, bool tls,
                         const sockaddr_storage& peer, const sockaddr_storage& local) {
  // Counters are raised before the relay starts; streamEnded lowers them once. lastPick takes the
  // next sequence value, marking this agent as the most recently chosen.
  agent.streams++;
  agent.lastPick = ++pickSeq_;
  tunnelStreams_[tunnel]++;
  metrics_.visitorStreams.fetch_add(1);
  metrics_.visitorStreamsTotal.fetch_add(1);
  Relay::Options o;
  o.idleTimeout = options_.visitorIdleTimeout;
  o.tls = tls;
  if (options_.proxyProtocol) {
    o.preamble = ProxyHeaderV2(peer, local);
  }
  const uint64_t id = nextId_++;
  const uint64_t agentId = agent.id;
  Relay::Hooks hooks;
  hooks.done = [this, id] {
    // Erasing is deferred, so the relay is never removed from inside its own callback.
    later([this, id] {
      relays_.erase(id);
      checkDrained();
    });
  };
  hooks.streamEnded = [this, agentId, tunnel](const h2::Status* status) {
    // The agent may already be removed, and the count never goes below zero.
    if (auto a = agents_.find(agentId); a != agents_.end() && a->second->streams > 0) {
      a->second->streams--;
    }
    // A tunnel's entry is erased at zero, keeping the map to tunnels with open streams.
    if (auto s = tunnelStreams_.find(tunnel); s != tunnelStreams_.end() && --s->second == 0) {
      tunnelStreams_.erase(s);
    }
    metrics_.visitorStreams.fetch_sub(1);
    if (status != nullptr && !status->ok()) {
      metrics_.countDialError(status->code);
    }
  };
  auto relay =
      std::make_shared<Relay>(loop_, std::move(conn), std::move(o), std::move(hooks), metrics_);
  relays_.emplace(id, relay);
  // A relay that cannot open its stream is aborted. It stays in relays_ until its done hook erases
  // it.
  if (Error err = relay->start(*agent.client); !err.ok()) {
    relay->abort();
  }
}

void Gateway::respond(net::ConnPtr conn, std::string answer, bool tls) {
  Relay::Options o;
  // An idle timeout of 0 is passed for these one-off answers. Held in relays_ like visitor relays,
  // so a drain also waits for refusal pages to be sent.
  o.idleTimeout = std::chrono::milliseconds(0);
  o.tls = tls;
  const uint64_t id = nextId_++;
  Relay::Hooks hooks;
  hooks.done = [this, id] {
    later([this, id] {
      relays_.erase(id);
      checkDrained();
    });
  };
  auto relay =
      std::make_shared<Relay>(loop_, std::move(conn), std::move(o), std::move(hooks), metrics_);
  relays_.emplace(id, relay);
  (void)relay->respond(std::move(answer));
}

}  // namespace kelvo::gateway
