// tlsbench: the visitor side of the TLS workloads, against an HTTP/1.1 server
// behind TLS (nginx terminating TLS itself, or the gateway in front of a
// tunnel). Every client loop is bounded in count and in time, and every
// result is one JSON line on standard output so that bench/run can collect it.
//
//   tlsbench get HOST PORT NAME PATH SECONDS     one GET of PATH, the body counted
//   tlsbench put HOST PORT NAME BYTES SECONDS    one PUT /sink of BYTES, then a GET of
//                                                /1k.bin on the same connection: its
//                                                answer comes once the body is taken
//   tlsbench connrate HOST PORT NAME N           N times: new connection, full
//                                                handshake, GET /1k.bin, close
//   tlsbench hold HOST PORT NAME K SECONDS       K connections, each with one HEAD
//                                                answered, then held idle
//
// NAME is the server name sent in the handshake and the Host header. No
// session is ever resumed: every connection makes a full handshake. The
// server's certificate is not checked; what is measured is the path.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"

namespace {

using bench::Clock;
using bench::raiseFdLimit;
using bench::secondsSince;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tlsbench: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(2);
}

sockaddr_in address(const char* host, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) {
    die(std::string(host) + " is not a numeric IPv4 address");
  }
  return sa;
}

SSL_CTX* clientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    die("SSL_CTX_new");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // Only HTTP/1.1 is spoken here, as by most visitors of a tunnelled service.
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);
  return ctx;
}

std::string describe(SSL* ssl) {
  int group = SSL_get_negotiated_group(ssl);
  const char* groupName = group != 0 ? SSL_group_to_name(ssl, group) : nullptr;
  return std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl) + " " +
         (groupName != nullptr ? groupName : "?");
}

// A blocking TLS connection whose I/O gives up after `timeoutSec`, so that a
// stuck path ends a run instead of hanging it.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  ~Conn() {
    if (ssl != nullptr) {
      SSL_free(ssl);
    }
    if (fd >= 0) {
      close(fd);
    }
  }

  bool open(SSL_CTX* ctx, const sockaddr_in& sa, const char* name, int timeoutSec) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return false;
    }
    timeval tv{timeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      return false;
    }
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, name);
    return SSL_connect(ssl) == 1;
  }

  bool writeAll(const char* data, size_t size) {
    while (size > 0) {
      int n = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
      if (n <= 0) {
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // Up to `size` bytes; 0 at the end of the stream or on an error.
  size_t readSome(char* data, size_t size) {
    int n = SSL_read(ssl, data, static_cast<int>(size));
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
};

// Reads one HTTP/1.1 response and counts its body; `pending` holds what was
// read beyond it. False on anything but a complete 2xx response with a
// Content-Length (or none, for 204 and HEAD).
bool readResponse(Conn& c, std::string& pending, bool head, uint64_t* bodyBytes,
                  Clock::time_point deadline) {
  std::vector<char> buf(1 << 16);
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > 65536 || Clock::now() > deadline) {
      return false;
    }
    size_t n = c.readSome(buf.data(), buf.size());
    if (n == 0) {
      return false;
    }
    pending.append(buf.data(), n);
  }
  std::string headers = pending.substr(0, end + 4);
  pending.erase(0, end + 4);
  if (headers.compare(0, 10, "HTTP/1.1 2") != 0) {
    return false;
  }
  uint64_t length = 0;
  size_t at = headers.find("\r\nContent-Length:");
  if (at == std::string::npos) {
    at = headers.find("\r\ncontent-length:");
  }
  if (at != std::string::npos && !head) {
    length = std::strtoull(headers.c_str() + at + 17, nullptr, 10);
  }
  uint64_t got = std::min<uint64_t>(length, pending.size());
  pending.erase(0, static_cast<size_t>(got));
  while (got < length) {
    if (Clock::now() > deadline) {
      return false;
    }
    size_t n = c.readSome(buf.data(), buf.size());
    if (n == 0) {
      return false;
    }
    uint64_t use = std::min<uint64_t>(n, length - got);
    got += use;
    if (use < n) {
      pending.append(buf.data() + use, n - static_cast<size_t>(use));
    }
  }
  if (bodyBytes != nullptr) {
    *bodyBytes = got;
  }
  return true;
}

std::string request(const char* method, const char* path, const char* name,
                    const std::string& extra = "") {
  return std::string(method) + " " + path + " HTTP/1.1\r\nHost: " + name + "\r\n" + extra + "\r\n";
}

void printBulk(const char* direction, uint64_t bytes, double secs, const std::string& tls) {
  std::printf(
      "{\"direction\": \"%s\", \"bytes\": %llu, \"seconds\": %.3f, \"gbps\": %.4f, "
      "\"tls\": \"%s\"}\n",
      direction, static_cast<unsigned long long>(bytes), secs,
      static_cast<double>(bytes) * 8 / secs / 1e9, tls.c_str());
}

int runGet(const char* host, int port, const char* name, const char* path, int seconds) {
  SSL_CTX* ctx = clientContext();
  Conn c;
  if (!c.open(ctx, address(host, port), name, 10)) {
    die("connect or handshake");
  }
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::string req = request("GET", path, name);
  auto start = Clock::now();
  std::string pending;
  uint64_t body = 0;
  if (!c.writeAll(req.data(), req.size()) || !readResponse(c, pending, false, &body, deadline)) {
    die("GET did not complete");
  }
  printBulk("from_service", body, secondsSince(start), describe(c.ssl));
  SSL_CTX_free(ctx);
  return 0;
}

int runPut(const char* host, int port, const char* name, uint64_t bytes, int seconds) {
  SSL_CTX* ctx = clientContext();
  Conn c;
  if (!c.open(ctx, address(host, port), name, 10)) {
    die("connect or handshake");
  }
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::vector<char> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] = static_cast<char>(i % 251);
  }
  std::string head =
      request("PUT", "/sink", name, "Content-Length: " + std::to_string(bytes) + "\r\n");
  auto start = Clock::now();
  if (!c.writeAll(head.data(), head.size())) {
    die("PUT headers");
  }
  for (uint64_t sent = 0; sent < bytes;) {
    if (Clock::now() > deadline) {
      die("PUT body: out of time");
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - sent));
    if (!c.writeAll(chunk.data(), n)) {
      die("PUT body");
    }
    sent += n;
  }
  // The server answers this one only after it has read the whole body.
  std::string get = request("GET", "/1k.bin", name);
  std::string pending;
  if (!c.writeAll(get.data(), get.size()) || !readResponse(c, pending, false, nullptr, deadline) ||
      !readResponse(c, pending, false, nullptr, deadline)) {
    die("the answers after the PUT did not come");
  }
  printBulk("to_service", bytes, secondsSince(start), describe(c.ssl));
  SSL_CTX_free(ctx);
  return 0;
}

