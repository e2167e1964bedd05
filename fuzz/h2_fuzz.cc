// Feeds arbitrary bytes to the agent's HTTP/2 + gRPC server as a gateway
// would send them after the hello: each input is one connection (the client
// preface, then the input, then the end of the stream), served by the real
// tunnel service whose local service accepts and never reads. The server
// must close every connection once its input has ended.
//
//   h2_fuzz -max_total_time=20 fuzz/corpus/h2

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "h2/server.h"
#include "net/tcp.h"
#include "tunnel/server.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class OneByOne final : public kelvo::net::Listener, kelvo::net::Addr {
 public:
  void push(kelvo::net::ConnPtr c) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(c));
    cv_.notify_all();
  }
  kelvo::Result<kelvo::net::ConnPtr> accept() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) {
      return kelvo::Error::make("closed");
    }
    auto c = std::move(queue_.front());
    queue_.pop_front();
    return c;
  }
  kelvo::Error close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  const kelvo::net::Addr& addr() const override { return *this; }
  std::string network() const override { return "fuzz"; }
  std::string string() const override { return "fuzz"; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<kelvo::net::ConnPtr> queue_;
  bool closed_ = false;
};

// A local service that accepts and holds connections without reading.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::vector<int> held;
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          continue;
        }
        held.push_back(c);
        if (held.size() > 64) {
          ::close(held.front());
          held.erase(held.begin());
        }
      }
    });
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;  // runs as long as the fuzzing process, never joined
};

struct Harness {
  Sink sink;
  std::unique_ptr<kelvo::h2::Server> server = kelvo::h2::Server::create();
  std::unique_ptr<kelvo::tunnel::Tunnel> tunnel = kelvo::tunnel::NewTunnel(
      "127.0.0.1:" + std::to_string(sink.port()), nullptr, kelvo::Logger::discard());
  OneByOne listener;
  std::thread serving;

  Harness() {
    kelvo::tunnel::RegisterTunnelServer(*server, *tunnel);
    serving = std::thread([this] { (void)server->serve(listener); });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();  // shared by every input, never torn down
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    std::abort();
  }
  auto agent = kelvo::net::NewTCPConn(kelvo::net::Fd(sv[0]));
  auto gateway = kelvo::net::NewTCPConn(kelvo::net::Fd(sv[1]));
  h->listener.push(std::move(agent));

  std::string input(kPreface);
  input.append(reinterpret_cast<const char*>(data), size);
  (void)gateway->setDeadline(std::chrono::steady_clock::now() + 10s);
  (void)gateway->write(input.data(), input.size());
  ::shutdown(gateway->fd(), SHUT_WR);
  char buf[65536];
  for (;;) {
    auto r = gateway->read(buf, sizeof buf);
    if (!r.err.ok()) {
      if (r.err.timeout()) {
        std::fprintf(stderr, "the server kept a connection whose input had ended\n");
        std::abort();
      }
      break;
    }
  }
  return 0;
}
