#include "serve/fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kelvo::serve {

Result<std::pair<Fd, Fd>> MakeSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return ErrnoError("socketpair", errno);
  }
  return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

Error SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return ErrnoError("fcntl", errno);
  }
  return {};
}

Error WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    // send with MSG_NOSIGNAL: a peer that went away must give EPIPE, not kill
    // the process with SIGPIPE.
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ErrnoError("write", errno);
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace kelvo::serve
