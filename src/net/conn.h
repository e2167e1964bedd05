// Byte-stream connections and listeners.
//
// `Conn` is what the tunnel moves bytes over: a TCP or TLS connection to the
// gateway or to the local service. `Listener` yields connections to a server.
//
// Reads and writes follow stream semantics: a read returns what is available
// (at least one byte) or an error, `errEOF()` at the end of the stream; a
// write returns once every byte is written or an error occurred, with `n`
// saying how many were. One thread may read while another writes; `close`
// may be called from any thread and wakes blocked reads and writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace kelvo::net {

// The outcome of one read or write: a count and possibly an error, both at once.
struct IoResult {
  size_t n = 0;
  Error err;
};

// The outcome of a read or write that never waits: a count, possibly an
// error, and, when it stopped because the socket was not ready, what the socket
// must become (POLLIN or POLLOUT) before the rest is tried; otherwise `wait` is 0.
struct TryResult {
  size_t n = 0;
  Error err;
  short wait = 0;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// An operation on a connection or listener that this side has closed:
// "use of closed network connection".
const Error& errConnClosed();
// A read or write still blocked at its deadline: "i/o timeout", with
// `timeout()` and `temporary()` true.
const Error& errDeadlineExceeded();

class Conn {
 public:
  virtual ~Conn() = default;

  virtual IoResult read(char* buf, size_t len) = 0;
  virtual IoResult write(const char* buf, size_t len) = 0;
  // Closes the connection; a second call does nothing and returns success.
  virtual Error close() = 0;

  virtual std::string localAddr() const = 0;
  virtual std::string remoteAddr() const = 0;

  // A read or write still blocked at the deadline fails with a timeout error
  // (`Error::timeout()` is true); no deadline means wait for ever.
  virtual Error setDeadline(Deadline d) = 0;
  virtual Error setReadDeadline(Deadline d) = 0;
  virtual Error setWriteDeadline(Deadline d) = 0;

  // The socket underneath, for code that must wait on it with poll or move
  // bytes with splice; -1 when there is none.
  virtual int fd() const { return -1; }

  // Non-waiting forms of `read` and `write` for code that waits on `fd()`
  // itself; `tryWrite` writes what it can and reports how much. Errors read as
  // those of `read` and `write`. Deadlines do not apply.
  virtual TryResult tryRead(char* buf, size_t len);
  virtual TryResult tryWrite(const char* buf, size_t len);

  // Like `tryWrite`, but the connection may keep what it takes (encrypted,
  // not yet sent) until `tryPush`, so that many small writes cost few system
  // calls. What it takes counts as written: the caller may reuse those bytes
  // at once. A write must not come between a `tryWrite` that stopped short
  // and its retry.
  virtual TryResult tryWriteHeld(const char* buf, size_t len) { return tryWrite(buf, len); }
  // Sends what `tryWriteHeld` kept; `wait` when the socket took only part.
  virtual TryResult tryPush() { return {}; }
  // Whether taken bytes wait inside the connection for `tryPush`.
  virtual bool holdsOutput() const { return false; }
};

using ConnPtr = std::unique_ptr<Conn>;

// A listener's address, which names its network and prints as text.
class Addr {
 public:
  virtual ~Addr() = default;
  virtual std::string network() const = 0;
  virtual std::string string() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until the next connection or an error; called from one thread at a time.
  virtual Result<ConnPtr> accept() = 0;
  // Ends the listener; any thread, any number of times.
  virtual Error close() = 0;
  virtual const Addr& addr() const = 0;
};

}  // namespace kelvo::net
