#include "net/tls.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>

#include "base/openssl_ptr.h"
#include "base/sys_error.h"
#include "net/socket.h"

namespace kelvo::net {

namespace {

using detail::OpGuard;

// OpenSSL writes to the socket with write(2), which raises SIGPIPE when the
// peer has gone; the default action would end the whole process for what is
// only a failed write. A disposition someone else chose is left alone.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

bool isIPAddress(const std::string& host) {
  in6_addr buf;
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// The subject's last common name, as the certificate readers of certs/ take
// it (net/ sits below them).
std::string commonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    last = i;
  }
  if (last < 0) {
    return "";
  }
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) {
    ERR_clear_error();
    return "";
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Chain-verification failures are reported by OpenSSL as a bare "certificate
// verify failed"; the verify result names the actual reason.
Error handshakeError(SSL* ssl, int sslErr, int savedErrno) {
  Error err = sslErr == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                  ? Error::make(savedErrno != 0 ? ErrnoText(savedErrno)
                                                : "connection closed during handshake")
                  : opensslError("tls handshake failed");
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    err = Error::make(err.text() + " (" + X509_verify_cert_error_string(verify) + ")");
  }
  return err;
}

// The socket under a connection that carries much (the agent's to its
// gateway, the gateway's TLS port), read and written in large pieces.
//
// Reading: OpenSSL 3.0's own read-ahead moves what is left of its buffer to
// the front before each record, to align the record's payload; with a buffer
// large enough to save system calls, each byte was copied about as many
// times as there were records behind it in the buffer. This source keeps the
// buffer itself and hands OpenSSL each record's header and body out of it,
// one copy whatever the buffer's size; OpenSSL's read-ahead stays off.
//
// Writing: OpenSSL writes each record (16 KiB at most) with a system call of
// its own. While gathering, records are kept instead, and the connection
// sends them together. Outside gathering (handshake, close-notify, what a
// read makes OpenSSL send) a record goes out at once, after whatever was
// gathered and not yet sent.
class SocketBio {
 public:
  // Records at most a batch holds before it is sent.
  static constexpr size_t kGatherLimit = 256 * 1024;
  // The most one record adds to a batch.
  static constexpr size_t kRecordRoom = 16384 + 512;

  // Reads through a buffer of `capacity` bytes, allocated on the first read.
  // With `release` it is given back whenever a read finds the socket empty,
  // not each time it has been read out (an allocation per read on a busy
  // connection), and the gathered records' buffer once they are sent: what
  // suits many mostly idle connections.
  static Result<SocketBio*> attach(SSL* ssl, int fd, size_t capacity, bool release) {
    BIO* b = BIO_new(method());
    if (b == nullptr) {
      return opensslError("tls: socket source");
    }
    auto* s = new SocketBio(fd, capacity, release);
    BIO_set_data(b, s);
    BIO_set_init(b, 1);
    SSL_set_read_ahead(ssl, 0);
    SSL_set_bio(ssl, b, b);  // one reference serves both ends
    return s;
  }

  // Reads through `capacity` bytes from now on. Bytes read ahead and not
  // yet taken stay, first in line.
  void widen(size_t capacity) {
    if (capacity <= capacity_) {
      return;
    }
    if (buf_ && start_ < end_) {
      auto wider = std::make_unique_for_overwrite<char[]>(capacity);
      std::memcpy(wider.get(), buf_.get() + start_, end_ - start_);
      buf_ = std::move(wider);
      end_ -= start_;
      start_ = 0;
    } else {
      buf_.reset();
    }
    capacity_ = capacity;
  }

  enum class Sent { kAll, kWait, kFailed };

  void gather(bool on) { gathering_ = on; }
  size_t gathered() const { return out_.size() - outOff_; }
  // Sends the gathered records; on kFailed errno says why.
  Sent sendGathered() {
    while (outOff_ < out_.size()) {
      ssize_t n = ::send(fd_, out_.data() + outOff_, out_.size() - outOff_, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::kWait : Sent::kFailed;
      }
      outOff_ += static_cast<size_t>(n);
    }
    out_.clear();
    outOff_ = 0;
    if (release_) {
      std::string().swap(out_);
    }
    return Sent::kAll;
  }

