// Received payload written to a plain socket a batch at a time: the pieces a
// DataReader hands on while they still lie in the engine's read buffer, all
// with one writev at the end of the engine's batch.
//
//   if (stable && batch.size() < kMaxBatch) batch.push_back({p, n, credit});
//   ...
//   int err = WriteBatch(fd, batch, pay, keep);
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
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

}  // namespace kelvo::tunnel
