/*
 * Serves exactly one HTTP/1.x request per connection on an h2::Loop, and builds two handlers: an
 * admin one for metrics and health, and a port-80 one that answers ACME HTTP-01 challenges and
 * otherwise redirects to HTTPS. Listen opens the socket with listenSocket and has the loop run
 * Impl::start, which watches the listener. acceptSome then admits connections into `conns`, keyed
 * by an id that every loop callback captures in place of a pointer. A connection moves from
 * kReading (collect and parse the head, call the handler) to kWriting (send the serialized answer)
 * to kLingering (drain input after a half close), and each phase arms its own timer ending in
 * onTimeout. The destructor has the loop run stop, which drops every connection and the listener.
 */
#include "gateway/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/sys_error.h"
#include "net/fd.h"
#include "net/socket.h"
#include "net/tcp.h"

namespace kelvo::gateway {

namespace {

using Clock = h2::Loop::Clock;

// After the answer, how long and how much of a client's further input we
// read and drop before closing: closing with unread input makes the kernel
// send a reset, which can destroy the answer before the client reads it.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kMaxLingerBytes = 64 * 1024;
// Connections taken from the backlog in one round, so other sockets on the
// loop get their turn during a flood.
constexpr int kAcceptBurst = 64;
// Out of descriptors: stop accepting this long rather than spin on EMFILE.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Returns an ASCII lower-case copy; other bytes are left unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  return out;
}

HttpResponse textResponse(int status, std::string body) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

bool isGetOrHead(const HttpRequest& req) { return req.method == "GET" || req.method == "HEAD"; }

// Binds and listens on the first address from getaddrinfo that works, and writes the bound port to
// *port. If none works, the last failure text is reported.
Result<net::Fd> listenSocket(const std::string& address, uint16_t* port) {
  auto hp = net::SplitHostPort(address);
  if (!hp.ok()) {
    return hp.error().wrap("listen " + address);
  }
  const auto& [host, service] = *hp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE makes a null host mean the wildcard address. AI_NUMERICSERV requires the service to
  // be a port number, so no service lookup is done.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
      rc != 0) {
    return Error::make("listen " + address + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);
  // With no host, one dual-stack socket where the machine has IPv6, else IPv4.
  std::vector<addrinfo*> candidates;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    candidates.push_back(a);
  }
  // stable_partition puts IPv6 first while keeping the resolver's order within each family.
  if (host.empty()) {
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](addrinfo* a) { return a->ai_family == AF_INET6; });
  }
  net::Fd fd;
  std::string failure;
  for (addrinfo* use : candidates) {
    net::Fd s(::socket(use->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) {
      failure = "socket: " + ErrnoText(errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Turning IPV6_V6ONLY off lets an IPv6 wildcard socket also take IPv4 clients as mapped
    // addresses.
    if (use->ai_family == AF_INET6) {
      ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(s.get(), use->ai_addr, use->ai_addrlen) != 0 || ::listen(s.get(), SOMAXCONN) != 0) {
      failure = ErrnoText(errno);
      continue;
    }
    fd = std::move(s);
    break;
  }
  if (!fd) {
    return Error::make("listen " + address + ": " + failure);
  }
  // The port is read back from the socket, so a requested port of 0 reports the one the kernel
  // chose.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
  *port = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  return fd;
}

}  // namespace

struct HttpServer::Impl {
  enum class Phase { kReading, kWriting, kLingering };
  // in holds the head bytes so far; out and sent hold the serialized answer and how much of it has
  // gone; discarded counts bytes dropped while lingering.
  struct Conn {
    net::Fd fd;
    h2::Loop::IoId io = 0;
    h2::Loop::TimerId timer = 0;
    Phase phase = Phase::kReading;
    std::string in;
    std::string out;
    size_t sent = 0;
    size_t discarded = 0;
  };

  Impl(h2::Loop& l, net::Fd fd, Options o, Handler h)
      : loop(l), listener(std::move(fd)), options(std::move(o)), handler(std::move(h)) {}

  Error start() {
    auto id = loop.add(listener.get(), EPOLLIN, [this](uint32_t) { acceptSome(); });
    if (!id.ok()) {
      return id.error();
    }
    listenerIo = *id;
    return Error();
  }

  // Each connection's io and timer are handed back to the loop before conns is cleared, and
  // clearing destroys each Conn along with its Fd.
  void stop() {
    if (listenerIo != 0) {
      loop.remove(listenerIo);
      listenerIo = 0;
    }
    loop.cancel(pauseTimer);
    for (auto& [id, c] : conns) {
      loop.remove(c->io);
      loop.cancel(c->timer);
    }
    conns.clear();
    listener.close();
  }

  void acceptSome() {
    for (int i = 0; i < kAcceptBurst; ++i) {
      net::Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          options.logger.warn("accept paused", {Field::string("error", ErrnoText(errno))});
          // Interest 0 stops listener events until the pause timer restores EPOLLIN; pending
          // connections wait in the backlog.
          loop.modify(listenerIo, 0);
          pauseTimer = loop.after(kAcceptPause, [this] {
            pauseTimer = 0;
            loop.modify(listenerIo, EPOLLIN);
          });
        }
        // EAGAIN: the backlog is empty; others belong to the pending connection.
        return;
      }
      // Over the limit, the accepted socket is dropped at the end of this iteration with no reply,
      // and the burst goes on.
      if (conns.size() >= options.maxConnections) {
        continue;  // closed at once by `fd`
      }
      uint64_t id = nextId++;
      auto c = std::make_unique<Conn>();
      // The callback captures the id, not the Conn, so an event after close finds nothing in conns
      // and returns.
      auto io = loop.add(fd.get(), EPOLLIN, [this, id](uint32_t events) { onReady(id, events); });
      if (!io.ok()) {
        continue;
      }
      c->fd = std::move(fd);
      c->io = *io;
      // headTimeout bounds how long the client may take to send its whole head.
      c->timer = loop.after(options.headTimeout, [this, id] { onTimeout(id); });
      conns.emplace(id, std::move(c));
    }
  }

  void close(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) {
      return;
    }
    loop.remove(it->second->io);
    loop.cancel(it->second->timer);
    conns.erase(it);
  }

  void onTimeout(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) {
      return;
    }
    Conn& c = *it->second;
    // The timer is cleared because it has just fired, so close does not cancel a stale id.
    c.timer = 0;
    if (c.phase == Phase::kReading) {
      // One try, never waiting: a client too slow to send its head gets
      // told why if it still listens.
      std::string res = SerializeResponse(textResponse(408, "request head too slow\n"), false);
      (void)::send(c.fd.get(), res.data(), res.size(), MSG_NOSIGNAL);
    }
    // In kWriting and kLingering, a timeout just closes the connection.
    close(id);
  }

  void onReady(uint64_t id, uint32_t events) {
    auto it = conns.find(id);
    if (it == conns.end()) {
      return;
    }
    Conn& c = *it->second;
    switch (c.phase) {
      case Phase::kReading:
        readHead(id, c);
        break;
      case Phase::kWriting:
        // Other wakeups, such as EPOLLIN while waiting to write, are ignored.
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
          writeSome(id, c);
        }
        break;
      case Phase::kLingering:
        drain(id, c);
        break;
    }
  }

  void readHead(uint64_t id, Conn& c) {
    char buf[4096];
    // Never more than the limit allows, and one byte over to know it was passed.
    size_t room = options.maxHeadBytes + 1 - std::min(c.in.size(), options.maxHeadBytes);
    ssize_t n = ::recv(c.fd.get(), buf, std::min(sizeof buf, room), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      return;
    }
    // n is 0 at end of stream; any error other than EAGAIN or EINTR also closes.
    if (n <= 0) {
      close(id);  // gone before a whole head: nobody to answer
      return;
    }
    c.in.append(buf, size_t(n));
    HeadResult head = ParseRequestHead(c.in, options.maxHeadBytes);
    HttpResponse res;
    bool headOnly = false;
    switch (head.state) {
      case HeadState::kIncomplete:
        return;
      case HeadState::kBad:
        res = textResponse(head.status, head.problem + "\n");
        break;
      case HeadState::kDone:
        // The handler runs synchronously inside this callback, and its response is the only one
        // this connection sends.
        res = handler(head.request);
        headOnly = head.request.method == "HEAD";
        break;
    }
    // Bytes after the head, such as a body or a pipelined request, are discarded with the buffer.
    c.in.clear();
    c.out = SerializeResponse(res, headOnly);
    c.phase = Phase::kWriting;
    loop.cancel(c.timer);
    // A fresh headTimeout now bounds the time allowed to deliver the answer.
    c.timer = loop.after(options.headTimeout, [this, id] { onTimeout(id); });
    // Sending at once may finish without waiting for EPOLLOUT at all.
    writeSome(id, c);
  }

  void writeSome(uint64_t id, Conn& c) {
    while (c.sent < c.out.size()) {
      ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        // Interest switches to EPOLLOUT, and onReady calls back here while the phase is kWriting.
        loop.modify(c.io, EPOLLOUT);
        return;
      }
      if (n <= 0) {
        close(id);
        return;
      }
      c.sent += size_t(n);
    }
    c.out.clear();
    ::shutdown(c.fd.get(), SHUT_WR);
    c.phase = Phase::kLingering;
    // Interest goes back to EPOLLIN for drain, and the kLinger timer replaces the write timer.
    loop.modify(c.io, EPOLLIN);
    loop.cancel(c.timer);
    c.timer = loop.after(kLinger, [this, id] { onTimeout(id); });
  }

  void drain(uint64_t id, Conn& c) {
    char buf[4096];
    ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      return;
    }
    // The connection closes on end of stream, on a read error, or once more than 64 KiB has been
    // thrown away.
    c.discarded += n > 0 ? size_t(n) : 0;
    if (n <= 0 || c.discarded > kMaxLingerBytes) {
      close(id);
    }
  }

  h2::Loop& loop;
  net::Fd listener;
  const Options options;
  const Handler handler;
  h2::Loop::IoId listenerIo = 0;
  h2::Loop::TimerId pauseTimer = 0;
  uint64_t nextId = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
};

