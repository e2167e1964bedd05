// kbench: the small load tools of the benchmarks, one binary with a subcommand
// each. Every client loop is bounded in count and in time, and every result is
// one JSON line on standard output so that bench/run can collect it.
//
//   kbench echo PORT SECONDS                 echo server on 127.0.0.1:PORT
//   kbench pingpong HOST PORT N              1-byte round trips on one connection
//   kbench connrate HOST PORT N              open, 1 byte each way, close; N times
//   kbench concurrent HOST PORT C BYTES SECS C connections moving BYTES each way
//   kbench hold HOST PORT K SECONDS          K idle connections, each checked once
//
// Only numeric IPv4 addresses: every target is loopback inside the benchmark's
// own network namespace.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "kbench: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

sockaddr_in address(const char* host, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) {
    std::fprintf(stderr, "kbench: %s is not a numeric IPv4 address\n", host);
    std::exit(2);
  }
  return sa;
}

// Without it every small write of the ping-pong waits for the peer's delayed
// ACK, and we would be measuring Nagle instead of the path.
void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Many thousands of sockets are held at once; the soft limit is usually 1024.
void raiseFdLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// A blocking connection whose connect, reads and writes give up after
// `timeoutSec`, so that a stuck tunnel ends a run instead of hanging it.
int dialBlocking(const sockaddr_in& sa, int timeoutSec) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  timeval tv{timeoutSec, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  noDelay(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool writeByte(int fd, char c) {
  for (;;) {
    ssize_t n = write(fd, &c, 1);
    if (n == 1) {
      return true;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return false;
  }
}

bool readByte(int fd) {
  char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      return true;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return false;
  }
}

// ---------------------------------------------------------------------------
// echo: a single-threaded epoll server. It stops reading a connection while
// its echo is unsent, so a slow reader throttles only itself.

struct EchoConn {
  int fd = -1;
  std::vector<char> pending;
  size_t offset = 0;
  bool peerDone = false;
};

int runEcho(int port, int seconds) {
  raiseFdLimit();
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = address("127.0.0.1", port);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    die("bind");
  }
  if (listen(lfd, 4096) != 0) {
    die("listen");
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::printf("{\"listening\": %d}\n", port);
  std::fflush(stdout);

  std::vector<char> buf(1 << 16);
  std::vector<epoll_event> events(256);
  auto finish = [&](EchoConn* c) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    delete c;
  };
  auto flush = [&](EchoConn* c) -> bool {  // false: the connection is gone
    while (c->offset < c->pending.size()) {
      ssize_t n = write(c->fd, c->pending.data() + c->offset, c->pending.size() - c->offset);
      if (n > 0) {
        c->offset += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        break;
      } else {
        finish(c);
        return false;
      }
    }
    epoll_event e{};
    e.data.ptr = c;
    if (c->offset < c->pending.size()) {
      e.events = EPOLLOUT;
    } else {
      c->pending.clear();
      c->offset = 0;
      if (c->peerDone) {
        finish(c);
        return false;
      }
      e.events = EPOLLIN;
    }
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &e);
    return true;
  };

  auto start = Clock::now();
  while (secondsSince(start) < seconds) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 500);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<EchoConn*>(events[i].data.ptr);
      if (c == nullptr) {
        for (int accepted = 0; accepted < 1024; ++accepted) {
          int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) {
            break;
          }
          noDelay(fd);
          auto* conn = new EchoConn{fd, {}, 0, false};
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.ptr = conn;
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
        }
        continue;
      }
      if (!c->pending.empty()) {
        flush(c);
        continue;
      }
      ssize_t got = read(c->fd, buf.data(), buf.size());
      if (got > 0) {
        c->pending.assign(buf.data(), buf.data() + got);
        flush(c);
      } else if (got == 0) {
        // Everything read has been echoed already, so closing loses nothing.
        finish(c);
      } else if (errno != EAGAIN && errno != EINTR) {
        finish(c);
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------

int runPingPong(const char* host, int port, long count) {
  sockaddr_in sa = address(host, port);
  int fd = dialBlocking(sa, 10);
  if (fd < 0) {
    die("connect");
  }
  // Warm-up: the tunnels set up their stream lazily on the first bytes.
  for (int i = 0; i < 200; ++i) {
    if (!writeByte(fd, 'p') || !readByte(fd)) {
      die("warm-up round trip");
    }
  }
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  auto start = Clock::now();
  for (long i = 0; i < count && secondsSince(start) < 120; ++i) {
    auto t0 = Clock::now();
    if (!writeByte(fd, 'p') || !readByte(fd)) {
      die("round trip");
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(fd);
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))];
  };
  std::printf("{\"n\": %zu, \"p50_us\": %.1f, \"p99_us\": %.1f, \"max_us\": %.1f}\n", us.size(),
              at(0.50), at(0.99), us.back());
  return 0;
}