int runConnRate(const char* host, int port, const char* name, long count) {
  SSL_CTX* ctx = clientContext();
  sockaddr_in sa = address(host, port);
  std::string req = request("GET", "/1k.bin", name, "Connection: close\r\n");
  long ok = 0, errors = 0;
  std::string tls;
  auto start = Clock::now();
  for (long i = 0; i < count && secondsSince(start) < 120; ++i) {
    Conn c;
    std::string pending;
    uint64_t body = 0;
    if (c.open(ctx, sa, name, 5) && c.writeAll(req.data(), req.size()) &&
        readResponse(c, pending, false, &body, Clock::now() + std::chrono::seconds(5)) &&
        body == 1024) {
      ++ok;
      if (tls.empty()) {
        tls = describe(c.ssl);
      }
      SSL_shutdown(c.ssl);
    } else {
      ++errors;
    }
  }
  double secs = secondsSince(start);
  std::printf(
      "{\"ok\": %ld, \"errors\": %ld, \"seconds\": %.3f, \"per_s\": %.1f, \"tls\": \"%s\"}\n", ok,
      errors, secs, static_cast<double>(ok) / secs, tls.c_str());
  SSL_CTX_free(ctx);
  return 0;
}

// Opens `count` connections, at most 64 handshaking at a time, and proves each
// reaches the service with one HEAD answered; then holds them idle for
// `seconds` and counts those still open.
int runHold(const char* host, int port, const char* name, int count, int seconds) {
  raiseFdLimit();
  SSL_CTX* ctx = clientContext();
  sockaddr_in sa = address(host, port);
  std::string head = request("HEAD", "/1k.bin", name);
  enum State : uint8_t { kConnecting, kHandshaking, kSending, kAwaiting, kHeld, kFailed };
  struct Held {
    int fd = -1;
    SSL* ssl = nullptr;
    State state = kConnecting;
    size_t sent = 0;
    std::string got;
  };
  std::vector<Held> conns(static_cast<size_t>(count));
  int ep = epoll_create1(EPOLL_CLOEXEC);
  long held = 0, refused = 0, failed = 0;
  int inFlight = 0, next = 0;
  auto watch = [&](int i, uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_MOD, conns[static_cast<size_t>(i)].fd, &e);
  };
  auto fail = [&](int i, bool wasRefused) {
    Held& h = conns[static_cast<size_t>(i)];
    epoll_ctl(ep, EPOLL_CTL_DEL, h.fd, nullptr);
    if (h.ssl != nullptr) {
      SSL_free(h.ssl);
      h.ssl = nullptr;
    }
    close(h.fd);
    h.state = kFailed;
    ++(wasRefused ? refused : failed);
    --inFlight;
  };
  // After a TLS call that could not finish: wait for what it wants, or give up.
  auto waitOrFail = [&](int i, int r) {
    int e = SSL_get_error(conns[static_cast<size_t>(i)].ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      watch(i, e == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT);
    } else {
      fail(i, false);
    }
  };
  // Moves one connection on as far as it goes without waiting.
  auto step = [&](int i) {
    Held& h = conns[static_cast<size_t>(i)];
    if (h.state == kConnecting) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(h.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        fail(i, err == ECONNREFUSED);
        return;
      }
      h.ssl = SSL_new(ctx);
      SSL_set_fd(h.ssl, h.fd);
      SSL_set_tlsext_host_name(h.ssl, name);
      h.state = kHandshaking;
    }
    if (h.state == kHandshaking) {
      int r = SSL_connect(h.ssl);
      if (r != 1) {
        waitOrFail(i, r);
        return;
      }
      h.state = kSending;
    }
    if (h.state == kSending) {
      int r = SSL_write(h.ssl, head.data() + h.sent, static_cast<int>(head.size() - h.sent));
      if (r <= 0) {
        waitOrFail(i, r);
        return;
      }
      h.sent += static_cast<size_t>(r);
      if (h.sent < head.size()) {
        watch(i, EPOLLOUT);
        return;
      }
      h.state = kAwaiting;
    }
    if (h.state == kAwaiting) {
      char buf[4096];
      for (;;) {
        int r = SSL_read(h.ssl, buf, sizeof buf);
        if (r <= 0) {
          waitOrFail(i, r);
          return;
        }
        h.got.append(buf, static_cast<size_t>(r));
        if (h.got.find("\r\n\r\n") != std::string::npos) {
          break;
        }
        if (h.got.size() > 16384) {
          fail(i, false);
          return;
        }
      }
      if (h.got.compare(0, 12, "HTTP/1.1 200") != 0) {
        fail(i, false);
        return;
      }
      std::string().swap(h.got);
      h.state = kHeld;
      epoll_ctl(ep, EPOLL_CTL_DEL, h.fd, nullptr);
      ++held;
      --inFlight;
    }
  };
  auto start = Clock::now();
  std::vector<epoll_event> events(512);
  while ((next < count || inFlight > 0) && secondsSince(start) < 240) {
    while (next < count && inFlight < 64) {
      int i = next++;
      Held& h = conns[static_cast<size_t>(i)];
      h.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (h.fd < 0) {
        die(std::string("socket: ") + std::strerror(errno));
      }
      int one = 1;
      setsockopt(h.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++inFlight;
      epoll_event e{};
      e.events = EPOLLOUT;
      e.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(ep, EPOLL_CTL_ADD, h.fd, &e);
      if (connect(h.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        fail(i, errno == ECONNREFUSED);
      }
    }
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
    for (int k = 0; k < n; ++k) {
      int i = static_cast<int>(events[k].data.u32);
      State s = conns[static_cast<size_t>(i)].state;
      if (s != kHeld && s != kFailed) {
        step(i);
      }
    }
  }
  bench::reportHeldThenIdle(count, held, refused, failed, inFlight, start, seconds);
  // One the far side closed shows its close-notify, end of stream or an
  // error here; a record that is not data (a late session ticket) is taken
  // in passing, and an open idle connection wants more to read.
  long alive = 0;
  for (Held& h : conns) {
    if (h.state == kHeld) {
      char c;
      int r = SSL_read(h.ssl, &c, 1);
      if (r > 0 || SSL_get_error(h.ssl, r) == SSL_ERROR_WANT_READ) {
        ++alive;
      }
    }
    if (h.ssl != nullptr) {
      SSL_free(h.ssl);
    }
    if (h.state != kFailed && h.fd >= 0) {
      close(h.fd);
    }
  }
  std::printf("{\"still_open\": %ld}\n", alive);
  SSL_CTX_free(ctx);
  return 0;
}

int usage() {
  std::fprintf(
      stderr,
      "usage: tlsbench get HOST PORT NAME PATH SECONDS | put HOST PORT NAME BYTES SECONDS |\n"
      "       connrate HOST PORT NAME N | hold HOST PORT NAME K SECONDS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    return usage();
  }
  std::string cmd = argv[1];
  if (cmd == "get" && argc == 7) {
    return runGet(argv[2], std::atoi(argv[3]), argv[4], argv[5], std::atoi(argv[6]));
  }
  if (cmd == "put" && argc == 7) {
    return runPut(argv[2], std::atoi(argv[3]), argv[4], std::strtoull(argv[5], nullptr, 10),
                  std::atoi(argv[6]));
  }
  if (cmd == "connrate" && argc == 6) {
    return runConnRate(argv[2], std::atoi(argv[3]), argv[4], std::atol(argv[5]));
  }
  if (cmd == "hold" && argc == 7) {
    return runHold(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
  }
  return usage();
}