HttpServer::HttpServer(h2::Loop& loop, std::unique_ptr<Impl> impl, uint16_t port)
    : loop_(loop), impl_(std::move(impl)), port_(port) {}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(h2::Loop& loop, const std::string& address,
                                                       Options options, Handler handler) {
  uint16_t port = 0;
  auto fd = listenSocket(address, &port);
  if (!fd.ok()) {
    return fd.error();
  }
  auto impl = std::make_unique<Impl>(loop, std::move(*fd), std::move(options), std::move(handler));
  // err is preset, so if the loop does not run the lambda, Listen still fails with this message.
  Error err = Error::make("listen " + address + ": the event loop is ending");
  loop.call([&] { err = impl->start(); });
  if (!err.ok()) {
    return err.wrap("listen " + address);
  }
  // port is the bound one, which differs from the address's when that asked for 0.
  return std::unique_ptr<HttpServer>(new HttpServer(loop, std::move(impl), port));
}

HttpServer::~HttpServer() {
  // The raw pointer stays valid during the call, because impl_ is destroyed only after this body
  // returns.
  Impl* impl = impl_.get();
  loop_.call([impl] { impl->stop(); });
}

HttpServer::Handler AdminHandler(std::function<std::string()> metrics,
                                 std::function<bool()> draining) {
  return [metrics = std::move(metrics), draining = std::move(draining)](const HttpRequest& req) {
    std::string_view path = req.Path();
    // The path is checked first, so unknown paths get 404 whatever the method; only known paths
    // can get 405 with Allow.
    if (path != "/metrics" && path != "/healthz") {
      return textResponse(404, "not found\n");
    }
    if (!isGetOrHead(req)) {
      HttpResponse res = textResponse(405, "method not allowed\n");
      res.headers.emplace_back("Allow", "GET, HEAD");
      return res;
    }
    if (path == "/metrics") {
      // version=0.0.4 names the Prometheus text exposition format.
      return HttpResponse{
          200, {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}}, metrics()};
    }
    // draining() is asked on each request, so the answer follows the current state.
    return draining() ? textResponse(503, "draining\n") : textResponse(200, "ok\n");
  };
}

