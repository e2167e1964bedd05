#include "serve/bridge.h"

#include <sys/socket.h>

#include <cerrno>

namespace kelvo::serve {
namespace {

// Large enough that a bulk transfer moves in few system calls; two per bridge,
// and a process has only a handful of bridges.
constexpr size_t kBufSize = 256 * 1024;

}  // namespace

Bridge::Bridge(net::ConnPtr conn, Fd sock, std::function<void()> onEnd)
    : conn_(std::move(conn)), sock_(std::move(sock)), onEnd_(std::move(onEnd)) {
  up_ = std::jthread([this] { connToSock(); });
  down_ = std::jthread([this] { sockToConn(); });
}

Bridge::~Bridge() {
  close();
  up_ = {};
  down_ = {};
}

void Bridge::close() {
  (void)conn_->close();
  ::shutdown(sock_.get(), SHUT_RDWR);
}

void Bridge::connToSock() {
  auto buf = std::make_unique_for_overwrite<char[]>(kBufSize);
  for (;;) {
    net::IoResult r = conn_->read(buf.get(), kBufSize);
    if (r.n > 0 && !WriteAll(sock_.get(), buf.get(), r.n).ok()) {
      break;
    }
    if (!r.err.ok()) {
      break;
    }
  }
  // The peer is gone, so nothing gRPC writes can reach it any more: end both
  // directions. A half-close would leave it to gRPC to notice, which a client
  // channel without calls in flight may not do for a long time.
  ::shutdown(sock_.get(), SHUT_RDWR);
  finishOne();
}

void Bridge::sockToConn() {
  auto buf = std::make_unique_for_overwrite<char[]>(kBufSize);
  for (;;) {
    ssize_t n = ::recv(sock_.get(), buf.get(), kBufSize, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    net::IoResult w = conn_->write(buf.get(), static_cast<size_t>(n));
    if (!w.err.ok()) {
      break;
    }
  }
  // gRPC is done with this connection (or the peer cannot take more): close
  // it, which also wakes the read of the other direction.
  close();
  finishOne();
}

void Bridge::finishOne() {
  if (ended_.fetch_add(1) + 1 == 2 && onEnd_) {
    onEnd_();
  }
}

}  // namespace kelvo::serve