int runConnRate(const char* host, int port, long count) {
  sockaddr_in sa = address(host, port);
  long ok = 0, errors = 0;
  auto start = Clock::now();
  for (long i = 0; i < count && secondsSince(start) < 120; ++i) {
    int fd = dialBlocking(sa, 5);
    if (fd < 0) {
      ++errors;
      continue;
    }
    if (writeByte(fd, 'c') && readByte(fd)) {
      ++ok;
    } else {
      ++errors;
    }
    close(fd);
  }
  double secs = secondsSince(start);
  std::printf("{\"ok\": %ld, \"errors\": %ld, \"seconds\": %.3f, \"per_s\": %.1f}\n", ok, errors,
              secs, static_cast<double>(ok) / secs);
  return 0;
}

// ---------------------------------------------------------------------------
// concurrent and hold: one epoll loop over many non-blocking connections.

unsigned char patternAt(uint64_t offset) { return static_cast<unsigned char>(offset % 251); }

struct Flow {
  int fd = -1;
  uint64_t sent = 0;
  uint64_t received = 0;
  bool connected = false;
  bool done = false;
};

enum class Outcome { kOk, kReset, kShort, kCorrupt, kRefused, kError };

int runConcurrent(const char* host, int port, int conns, uint64_t bytes, int seconds) {
  raiseFdLimit();
  sockaddr_in sa = address(host, port);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Flow> flows(static_cast<size_t>(conns));
  long counts[6] = {};
  int open = 0;
  auto start = Clock::now();
  for (int i = 0; i < conns; ++i) {
    Flow& f = flows[static_cast<size_t>(i)];
    f.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    noDelay(f.fd);
    if (connect(f.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
      ++counts[static_cast<int>(Outcome::kRefused)];
      close(f.fd);
      f.done = true;
      continue;
    }
    epoll_event e{};
    e.events = EPOLLIN | EPOLLOUT;
    e.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, f.fd, &e);
    ++open;
  }
  auto end = [&](Flow& f, Outcome o) {
    ++counts[static_cast<int>(o)];
    epoll_ctl(ep, EPOLL_CTL_DEL, f.fd, nullptr);
    close(f.fd);
    f.done = true;
    --open;
  };
  auto failure = [&](int err) {
    if (err == ECONNRESET || err == EPIPE) {
      return Outcome::kReset;
    }
    if (err == ECONNREFUSED) {
      return Outcome::kRefused;
    }
    return Outcome::kError;
  };
  std::vector<unsigned char> out(1 << 16), in(1 << 16);
  std::vector<epoll_event> events(512);
  while (open > 0 && secondsSince(start) < seconds) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
    for (int k = 0; k < n; ++k) {
      Flow& f = flows[events[k].data.u32];
      if (f.done) {
        continue;
      }
      if (!f.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(f.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          end(f, failure(err));
          continue;
        }
        f.connected = true;
      }
      if ((events[k].events & EPOLLOUT) && f.sent < bytes) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(out.size(), bytes - f.sent));
        for (size_t j = 0; j < chunk; ++j) {
          out[j] = patternAt(f.sent + j);
        }
        ssize_t w = write(f.fd, out.data(), chunk);
        if (w > 0) {
          f.sent += static_cast<uint64_t>(w);
          if (f.sent == bytes) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u32 = events[k].data.u32;
            epoll_ctl(ep, EPOLL_CTL_MOD, f.fd, &e);
          }
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          end(f, failure(errno));
          continue;
        }
      }
      if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        ssize_t r = read(f.fd, in.data(), in.size());
        if (r > 0) {
          bool same = true;
          for (ssize_t j = 0; j < r && same; ++j) {
            same = in[static_cast<size_t>(j)] == patternAt(f.received + static_cast<uint64_t>(j));
          }
          f.received += static_cast<uint64_t>(r);
          if (!same || f.received > bytes) {
            end(f, Outcome::kCorrupt);
          } else if (f.received == bytes) {
            end(f, Outcome::kOk);
          }
        } else if (r == 0) {
          end(f, Outcome::kShort);
        } else if (errno != EAGAIN && errno != EINTR) {
          end(f, failure(errno));
        }
      }
    }
  }
  double wall = secondsSince(start);
  long timedOut = open;
  for (Flow& f : flows) {
    if (!f.done) {
      close(f.fd);
    }
  }
  std::printf(
      "{\"conns\": %d, \"ok\": %ld, \"resets\": %ld, \"short\": %ld, \"corrupt\": %ld, "
      "\"refused\": %ld, \"errors\": %ld, \"timed_out\": %ld, \"wall_s\": %.3f}\n",
      conns, counts[0], counts[1], counts[2], counts[3], counts[4], counts[5], timedOut, wall);
  return 0;
}