namespace {

bool isLabel(std::string_view s) {
  // Accepts one DNS label: 1 to 63 lower-case letters, digits and hyphens, with no hyphen at
  // either end. Upper case cannot appear, because redirectHost lowers the host first.
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') {
    return false;
  }
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The host to redirect to: the Host field's name, in lower case, without its
// port, when it is `domain` or one label below it; empty otherwise.
std::string redirectHost(std::string_view field, const std::string& domain) {
  std::string host = lower(field);
  // The last colon starts the port, which must be 1 to 5 digits. Anything else, including an IPv6
  // literal such as "[::1]", gives empty.
  if (auto colon = host.rfind(':'); colon != std::string::npos) {
    std::string_view port = std::string_view(host).substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return "";
    }
    host.resize(colon);
  }
  // A trailing dot is dropped, as it is for domain in HTTPPortHandler.
  if (!host.empty() && host.back() == '.') {
    host.pop_back();
  }
  if (host == domain) {
    return host;
  }
  if (host.size() > domain.size() + 1 && host.ends_with(domain) &&
      host[host.size() - domain.size() - 1] == '.' &&
      isLabel(std::string_view(host).substr(0, host.size() - domain.size() - 1))) {
    return host;
  }
  return "";
}

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

}  // namespace

HttpServer::Handler HTTPPortHandler(std::string domain,
                                    std::shared_ptr<const certs::acme::HTTP01Responder> responder) {
  // The domain is normalized the same way as the Host field, so the comparisons in redirectHost
  // are exact.
  domain = lower(domain);
  if (!domain.empty() && domain.back() == '.') {
    domain.pop_back();
  }
  return [domain = std::move(domain), responder = std::move(responder)](const HttpRequest& req) {
    // Challenges are answered before any Host check, so they work under whatever name the client
    // used.
    if (isGetOrHead(req) && req.Path().starts_with(kChallengePrefix)) {
      // Without a responder, every challenge gets 404.
      auto answer = responder ? responder->Lookup(req.Path()) : std::nullopt;
      if (!answer) {
        return textResponse(404, "no such challenge\n");
      }
      return HttpResponse{200, {{"Content-Type", "application/octet-stream"}}, *answer};
    }
    auto field = req.Header("Host");
    if (!field) {
      return textResponse(400, "missing Host\n");
    }
    std::string host = redirectHost(*field, domain);
    if (host.empty()) {
      return textResponse(400, "unknown Host\n");
    }
    // Only a path: an absolute target could name another host.
    if (!req.target.starts_with("/")) {
      return textResponse(400, "bad request target\n");
    }
    // The port is not carried over, so the redirect goes to the default HTTPS port, and the target
    // keeps its query. A 308 keeps the method and body when the client repeats the request.
    std::string location = "https://" + host + req.target;
    HttpResponse res = textResponse(308, "moved to " + location + "\n");
    res.headers.emplace_back("Location", location);
    return res;
  };
}

}  // namespace kelvo::gateway
