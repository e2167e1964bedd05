// kbench: the small load tools of the benchmarks, one binary with a subcommand
// each. Every client loop is bounded in count and in time, and every result is
// one JSON line on standard output so that bench/run can collect it.
//
//   kbench echo PORT SECONDS                 echo server on 127.0.0.1:PORT
//   kbench pingpong HOST PORT N              1-byte round trips on one connection
//   kbench connrate HOST PORT N              open, 1 byte each way, close; N times
//   kbench concurrent HOST PORT C BYTES SECS C connections moving BYTES each way
//   kbench hold HOST PORT K SECONDS          K idle connections, each checked once
//   kbench delay PORT HOST TPORT MS SECONDS [CAP_MIB]
//                                            proxy on 127.0.0.1:PORT to HOST:TPORT that
//                                            delays each direction by MS milliseconds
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
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace {

using bench::Clock;
using bench::raiseFdLimit;
using bench::secondsSince;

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
  bench::reportHeldThenIdle(count, held, refused, failed, inFlight, start, seconds);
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

// ---------------------------------------------------------------------------
// delay: a long link on loopback, since the kernel here has no netem. Each
// accepted connection gets its own connection to the target, and every byte
// read on one side is written to the other no earlier than `delay` after it was
// read, in order; an end of stream (or a read error) is passed on as an end of
// stream the same way, after the bytes before it.
//
// Each direction is a lane: a reader thread and a writer thread around a queue
// of chunks stamped with their due time. Blocking I/O of up to 256 KiB a call
// keeps it simple and cheap; the only timer a writer needs is the due time of
// the chunk at the head of its own queue.
//
// The queue is what is on the wire, so its cap is the link's capacity, a
// bandwidth-delay product: every byte stays queued for the delay at least, so a
// direction moves at most cap / delay. The default, 32 MiB per direction,
// allows 10.7 Gbit/s at 25 ms one way: above what the proxy itself forwards on
// two shared cores (3-8 Gbit/s measured) and what one tunnelled connection
// carries even without a delay (3-4 Gbit/s), so the link does not set a
// tunnel's pace. (With 16 MiB, a plain TCP stream through it was held at
// 3.2-3.8 Gbit/s by the cap.) It is not larger because the queue hides
// back-pressure: a sender feels a receiver that stopped reading only once the
// cap (plus the sockets' own buffers) is queued.

constexpr size_t kDelayReadSize = 256 * 1024;

struct LaneStats {
  uint64_t bytes = 0;
  size_t peakQueued = 0;
  uint64_t capWaits = 0;  // times the reader found the link full
};

struct DelayedChunk {
  Clock::time_point due;
  std::vector<char> data;  // empty: the end of the stream
};

class DelayPair;

class DelayLane {
 public:
  DelayLane(DelayPair& pair, int from, int to, Clock::duration delay, size_t cap)
      : pair_(pair), from_(from), to_(to), delay_(delay), cap_(cap) {}

  void readLoop();
  void writeLoop();

  // Wakes both threads of the lane for good; what is queued is dropped.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    dataReady_.notify_all();
    spaceFree_.notify_all();
  }

  LaneStats stats() {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  DelayPair& pair_;
  const int from_, to_;
  const Clock::duration delay_;
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable dataReady_, spaceFree_;
  std::deque<DelayedChunk> queue_;
  size_t queued_ = 0;
  bool stopped_ = false;
  LaneStats stats_;
};

// One proxied connection: the accepted socket, the one to the target and the
// four threads of its two lanes. Destroying it stops and joins them.
class DelayPair {
 public:
  DelayPair(int accepted, int target, Clock::duration delay, size_t cap)
      : accepted_(accepted),
        target_(target),
        forward_(*this, accepted, target, delay, cap),
        back_(*this, target, accepted, delay, cap) {
    run(&DelayLane::readLoop, forward_);
    run(&DelayLane::writeLoop, forward_);
    run(&DelayLane::readLoop, back_);
    run(&DelayLane::writeLoop, back_);
  }

  ~DelayPair() {
    abort();
    for (auto& t : threads_) {
      t.join();
    }
    close(accepted_);
    close(target_);
  }

  DelayPair(const DelayPair&) = delete;
  DelayPair& operator=(const DelayPair&) = delete;

  // Both ends closed at once: a write failed, or the run is over. shutdown
  // wakes a thread blocked in read or write; the sockets stay open (and their
  // numbers unused by others) until every thread is joined.
  void abort() {
    shutdown(accepted_, SHUT_RDWR);
    shutdown(target_, SHUT_RDWR);
    forward_.stop();
    back_.stop();
  }

  bool finished() const { return done_.load() == 4; }
  LaneStats forwardStats() { return forward_.stats(); }
  LaneStats backStats() { return back_.stats(); }

 private:
  void run(void (DelayLane::*loop)(), DelayLane& lane) {
    threads_.emplace_back([this, loop, &lane] {
      (lane.*loop)();
      done_.fetch_add(1);
    });
  }

  const int accepted_, target_;
  DelayLane forward_, back_;
  std::vector<std::thread> threads_;
  std::atomic<int> done_{0};
};

void DelayLane::readLoop() {
  std::vector<char> buf(kDelayReadSize);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (queued_ >= cap_) {
        ++stats_.capWaits;
        spaceFree_.wait(lock, [&] { return stopped_ || queued_ < cap_; });
      }
      if (stopped_) {
        return;
      }
    }
    // Read only once there is room, so that a full link leaves the bytes in
    // the kernel and the sender feels it.
    ssize_t n = read(from_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    DelayedChunk chunk{Clock::now() + delay_, {}};
    if (n > 0) {
      // A copy of exactly what was read: many small reads in flight must not
      // each hold a whole read buffer.
      chunk.data.assign(buf.data(), buf.data() + n);
    }
    bool wasEmpty;
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        return;
      }
      wasEmpty = queue_.empty();
      if (n > 0) {
        queued_ += static_cast<size_t>(n);
        stats_.bytes += static_cast<uint64_t>(n);
        stats_.peakQueued = std::max(stats_.peakQueued, queued_);
      }
      queue_.push_back(std::move(chunk));
    }
    // A writer waiting for the head's due time needs no wake-up: what is
    // pushed behind the head is due later.
    if (wasEmpty) {
      dataReady_.notify_one();
    }
    if (n <= 0) {
      return;
    }
  }
}