 private:
  SocketBio(int fd, size_t capacity, bool release)
      : fd_(fd), capacity_(capacity), release_(release) {}

  static const BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* bm = BIO_meth_new(
          BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "kelvo socket");
      BIO_meth_set_read(bm, &SocketBio::read);
      BIO_meth_set_write(bm, &SocketBio::write);
      BIO_meth_set_ctrl(bm, &SocketBio::ctrl);
      BIO_meth_set_destroy(bm, &SocketBio::destroy);
      return bm;
    }();
    return m;
  }

  static SocketBio* of(BIO* b) { return static_cast<SocketBio*>(BIO_get_data(b)); }

  static int read(BIO* b, char* out, int len) {
    SocketBio* s = of(b);
    BIO_clear_retry_flags(b);
    if (len <= 0) {
      return 0;
    }
    if (s->start_ == s->end_) {
      if (!s->buf_) {
        s->buf_ = std::make_unique_for_overwrite<char[]>(s->capacity_);
      }
      ssize_t n;
      do {
        n = ::recv(s->fd_, s->buf_.get(), s->capacity_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        int saved = errno;
        if (s->release_) {
          // Idle: the connection holds no buffer until it has bytes again.
          s->buf_.reset();
        }
        if (n == 0) {
          s->eof_ = true;
          return 0;
        }
        if (saved == EAGAIN || saved == EWOULDBLOCK) {
          BIO_set_retry_read(b);
        }
        errno = saved;
        return -1;
      }
      s->start_ = 0;
      s->end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(static_cast<size_t>(len), s->end_ - s->start_);
    std::memcpy(out, s->buf_.get() + s->start_, n);
    s->start_ += n;
    return static_cast<int>(n);
  }

  static int write(BIO* b, const char* in, int len) {
    SocketBio* s = of(b);
    BIO_clear_retry_flags(b);
    if (len <= 0) {
      return 0;
    }
    if (s->gathering_) {
      if (s->out_.size() + static_cast<size_t>(len) > s->out_.capacity() && !s->out_.empty()) {
        // A batch of more than one record: made as large as any batch at
        // once rather than grown record by record, each growth copying what
        // is there. A lone record (a short answer) takes only its size.
        s->out_.reserve(kGatherLimit + kRecordRoom);
      }
      s->out_.append(in, static_cast<size_t>(len));
      return len;
    }
    // Nothing may overtake the records gathered before.
    if (s->gathered() > 0) {
      Sent sent = s->sendGathered();
      if (sent != Sent::kAll) {
        if (sent == Sent::kWait) {
          BIO_set_retry_write(b);
        }
        return -1;
      }
    }
    ssize_t n;
    do {
      n = ::send(s->fd_, in, static_cast<size_t>(len), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_write(b);
      }
      return -1;
    }
    return static_cast<int>(n);
  }

  static long ctrl(BIO* b, int cmd, long /*num*/, void* ptr) {
    SocketBio* s = of(b);
    switch (cmd) {
      case BIO_CTRL_EOF:
        return s->eof_ ? 1 : 0;
      case BIO_CTRL_PENDING:
        return static_cast<long>(s->end_ - s->start_);
      case BIO_CTRL_WPENDING:
        return static_cast<long>(s->gathered());
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_C_GET_FD:
        if (ptr != nullptr) {
          *static_cast<int*>(ptr) = s->fd_;
        }
        return s->fd_;
      default:
        return 0;
    }
  }

  static int destroy(BIO* b) {
    delete of(b);
    BIO_set_data(b, nullptr);
    return 1;
  }

  const int fd_;
  size_t capacity_;
  const bool release_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool gathering_ = false;
  std::string out_;
  size_t outOff_ = 0;
};

class TLSConnImpl final : public detail::WithDeadlines<TLSConn> {
 public:
  // `bio`: the connection's SocketBio, owned by `ssl`; null for OpenSSL's
  // own socket source.
  TLSConnImpl(Fd fd, SslPtr ssl, std::string serverName, SocketBio* bio)
      : sock_(std::move(fd)),
        ssl_(std::move(ssl)),
        bio_(bio),
        serverName_(std::move(serverName)),
        local_(detail::localAddress(sock_.raw())),
        remote_(detail::peerAddress(sock_.raw())) {}

  // Drives the handshake on the non-blocking socket; `wakeFd` (if >= 0)
  // ends it with the context's error.
  Error runHandshake(Deadline deadline, int wakeFd) {
    OpGuard op(sock_);
    if (op.fd() < 0) {
      return errConnClosed();
    }
    for (;;) {
      int sslErr;
      int savedErrno;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        errno = 0;
        int ret = SSL_do_handshake(ssl_.get());
        if (ret == 1) {
          return {};
        }
        savedErrno = errno;
        sslErr = SSL_get_error(ssl_.get(), ret);
        if (sslErr != SSL_ERROR_WANT_READ && sslErr != SSL_ERROR_WANT_WRITE) {
          failed_ = true;
          return sock_.closed() ? errConnClosed() : handshakeError(ssl_.get(), sslErr, savedErrno);
        }
      }
      short events = sslErr == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      if (Error err = detail::waitFd(op.fd(), events, deadline, wakeFd); !err.ok()) {
        return sock_.closed() ? errConnClosed() : err;
      }
    }
  }

  // The waiting forms: the non-waiting ones, and a poll on the socket in
  // between for what OpenSSL needs (a read may need to write, and back).
  IoResult read(char* buf, size_t len) override {
    for (;;) {
      TryResult r = tryRead(buf, len);
      if (r.wait == 0) {
        return {r.n, std::move(r.err)};
      }
      if (Error err = detail::waitReady(sock_, r.wait, readDeadline_.get()); !err.ok()) {
        return {0, std::move(err)};
      }
    }
  }

  IoResult write(const char* buf, size_t len) override {
    size_t total = 0;
    for (;;) {
      TryResult w = tryWrite(buf + total, len - total);
      total += w.n;
      if (w.wait == 0) {
        return {total, std::move(w.err)};
      }
      if (Error err = detail::waitReady(sock_, w.wait, writeDeadline_.get()); !err.ok()) {
        return {total, std::move(err)};
      }
    }
  }

  TryResult tryRead(char* buf, size_t len) override {
    OpGuard op(sock_);
    if (op.fd() < 0) {
      return {0, errConnClosed()};
    }
    if (len == 0) {
      return {};
    }
    len = std::min(len, static_cast<size_t>(INT_MAX));
    size_t got = 0;
    int sslErr;
    Error err;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      errno = 0;
      int ret = SSL_read_ex(ssl_.get(), buf, len, &got);
      if (ret == 1) {
        if (manyRecords_) {
          takeBufferedLocked(buf, len, got);
        }
        return {got, {}};
      }
      sslErr = SSL_get_error(ssl_.get(), ret);
      if (sslErr == SSL_ERROR_SSL || sslErr == SSL_ERROR_SYSCALL) {
        failed_ = true;
        err = ioError("read", sslErr, errno);
      }
    }
    if (sock_.closed()) {
      return {0, errConnClosed()};
    }
    if (sslErr == SSL_ERROR_ZERO_RETURN) {
      return {0, errEOF()};
    }
    if (!err.ok()) {
      return {0, err};
    }
    return {0, {}, static_cast<short>(sslErr == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN)};
  }

  // A write that stopped for want of room must be retried with the same
  // remaining bytes, which is what callers of tryWrite do anyway.
  TryResult tryWrite(const char* buf, size_t len) override {
    OpGuard op(sock_);
    if (op.fd() < 0) {
      return {0, errConnClosed()};
    }
    if (bio_ != nullptr) {
      return tryWriteGathered(buf, len);
    }
    size_t total = 0;
    while (total < len) {
      size_t wrote = 0;
      int sslErr;
      Error err;
      {
        std::lock_guard lock(mu_);
        sslErr = writeOnceLocked(buf + total, len - total, wrote, err);
        if (sslErr == SSL_ERROR_NONE) {
          total += wrote;
          continue;
        }
        if (err.ok()) {
          // A record may be partly on the wire: no close-notify may follow it.
          writing_ = true;
        }
      }
      if (sock_.closed()) {
        return {total, errConnClosed()};
      }
      if (!err.ok()) {
        return {total, err};
      }
      return {total, {}, static_cast<short>(sslErr == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)};
    }
    std::lock_guard lock(mu_);
    writing_ = false;
    return {total, {}};
  }

  Error close() override {
    {
      std::lock_guard lock(mu_);
      if (closing_) {
        return {};
      }
      closing_ = true;
      // One close-notify, without waiting for the peer's. Not in the middle of
      // a write (it would interleave with a partly sent record) nor after a
      // fatal error (OpenSSL forbids it).
      if (!writing_ && !failed_ && SSL_is_init_finished(ssl_.get())) {
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
      }
    }
    sock_.close();
    return {};
  }

  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }

  int fd() const override { return sock_.closed() ? -1 : sock_.raw(); }

  Error handshake() override {
    {
      std::lock_guard lock(mu_);
      if (SSL_is_init_finished(ssl_.get())) {
        return {};
      }
    }
    return runHandshake(std::nullopt, -1);
  }

  TryResult tryHandshake() override {
    OpGuard op(sock_);
    if (op.fd() < 0) {
      return {0, errConnClosed()};
    }
    std::lock_guard lock(mu_);
    ERR_clear_error();
    errno = 0;
    int ret = SSL_do_handshake(ssl_.get());
    if (ret == 1) {
      return {};
    }
    int savedErrno = errno;
    int sslErr = SSL_get_error(ssl_.get(), ret);
    if (sslErr == SSL_ERROR_WANT_READ || sslErr == SSL_ERROR_WANT_WRITE) {
      return {0, {}, static_cast<short>(sslErr == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)};
    }
    failed_ = true;
    return {0, handshakeError(ssl_.get(), sslErr, savedErrno)};
  }

  TryResult tryCloseWrite() override {
    OpGuard op(sock_);
    if (op.fd() < 0) {
      return {0, errConnClosed()};
    }
    std::lock_guard lock(mu_);
    if (failed_ || !SSL_is_init_finished(ssl_.get())) {
      return {0, Error::make("tls: cannot end the write side now")};
    }
    ERR_clear_error();
    int ret = SSL_shutdown(ssl_.get());
    if (ret >= 0) {
      return {};  // close-notify is out; reading goes on
    }
    int sslErr = SSL_get_error(ssl_.get(), ret);
    if (sslErr == SSL_ERROR_WANT_READ || sslErr == SSL_ERROR_WANT_WRITE) {
      return {0, {}, static_cast<short>(sslErr == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)};
    }
    failed_ = true;
    return {0, ioError("write", sslErr, errno)};
  }

  void readManyRecords() override {
    std::lock_guard lock(mu_);
    manyRecords_ = true;
    if (bio_ != nullptr) {
      bio_->widen(kManyStreamsReadAhead);
    }
  }

  TryResult tryWriteHeld(const char* buf, size_t len) override {
    if (bio_ == nullptr) {
      return tryWrite(buf, len);
    }
    OpGuard op(sock_);
    if (op.fd() < 0) {
      return {0, errConnClosed()};
    }
    std::lock_guard lock(mu_);
    size_t total = 0;
    // Held records may wait for their batch; a retry's must go first.
    if (gatheredBytes_ > 0) {
      if (auto stopped = finishRetryLocked(len, total)) {
        return *stopped;
      }
    }
    while (total < len) {
      if (bio_->gathered() + SocketBio::kRecordRoom > SocketBio::kGatherLimit) {
        SocketBio::Sent sent = bio_->sendGathered();
        if (sent != SocketBio::Sent::kAll) {
          return sendFailedLocked(sent, total);
        }
      }
      Error err;
      int sslErr = gatherLocked(buf, len, total, err);
      if (!err.ok()) {
        return {total, err};
      }
      if (sslErr != SSL_ERROR_NONE) {
        writing_ = true;
        return {total, {}, static_cast<short>(sslErr == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)};
      }
    }
    // Records wait in the batch: no close-notify until they are out.
    writing_ = bio_->gathered() > 0;
    return {total, {}};
  }

  TryResult tryPush() override {
    if (bio_ == nullptr) {
      return {};
    }
    OpGuard op(sock_);
    if (op.fd() < 0) {
      return {0, errConnClosed()};
    }
    std::lock_guard lock(mu_);
    if (bio_->gathered() == 0) {
      return {};
    }
    SocketBio::Sent sent = bio_->sendGathered();
    if (sent != SocketBio::Sent::kAll) {
      return sendFailedLocked(sent, 0);
    }
    if (gatheredBytes_ == 0) {
      writing_ = false;
    }
    return {};
  }

  bool holdsOutput() const override {
    std::lock_guard lock(mu_);
    return bio_ != nullptr && bio_->gathered() > 0;
  }

  bool holdsInput() const override {
    std::lock_guard lock(mu_);
    return SSL_has_pending(ssl_.get()) == 1 || BIO_pending(SSL_get_rbio(ssl_.get())) > 0;
  }

  Error verifyHostname(const std::string& host) const override {
    std::lock_guard lock(mu_);
    X509* peer = SSL_get0_peer_certificate(ssl_.get());
    if (!chainVerifiedLocked() || peer == nullptr) {
      return Error::make("tls: peer certificate was not verified");
    }
    int rc = isIPAddress(host) ? X509_check_ip_asc(peer, host.c_str(), 0)
                               : X509_check_host(peer, host.data(), host.size(),
                                                 X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr);
    if (rc != 1) {
      ERR_clear_error();
      return Error::make("x509: certificate is not valid for " + host);
    }
    return {};
  }

  TLSState state() const override {
    std::lock_guard lock(mu_);
    TLSState st;
    st.handshakeComplete = SSL_is_init_finished(ssl_.get());
    st.version = st.handshakeComplete ? static_cast<uint16_t>(SSL_version(ssl_.get())) : 0;
    st.serverName = serverName_;
    if (SSL_is_server(ssl_.get()) == 1) {
      const char* sni = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
      st.serverName = sni != nullptr ? sni : "";
    }
    st.peerVerified = chainVerifiedLocked();
    if (X509* peer = SSL_get0_peer_certificate(ssl_.get()); peer != nullptr) {
      st.peerCertificate = true;
      st.peerCommonName = commonName(peer);
    }
    st.verifyResult = SSL_get_verify_result(ssl_.get());
    return st;
  }

 private:
  // Up to SocketBio::kGatherLimit of records at a time go out in one system
  // call. The caller's bytes count as written once all of their batch is
  // sent: a batch sent in part is finished by the retry, which brings the
  // same bytes again, before anything new is encrypted.
  TryResult tryWriteGathered(const char* buf, size_t len) {
    std::lock_guard lock(mu_);
    ERR_clear_error();
    size_t total = 0;
    if (gatheredBytes_ > 0 || bio_->gathered() > 0) {
      if (auto stopped = finishRetryLocked(len, total)) {
        return *stopped;
      }
    }
    while (total < len) {
      const size_t batchStart = total;
      Error err;
      int sslErr = gatherLocked(buf, len, total, err);
      if (bio_->gathered() > 0) {
        SocketBio::Sent sent = bio_->sendGathered();
        if (sent != SocketBio::Sent::kAll) {
          gatheredBytes_ = total - batchStart;
          return sendFailedLocked(sent, batchStart);
        }
      }
      if (!err.ok()) {
        return {total, err};
      }
      if (sslErr != SSL_ERROR_NONE) {
        writing_ = true;
        return {total, {}, static_cast<short>(sslErr == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)};
      }
    }
    writing_ = false;
    return {total, {}};
  }

  // One SSL_write_ex of up to `len` bytes: SSL_ERROR_NONE with `wrote` set,
  // or what stopped it; `err` is set (and the session failed) unless that
  // is a want to read or write.
  int writeOnceLocked(const char* buf, size_t len, size_t& wrote, Error& err) {
    ERR_clear_error();
    errno = 0;
    wrote = 0;
    int ret = SSL_write_ex(ssl_.get(), buf, len, &wrote);
    if (ret == 1) {
      return SSL_ERROR_NONE;
    }
    int sslErr = SSL_get_error(ssl_.get(), ret);
    if (sslErr != SSL_ERROR_WANT_READ && sslErr != SSL_ERROR_WANT_WRITE) {
      failed_ = true;
      err = ioError("write", sslErr, errno);
    }
    return sslErr;
  }

  // Encrypts `buf` from `total` on into the batch, record by record, until
  // all of it is taken or the batch is full; `total` follows. What stopped
  // it as writeOnceLocked says, SSL_ERROR_NONE otherwise.
  int gatherLocked(const char* buf, size_t len, size_t& total, Error& err) {
    int sslErr = SSL_ERROR_NONE;
    bio_->gather(true);
    while (total < len && bio_->gathered() + SocketBio::kRecordRoom <= SocketBio::kGatherLimit) {
      size_t wrote = 0;
      sslErr = writeOnceLocked(buf + total, len - total, wrote, err);
      if (sslErr != SSL_ERROR_NONE) {
        break;
      }
      total += wrote;
    }
    bio_->gather(false);
    return sslErr;
  }

  // Sends what is gathered: the records of a write that stopped short, whose
  // retry of `len` bytes this is, and any held before them. Sets `total` to
  // the retry's bytes now written; what to return when the socket does not
  // take it all.
  std::optional<TryResult> finishRetryLocked(size_t len, size_t& total) {
    SocketBio::Sent sent = bio_->sendGathered();
    if (sent != SocketBio::Sent::kAll) {
      return sendFailedLocked(sent, 0);
    }
    total = std::min(gatheredBytes_, len);
    gatheredBytes_ = 0;
    return std::nullopt;
  }

  // The gathered records did not all go out: wait for room, or the socket
  // failed. `done` bytes of the caller's are written.
  TryResult sendFailedLocked(SocketBio::Sent sent, size_t done) {
    if (sent == SocketBio::Sent::kWait) {
      // A record may be partly on the wire: no close-notify may follow it.
      writing_ = true;
      return {done, {}, POLLOUT};
    }
    int saved = errno;
    failed_ = true;
    if (sock_.closed()) {
      return {done, errConnClosed()};
    }
    return {done, ioError("write", SSL_ERROR_SYSCALL, saved)};
  }

  // OpenSSL hands out one record per read. The records that a read-ahead
  // buffer holds already join the first, so that the caller gets them in one
  // piece: one pass of its own per buffer, not per record. What follows a
  // failure waits for the next call, which meets the failure again.
  void takeBufferedLocked(char* buf, size_t len, size_t& got) {
    BIO* rbio = SSL_get_rbio(ssl_.get());
    while (got < len && (SSL_pending(ssl_.get()) > 0 || BIO_pending(rbio) > 0)) {
      size_t more = 0;
      if (SSL_read_ex(ssl_.get(), buf + got, len - got, &more) != 1) {
        ERR_clear_error();
        return;
      }
      got += more;
    }
  }

  bool chainVerifiedLocked() const {
    return SSL_is_init_finished(ssl_.get()) &&
           (SSL_get_verify_mode(ssl_.get()) & SSL_VERIFY_PEER) != 0 &&
           SSL_get0_peer_certificate(ssl_.get()) != nullptr &&
           SSL_get_verify_result(ssl_.get()) == X509_V_OK;
  }

  Error ioError(const char* op, int sslErr, int savedErrno) const {
    std::string prefix = std::string(op) + " tls " + local_ + "->" + remote_;
    if (sslErr == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return Error::make(prefix + ": " +
                         (savedErrno != 0 ? ErrnoText(savedErrno) : "unexpected end"));
    }
    return opensslError(prefix);
  }

  detail::SharedSocket sock_;
  // OpenSSL objects are not safe for concurrent use: every SSL call holds mu_,
  // and nobody holds it while waiting on the socket.
  mutable std::mutex mu_;
  SslPtr ssl_;                // ABSL_GUARDED_BY(mu_)
  SocketBio* const bio_;      // ABSL_GUARDED_BY(mu_)
  bool manyRecords_ = false;  // ABSL_GUARDED_BY(mu_)
  // Bytes of the caller's whose records were gathered and are not all sent.
  size_t gatheredBytes_ = 0;  // ABSL_GUARDED_BY(mu_)
  bool writing_ = false;      // ABSL_GUARDED_BY(mu_)
  bool failed_ = false;       // ABSL_GUARDED_BY(mu_)
  bool closing_ = false;      // ABSL_GUARDED_BY(mu_)
  const std::string serverName_;
  const std::string local_;
  const std::string remote_;
};

