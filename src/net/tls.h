// TLS client connections over OpenSSL.
//
//   net::TLSConfig cfg;
//   cfg.serverName = "t1.example.com";
//   cfg.certificates.push_back(std::move(identity));
//   auto conn = net::DialTLS(ctx, "t1.example.com:443", cfg);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/tls_certificate.h"
#include "net/conn.h"
#include "net/fd.h"
#include "net/tcp.h"

namespace kelvo::net {

// The read buffer of a connection with read-ahead.
inline constexpr size_t kReadAheadBuffer = 256 * 1024;
// ... and of one that carries many streams (TLSConn::readManyRecords): what
// one read brings is shared among the streams, and each stream's share is
// what it hands on in one write.
inline constexpr size_t kManyStreamsReadAhead = 1024 * 1024;

// Internal to DialTLS: the OpenSSL context a configuration was built into.
struct TLSContextCache {
  std::mutex mu;
  SslCtxPtr ctx;  // ABSL_GUARDED_BY(mu)
};

// What a TLS client does. Shared read-only by every connection made from it.
struct TLSConfig {
  // Sent as SNI (unless it is an IP address) and checked against the
  // server certificate's subject alternative names. Empty: the host of the
  // dialled address serves.
  std::string serverName;
  // Client certificates; the first is presented when the server asks.
  std::vector<TLSCertificate> certificates;
  // Trust roots: OpenSSL's default verify paths (SSL_CERT_FILE, SSL_CERT_DIR).
  bool insecureSkipVerify = false;
  // 0 leaves the version at OpenSSL's default; e.g. TLS1_2_VERSION.
  int minVersion = 0;
  int maxVersion = 0;
  // Reads whatever the socket holds, many records at once, into a buffer of
  // kReadAheadBuffer bytes per connection: far fewer system calls for a
  // connection that carries much, like the one to the gateway.
  bool readAhead = false;

  // The OpenSSL context built from the fields above on the first dial and
  // reused by every later one, so a dial does not reload trust roots. Change
  // no field once the configuration has been dialled with.
  std::shared_ptr<TLSContextCache> cache = std::make_shared<TLSContextCache>();
};

// The state of a finished handshake.
struct TLSState {
  uint16_t version = 0;  // 771 for TLS 1.2, 772 for TLS 1.3
  bool handshakeComplete = false;
  std::string serverName;  // the SNI the client sent
  bool peerVerified = false;
  // Whether the peer presented a certificate, and its subject's common name.
  bool peerCertificate = false;
  std::string peerCommonName;
  // The chain check's verdict on the peer's certificate (X509_V_OK when it
  // passed or none was checked): meaningful after a failed handshake too.
  long verifyResult = 0;
};

// One thread may read while another writes; `close` may come from any thread
// and wakes both. Closing sends the TLS close-notify unless a write is in
// progress or the session has failed.
// `fd()` is the TCP socket: fine for socket options or a half-close, but
// OpenSSL may hold decrypted bytes, so never poll it for readability or move
// bytes on it directly.
class TLSConn : public Conn {
 public:
  // Completes the handshake (returns at once when it is done already).
  virtual Error handshake() = 0;
  // One non-waiting step of the handshake: done (wait 0, no error), an
  // error, or what the socket must become before the next step.
  virtual TryResult tryHandshake() = 0;
  // Sends close-notify and keeps reading: the peer learns that nothing more
  // comes. Non-waiting; call again when it asks to wait.
  virtual TryResult tryCloseWrite() = 0;
  // From now on a read returns every whole record that has arrived, up to
  // its length, where it returned one record: for a connection whose record
  // boundaries mean nothing any more (HTTP/2 after the hello, whose answer is
  // exactly one record). With read-ahead it also reads through a buffer of
  // kManyStreamsReadAhead bytes; without, it changes nothing.
  virtual void readManyRecords() = 0;
  // Whether received bytes wait inside the connection (decrypted, or records
  // read ahead): a read would find them although the socket announces
  // nothing.
  virtual bool holdsInput() const = 0;
  // Whether the verified peer certificate is valid for `host`.
  virtual Error verifyHostname(const std::string& host) const = 0;
  virtual TLSState state() const = 0;
};

using TLSConnPtr = std::unique_ptr<TLSConn>;

// The server side over an accepted socket: runs the handshake with `ctx`
// (which the caller configures: certificate, client-certificate checks,
// versions) before `deadline`. On failure the socket is closed.
// A context with read-ahead on (SSL_CTX_set_read_ahead) reads as
// TLSConfig::readAhead does, the buffer given back whenever the socket is
// found empty if the context has SSL_MODE_RELEASE_BUFFERS.
Result<TLSConnPtr> ServerTLS(Fd fd, SSL_CTX* ctx, Deadline deadline = std::nullopt);

// The server side over an accepted socket, without the handshake yet: drive
// it with `tryHandshake` (the socket is made non-blocking). The server name
// the client sent is in `state()` once the handshake is done.
Result<TLSConnPtr> AcceptTLS(Fd fd, SSL_CTX* ctx);

// The client side over a connected socket, without the handshake yet: drive
// it with `tryHandshake` on a non-blocking socket. `serverName` as in
// TLSConfig (sent unless an IP address, verified unless insecureSkipVerify).
Result<TLSConnPtr> ClientTLS(Fd fd, const TLSConfig& cfg, const std::string& serverName);

// TCP connect and TLS handshake as one step; `options.timeout` bounds both.
// On any failure nothing is left open.
Result<TLSConnPtr> DialTLS(const Context& ctx, const std::string& address, const TLSConfig& cfg,
                           DialOptions options = {});

}  // namespace kelvo::net
