// A plain, unencrypted `net::Conn` over a connected stream socket.
//
//   auto pair = serve::MakeSocketPair();
//   net::ConnPtr conn = serve::NewFdConn(std::move(pair->first), "pipe");
//
// Used where bytes need no TLS: the gRPC side of the test gateway, local
// listeners in tests. Thread-safety is that of `net::Conn`: one reader and one
// writer at a time; `close` from any thread wakes both and later calls fail.
#pragma once

#include <string>

#include "net/conn.h"
#include "serve/fd.h"

namespace kelvo::serve {

// `name` is reported as both the local and the remote address.
net::ConnPtr NewFdConn(Fd fd, std::string name);

// The error of a read or write on a closed `FdConn`.
const Error& errConnClosed();

}  // namespace kelvo::serve