// Opens `count` connections, at most 256 being set up at a time, and proves each
// reaches the service with one echoed byte; then holds them idle for `seconds`.
int runHold(const char* host, int port, int count, int seconds) {
  raiseFdLimit();
  signal(SIGPIPE, SIG_IGN);
  sockaddr_in sa = address(host, port);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  enum State : uint8_t { kConnecting, kAwaitingEcho, kHeld, kFailed };
  std::vector<State> state;
  state.reserve(static_cast<size_t>(count));
  long held = 0, refused = 0, failed = 0;
  int inFlight = 0, next = 0;
  auto start = Clock::now();
  auto fail = [&](int i, bool wasRefused) {
    epoll_ctl(ep, EPOLL_CTL_DEL, fds[static_cast<size_t>(i)], nullptr);
    close(fds[static_cast<size_t>(i)]);
    state[static_cast<size_t>(i)] = kFailed;
    ++(wasRefused ? refused : failed);
    --inFlight;
  };
  std::vector<epoll_event> events(512);
  while ((next < count || inFlight > 0) && secondsSince(start) < 180) {
    while (next < count && inFlight < 256) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        die("socket");
      }
      noDelay(fd);
      fds.push_back(fd);
      state.push_back(kConnecting);
      ++inFlight;
      int i = next++;
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        fail(i, errno == ECONNREFUSED);
        continue;
      }
      epoll_event e{};
      e.events = EPOLLOUT;
      e.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
    for (int k = 0; k < n; ++k) {
      int i = static_cast<int>(events[k].data.u32);
      int fd = fds[static_cast<size_t>(i)];
      if (state[static_cast<size_t>(i)] == kConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || !writeByte(fd, 'h')) {
          fail(i, err == ECONNREFUSED);
          continue;
        }
        state[static_cast<size_t>(i)] = kAwaitingEcho;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
      } else if (state[static_cast<size_t>(i)] == kAwaitingEcho) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r == 1) {
          state[static_cast<size_t>(i)] = kHeld;
          epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          ++held;
          --inFlight;
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          fail(i, false);
        }
      }
    }
  }
  long unanswered = inFlight;
  std::printf(
      "{\"asked\": %d, \"held\": %ld, \"refused\": %ld, \"failed\": %ld, \"unanswered\": %ld, "
      "\"setup_s\": %.3f}\n",
      count, held, refused, failed, unanswered, secondsSince(start));
  std::fflush(stdout);
  // Idle: nothing is read or written; a peer that drops a connection is noticed
  // at the end by the held count of the last check below.
  auto holdStart = Clock::now();
  while (secondsSince(holdStart) < seconds) {
    pollfd none{};
    poll(&none, 0, 200);
  }
  long alive = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (state[i] == kHeld) {
      char c;
      ssize_t r = recv(fds[i], &c, 1, MSG_DONTWAIT | MSG_PEEK);
      if (r < 0 && errno == EAGAIN) {
        ++alive;
      }
    }
    if (state[i] != kFailed) {
      close(fds[i]);
    }
  }
  std::printf("{\"still_open\": %ld}\n", alive);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: kbench echo PORT SECONDS | pingpong HOST PORT N | connrate HOST PORT N |\n"
               "       concurrent HOST PORT C BYTES SECONDS | hold HOST PORT K SECONDS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    return usage();
  }
  std::string cmd = argv[1];
  if (cmd == "echo" && argc == 4) {
    return runEcho(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  if (cmd == "pingpong" && argc == 5) {
    return runPingPong(argv[2], std::atoi(argv[3]), std::atol(argv[4]));
  }
  if (cmd == "connrate" && argc == 5) {
    return runConnRate(argv[2], std::atoi(argv[3]), std::atol(argv[4]));
  }
  if (cmd == "concurrent" && argc == 7) {
    return runConcurrent(argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                         std::strtoull(argv[5], nullptr, 10), std::atoi(argv[6]));
  }
  if (cmd == "hold" && argc == 6) {
    return runHold(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  return usage();
}
