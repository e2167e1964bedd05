// Received payload written to a plain socket a batch at a time: the pieces a
// DataReader hands on while they still lie in the engine's read buffer, all
// with one writev at the end of the engine's batch; what the socket does not
// take waits in PendingBytes.
//
//   if (stable && batch.size() < kMaxBatch) batch.push_back({p, n, credit});
//   ...
//   int err = WriteBatch(fd, batch, pay, keep);
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace kelvo::tunnel {

// Payload bytes and the flow-control credit they pay off once written.
struct Piece {
  const char* p;
  size_t n;
  size_t credit;
};

// A batch never outgrows one writev.
inline constexpr size_t kMaxBatch = 64;

// Writes `pieces` to `fd` with one writev. A piece written whole calls
// `pay(credit)`; of one written in part, the written bytes pay for
// themselves (`pay(done)`) and the rest goes to `keep(p, n, credit)`, in
// order, for the caller to write later. Returns 0, or the errno of a failed
// write (a full socket is no failure).
template <class Pay, class Keep>
int WriteBatch(int fd, const std::vector<Piece>& pieces, Pay&& pay, Keep&& keep) {
  iovec iov[kMaxBatch];
  const size_t count = std::min(pieces.size(), kMaxBatch);
  for (size_t i = 0; i < count; ++i) {
    iov[i] = {const_cast<char*>(pieces[i].p), pieces[i].n};
  }
  ssize_t n;
  do {
    n = ::writev(fd, iov, static_cast<int>(count));
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    return errno;
  }
  size_t wrote = n > 0 ? static_cast<size_t>(n) : 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& piece = pieces[i];
    size_t done = i < count ? std::min(wrote, piece.n) : 0;
    wrote -= done;
    if (done == piece.n) {
      pay(piece.credit);
      continue;
    }
    pay(done);
    keep(piece.p + done, piece.n - done, piece.credit - done);
  }
  return 0;
}

// What a socket did not take, in order, with the credit each piece pays off
// once written whole. Written from the front; an append first moves what
// waits to the front once the written part is the larger half, so the
// buffer stays within about twice what waits however long a slow reader
// keeps it from emptying, and is reused rather than grown.
class PendingBytes {
 public:
  bool empty() const { return off_ == buf_.size(); }
  size_t size() const { return buf_.size() - off_; }
  const char* data() const { return buf_.data() + off_; }
  // Memory held, written part included.
  size_t capacity() const { return buf_.capacity(); }

  void append(const char* p, size_t n, size_t credit) {
    if (off_ > 0 && off_ >= buf_.size() / 2) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    buf_.append(p, n);
    pieces_.push_back({n, credit});
  }

  // `n` bytes from the front are written: `pay(credit)` for each piece now
  // written whole.
  template <class Pay>
  void written(size_t n, Pay&& pay) {
    off_ += n;
    while (n > 0) {
      Owed& front = pieces_.front();
      size_t take = std::min(n, front.bytes);
      front.bytes -= take;
      n -= take;
      if (front.bytes == 0) {
        size_t credit = front.credit;
        pieces_.pop_front();
        pay(credit);
      }
    }
  }

  // Empty, and its memory given back.
  void release() {
    std::string().swap(buf_);
    off_ = 0;
    pieces_.clear();
  }

 private:
  struct Owed {
    size_t bytes;
    size_t credit;
  };
  std::string buf_;
  size_t off_ = 0;
  std::deque<Owed> pieces_;
};

}  // namespace kelvo::tunnel