void commonOptions(SSL_CTX* ctx) {
  // Partial writes let a write report how far it got on a non-blocking
  // socket; the moving buffer lets a retry resume from the unsent rest.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that ends the TCP stream at a record boundary without close-notify
  // reads as the end of stream; the protocols on top carry their own framing.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
}

Result<SslCtxPtr> buildClientContext(const TLSConfig& cfg) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    return opensslError("tls: new context");
  }
  commonOptions(ctx.get());
  if ((cfg.minVersion != 0 && SSL_CTX_set_min_proto_version(ctx.get(), cfg.minVersion) != 1) ||
      (cfg.maxVersion != 0 && SSL_CTX_set_max_proto_version(ctx.get(), cfg.maxVersion) != 1)) {
    return opensslError("tls: protocol version");
  }
  if (cfg.insecureSkipVerify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return opensslError("tls: trust roots");
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  if (!cfg.certificates.empty()) {
    const TLSCertificate& id = cfg.certificates.front();
    if (id.chain.empty() || !id.key) {
      return Error::make("tls: client certificate without certificate or key");
    }
    if (SSL_CTX_use_certificate(ctx.get(), id.chain.front().get()) != 1) {
      return opensslError("tls: client certificate");
    }
    for (size_t i = 1; i < id.chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx.get(), id.chain[i].get()) != 1) {
        return opensslError("tls: client certificate chain");
      }
    }
    if (SSL_CTX_use_PrivateKey(ctx.get(), id.key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      return opensslError("tls: client key");
    }
  }
  return ctx;
}

