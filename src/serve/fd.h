// Socket pairs and small descriptor helpers for the bridges.
//
//   auto pair = serve::MakeSocketPair();
//   if (!pair.ok()) return pair.error();
//   serve::Fd ours = std::move(pair->first);
#pragma once

#include <utility>

#include "base/error.h"
#include "net/fd.h"

namespace kelvo::serve {

using net::Fd;

// A connected pair of stream sockets (AF_UNIX), both blocking and close-on-exec.
Result<std::pair<Fd, Fd>> MakeSocketPair();

// Sets O_NONBLOCK; gRPC's fd channels carry no frames over a blocking descriptor.
Error SetNonBlocking(int fd);

// Writes every byte, retrying short writes and EINTR; fails on the first error.
Error WriteAll(int fd, const char* data, size_t len);

// An error made from errno: "what: strerror(errno)".
Error ErrnoError(const char* what, int err);

}  // namespace kelvo::serve
