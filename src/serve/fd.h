// Socket pairs and small descriptor helpers for the bridges.
//
//   auto pair = serve::MakeSocketPair();
//   if (!pair.ok()) return pair.error();
//   Fd ours = std::move(pair->first);
#pragma once

#include <utility>

#include "base/error.h"
#include "base/fd.h"
#include "base/sys_error.h"

namespace kelvo::serve {

// Spelled serve::Fd by the test gateway and its users.
using ::kelvo::Fd;

// A connected pair of stream sockets (AF_UNIX), both blocking and close-on-exec.
Result<std::pair<Fd, Fd>> MakeSocketPair();

// Sets O_NONBLOCK; gRPC's fd channels carry no frames over a blocking descriptor.
Error SetNonBlocking(int fd);

// Writes every byte, retrying short writes and EINTR; fails on the first error.
Error WriteAll(int fd, const char* data, size_t len);

}  // namespace kelvo::serve