// The cached context; its reference count keeps it alive for every SSL made
// from it even if the configuration goes away.
Result<SSL_CTX*> clientContext(const TLSConfig& cfg) {
  if (!cfg.cache) {
    return Error::make("tls: configuration has no context cache");
  }
  std::lock_guard lock(cfg.cache->mu);
  if (!cfg.cache->ctx) {
    auto ctx = buildClientContext(cfg);
    if (!ctx.ok()) {
      return ctx.error();
    }
    cfg.cache->ctx = std::move(*ctx);
  }
  return cfg.cache->ctx.get();
}

Result<std::unique_ptr<TLSConnImpl>> newClient(Fd fd, SSL_CTX* sslCtx, const TLSConfig& cfg,
                                               const std::string& serverName) {
  SslPtr ssl(SSL_new(sslCtx));
  if (!ssl) {
    return opensslError("tls: new session");
  }
  SocketBio* socketBio = nullptr;
  if (cfg.readAhead) {
    auto bio = SocketBio::attach(ssl.get(), fd.get(), kReadAheadBuffer, false);
    if (!bio.ok()) {
      return bio.error();
    }
    socketBio = *bio;
  } else if (SSL_set_fd(ssl.get(), fd.get()) != 1) {
    return opensslError("tls: set fd");
  }
  SSL_set_connect_state(ssl.get());
  const bool ip = isIPAddress(serverName);
  std::string sni;
  if (!ip && !serverName.empty()) {
    if (SSL_set_tlsext_host_name(ssl.get(), serverName.c_str()) != 1) {
      return opensslError("tls: server name");
    }
    sni = serverName;
  }
  if (!cfg.insecureSkipVerify) {
    // Subject alternative names only: a common name that looks like a host
    // name is not trusted as one.
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), serverName.c_str())
                : SSL_set1_host(ssl.get(), serverName.c_str());
    if (ok != 1) {
      return opensslError("tls: host name to verify");
    }
  }
  return std::make_unique<TLSConnImpl>(std::move(fd), std::move(ssl), std::move(sni), socketBio);
}

}  // namespace