void DelayLane::writeLoop() {
  std::vector<DelayedChunk> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    dataReady_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (stopped_) {
      return;
    }
    auto now = Clock::now();
    if (queue_.front().due > now) {
      dataReady_.wait_until(lock, queue_.front().due, [&] { return stopped_; });
      continue;
    }
    size_t bytes = 0;
    bool end = false;
    while (!end && !queue_.empty() && queue_.front().due <= now && batch.size() < 64) {
      end = queue_.front().data.empty();
      bytes += queue_.front().data.size();
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    bool ok = true;
    for (const DelayedChunk& c : batch) {
      size_t off = 0;
      while (ok && off < c.data.size()) {
        ssize_t n = write(to_, c.data.data() + off, c.data.size() - off);
        if (n > 0) {
          off += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
          ok = false;
        }
      }
    }
    batch.clear();
    if (!ok) {
      pair_.abort();
      return;
    }
    if (end) {
      shutdown(to_, SHUT_WR);
      return;
    }
    lock.lock();
    queued_ -= bytes;
    spaceFree_.notify_one();
  }
}

volatile std::sig_atomic_t delayStopAsked = 0;

int runDelay(int port, const char* host, int targetPort, int delayMs, int seconds, int capMiB) {
  raiseFdLimit();
  sockaddr_in target = address(host, targetPort);
  // SIGTERM and SIGINT end the run with its report; they are taken only in the
  // main thread's wait, which every thread started later inherits.
  sigset_t stopSignals, previous;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
  struct sigaction onStop {};
  onStop.sa_handler = [](int) { delayStopAsked = 1; };
  sigaction(SIGTERM, &onStop, nullptr);
  sigaction(SIGINT, &onStop, nullptr);

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = address("127.0.0.1", port);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    die("bind");
  }
  if (listen(lfd, 512) != 0) {
    die("listen");
  }
  std::printf("{\"listening\": %d}\n", port);
  std::fflush(stdout);

  const auto delay = std::chrono::milliseconds(delayMs);
  const size_t cap = static_cast<size_t>(capMiB) << 20;
  std::list<std::unique_ptr<DelayPair>> pairs;
  long connections = 0, failedDials = 0;
  LaneStats forward, back;
  auto add = [](LaneStats& sum, const LaneStats& s) {
    sum.bytes += s.bytes;
    sum.peakQueued = std::max(sum.peakQueued, s.peakQueued);
    sum.capWaits += s.capWaits;
  };
  auto retire = [&](std::list<std::unique_ptr<DelayPair>>::iterator it) {
    add(forward, (*it)->forwardStats());
    add(back, (*it)->backStats());
    return pairs.erase(it);
  };
  auto start = Clock::now();
  while (delayStopAsked == 0 && secondsSince(start) < seconds) {
    pollfd p{lfd, POLLIN, 0};
    timespec tick{0, 200'000'000};
    if (ppoll(&p, 1, &tick, &previous) > 0) {
      // Blocking, unlike the listener: the lanes use blocking I/O.
      int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        noDelay(fd);
        int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (t >= 0) {
          noDelay(t);
        }
        if (t < 0 || connect(t, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
          ++failedDials;
          if (t >= 0) {
            close(t);
          }
          close(fd);
        } else {
          ++connections;
          pairs.push_back(std::make_unique<DelayPair>(fd, t, delay, cap));
        }
      }
    }
    for (auto it = pairs.begin(); it != pairs.end();) {
      it = (*it)->finished() ? retire(it) : std::next(it);
    }
  }
  for (auto it = pairs.begin(); it != pairs.end();) {
    (*it)->abort();
    it = retire(it);
  }
  close(lfd);
  auto lane = [](const LaneStats& s) {
    char text[160];
    std::snprintf(
        text, sizeof text, "{\"bytes\": %llu, \"peak_queued_mib\": %.1f, \"cap_waits\": %llu}",
        static_cast<unsigned long long>(s.bytes), static_cast<double>(s.peakQueued) / (1 << 20),
        static_cast<unsigned long long>(s.capWaits));
    return std::string(text);
  };
  std::printf(
      "{\"delay_ms\": %d, \"cap_mib\": %d, \"connections\": %ld, \"failed_dials\": %ld, "
      "\"forward\": %s, \"back\": %s}\n",
      delayMs, capMiB, connections, failedDials, lane(forward).c_str(), lane(back).c_str());
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: kbench echo PORT SECONDS | pingpong HOST PORT N | connrate HOST PORT N |\n"
               "       concurrent HOST PORT C BYTES SECONDS | hold HOST PORT K SECONDS |\n"
               "       delay PORT HOST TARGET_PORT DELAY_MS SECONDS [CAP_MIB]\n");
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
  if (cmd == "delay" && (argc == 7 || argc == 8)) {
    int capMiB = argc == 8 ? std::atoi(argv[7]) : 32;
    if (capMiB <= 0 || std::atoi(argv[5]) < 0) {
      return usage();
    }
    return runDelay(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]),
                    std::atoi(argv[6]), capMiB);
  }
  return usage();
}
