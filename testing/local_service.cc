/*
 * Listens on a kernel-chosen loopback port and hands each accepted socket to the handler on a
 * thread of its own. The acceptor thread, the handler threads and the counter getters share the
 * connection list and counters under mu_. The destructor's order matters: it stops accepting,
 * joins the acceptor, shuts every connection so blocked handlers return, then joins the handler
 * threads outside the lock.
 */
#include "testing/local_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace kelvo::testing {

LocalService::LocalService(Handler handler, int rcvbuf) : handler_(std::move(handler)) {
  fd_ = net::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (rcvbuf > 0) {
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  // The port is left at zero, which asks the kernel for a free one; getsockname reads the chosen
  // port back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_.get(), 1024) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // A test that cannot listen fails at its first dial, which says more.
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::jthread([this] {
    for (;;) {
      // Fails once the destructor shuts the listener down, and that failure is what ends this
      // loop.
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        return;
      }
      std::lock_guard lock(mu_);
      conns_.emplace_back(c);
      ++accepted_;
      // Example: with 2 open and a maximum of 2, a new connection makes open_ 3 and maxOpen_ 3.
      maxOpen_ = std::max(maxOpen_, ++open_);
      threads_.emplace_back([this, c] {
        handler_(c);
        ::shutdown(c, SHUT_RDWR);
        std::lock_guard lock(mu_);
        --open_;
      });
    }
  });
}

LocalService::~LocalService() {
  ::shutdown(fd_.get(), SHUT_RDWR);
  // Assigning an empty jthread joins the acceptor, so no connection or thread can be added while
  // the loop below runs.
  acceptor_ = {};
  std::list<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      ::shutdown(c.get(), SHUT_RDWR);
    }
    // Moved out so the joins below happen without holding mu_.
    threads = std::move(threads_);
  }
  threads.clear();  // joins; the handlers take mu_ on their way out
}

std::string LocalService::address() const { return "127.0.0.1:" + std::to_string(port_); }

size_t LocalService::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

size_t LocalService::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

size_t LocalService::maxOpen() const {
  std::lock_guard lock(mu_);
  return maxOpen_;
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void EchoHandler(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || !WriteAll(fd, std::string(buf, static_cast<size_t>(n)))) {
      return;
    }
  }
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace kelvo::testing