Result<TLSConnPtr> DialTLS(const Context& ctx, const std::string& address, const TLSConfig& cfg,
                           DialOptions options) {
  ignoreSigpipe();
  const Deadline deadline = detail::deadlineFrom(options.timeout);
  auto sslCtx = clientContext(cfg);
  if (!sslCtx.ok()) {
    return sslCtx.error();
  }
  std::string serverName = cfg.serverName;
  if (serverName.empty()) {
    auto hp = SplitHostPort(address);
    if (!hp.ok()) {
      return hp.error();
    }
    serverName = hp->first;
  }

  detail::CancelWaker waker(ctx);
  auto fd = detail::connectSocket(address, options, deadline, waker, ctx);
  if (!fd.ok()) {
    return fd.error();
  }

  auto conn = newClient(std::move(*fd), *sslCtx, cfg, serverName);
  if (!conn.ok()) {
    return conn.error();
  }
  if (Error err = (*conn)->runHandshake(deadline, waker.fd()); !err.ok()) {
    return err;
  }
  return TLSConnPtr(std::move(*conn));
}

Result<TLSConnPtr> ClientTLS(Fd fd, const TLSConfig& cfg, const std::string& serverName) {
  ignoreSigpipe();
  auto sslCtx = clientContext(cfg);
  if (!sslCtx.ok()) {
    return sslCtx.error();
  }
  auto conn = newClient(std::move(fd), *sslCtx, cfg, serverName);
  if (!conn.ok()) {
    return conn.error();
  }
  return TLSConnPtr(std::move(*conn));
}

namespace {

Result<std::unique_ptr<TLSConnImpl>> newServer(Fd fd, SSL_CTX* ctx) {
  ignoreSigpipe();
  if (Error err = detail::setBlocking(fd.get(), false); !err.ok()) {
    return err;
  }
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) {
    return opensslError("tls: new session");
  }
  SocketBio* socketBio = nullptr;
  if (SSL_CTX_get_read_ahead(ctx) != 0) {
    const bool release = (SSL_CTX_get_mode(ctx) & SSL_MODE_RELEASE_BUFFERS) != 0;
    auto bio = SocketBio::attach(ssl.get(), fd.get(), kReadAheadBuffer, release);
    if (!bio.ok()) {
      return bio.error();
    }
    socketBio = *bio;
  } else if (SSL_set_fd(ssl.get(), fd.get()) != 1) {
    return opensslError("tls: set fd");
  }
  SSL_set_accept_state(ssl.get());
  // What the connection's non-waiting writes and reads rely on, whoever
  // built the context (a certificate manager's, say).
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_options(ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  return std::make_unique<TLSConnImpl>(std::move(fd), std::move(ssl), std::string(), socketBio);
}

}  // namespace

Result<TLSConnPtr> ServerTLS(Fd fd, SSL_CTX* ctx, Deadline deadline) {
  auto conn = newServer(std::move(fd), ctx);
  if (!conn.ok()) {
    return conn.error();
  }
  if (Error err = (*conn)->runHandshake(deadline, -1); !err.ok()) {
    return err;
  }
  return TLSConnPtr(std::move(*conn));
}

Result<TLSConnPtr> AcceptTLS(Fd fd, SSL_CTX* ctx) {
  auto conn = newServer(std::move(fd), ctx);
  if (!conn.ok()) {
    return conn.error();
  }
  return TLSConnPtr(std::move(*conn));
}

}  // namespace kelvo::net
