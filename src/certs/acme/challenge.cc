/*
 * Builds and serves ACME challenge answers. ChallengeServer::Listen resolves and binds a listening
 * socket, and its constructor starts one thread that accepts connections one at a time, runs the
 * handler with socket timeouts set, closes the connection and discards any pending SIGPIPE; the
 * destructor stops that thread by shutting the socket down. ListenHTTP01 plugs in a minimal HTTP
 * reader that answers from an HTTP01Responder's token map, and ListenTLSALPN01 plugs in a bare TLS
 * handshake. DNS01RecordFor and TLSALPN01Certificate derive a TXT record and a self-signed
 * certificate from the SHA-256 of the key authorization.
 */
#include "certs/acme/challenge.h"

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_error.h"
#include "certs/acme/jws.h"
#include "certs/acme/openssl_extra.h"

namespace kelvo::certs::acme {

namespace {

// Lookup strips this prefix using sizeof minus 1, which leaves out the terminating NUL.
constexpr char kChallengePath[] = "/.well-known/acme-challenge/";
constexpr char kAcmeIdentifierOID[] = "1.3.6.1.5.5.7.1.31";

void setTimeouts(int fd) {
  // A validator that stalls must not hold the single accept thread for long.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Retries after EINTR, sends what is left after a partial write, and gives up without reporting on
// an error or a zero return; MSG_NOSIGNAL keeps send itself from raising SIGPIPE.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    data.remove_prefix(size_t(n));
  }
}

void serveHTTP01(int fd, const HTTP01Responder& responder) {
  std::string req;
  char buf[1024];
  // A request line and headers; a validator sends no body.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 8192) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    req.append(buf, size_t(n));
  }
  std::string_view line(req);
  // Only the request line is used; with no CRLF, find returns npos and the whole buffer is kept.
  line = line.substr(0, line.find("\r\n"));
  std::optional<std::string> answer;
  if (line.starts_with("GET ")) {
    // For "GET /x HTTP/1.1" the path is "/x"; other methods and unknown paths get the 404 below.
    std::string_view path = line.substr(4);
    path = path.substr(0, path.find(' '));
    answer = responder.Lookup(path);
  }
  std::string res;
  if (answer) {
    // Connection: close matches the server, which closes the descriptor after this one response.
    res = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
          std::to_string(answer->size()) + "\r\nConnection: close\r\n\r\n" + *answer;
  } else {
    res = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  writeAll(fd, res);
}

}  // namespace

DNS01Record DNS01RecordFor(const std::string& domain, const std::string& keyAuth) {
  // For domain example.com the name is "_acme-challenge.example.com." with its trailing dot.
  return {"_acme-challenge." + domain + ".", Base64URL(SHA256(keyAuth))};
}

Result<TLSCertificate> TLSALPN01Certificate(const std::string& domain, const std::string& keyAuth) {
  // Each challenge certificate gets a fresh P-256 key.
  auto key = NewP256Key();
  if (!key.ok()) {
    return key.error();
  }
  X509Ptr cert(X509_new());
  BignumPtr serial(BN_new());
  // The || chain stops at the first failing call, and opensslError collects the queued reasons.
  // The serial is 64 random bits, version value 2 selects X.509 v3, and validity runs from one
  // hour before now to seven days after.
  if (!cert || !serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      X509_set_version(cert.get(), 2) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600) == nullptr ||
      X509_set_pubkey(cert.get(), key->get()) != 1) {
    return opensslError("challenge cert");
  }
  // The name belongs to cert and is not freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The issuer is set to the subject, making the certificate self-signed.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(domain.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return opensslError("challenge cert name");
  }
  X509ExtensionPtr san(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + domain).c_str()));
  if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) {
    return opensslError("challenge cert SAN");
  }
  // The extension's value is itself a DER OCTET STRING of the 32-byte digest.
  std::string digest = SHA256(keyAuth);
  std::string inner = std::string("\x04\x20", 2) + digest;
  Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
  // Passing 1 makes OBJ_txt2obj accept only the dotted numeric form.
  Asn1ObjectPtr oid(OBJ_txt2obj(kAcmeIdentifierOID, 1));
  if (!value || !oid ||
      ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(inner.data()),
                            int(inner.size())) != 1) {
    return opensslError("challenge cert extension");
  }
  // The 1 marks the extension critical.
  X509ExtensionPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
  if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) {
    return opensslError("challenge cert extension");
  }
  // X509_sign returns 0 on failure and otherwise the signature size.
  if (X509_sign(cert.get(), key->get(), EVP_sha256()) == 0) {
    return opensslError("challenge cert sign");
  }
  TLSCertificate out;
  // The chain holds only this self-signed leaf.
  out.chain.push_back(std::move(cert));
  out.key = std::move(*key);
  return out;
}

// When no protocol was selected, proto stays null and len 0, so the empty view compares unequal.
bool IsTLSALPN01Handshake(const SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  return std::string_view(reinterpret_cast<const char*>(proto), len) == "acme-tls/1";
}

void HTTP01Responder::Set(const std::string& token, const std::string& keyAuth) {
  std::lock_guard lock(mu_);
  // A repeated token replaces the earlier key authorization.
  tokens_[token] = keyAuth;
}

void HTTP01Responder::Remove(const std::string& token) {
  std::lock_guard lock(mu_);
  tokens_.erase(token);
}

std::optional<std::string> HTTP01Responder::Lookup(std::string_view path) const {
  if (!path.starts_with(kChallengePath)) {
    return std::nullopt;
  }
  // The token is everything after the prefix, so "/.well-known/acme-challenge/abc" looks up "abc";
  // a query or further slashes stay part of the token.
  std::string token(path.substr(sizeof kChallengePath - 1));
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) {
    return std::nullopt;
  }
  // The answer is returned by value under the lock, so a concurrent Remove cannot affect it.
  return it->second;
}

Result<std::unique_ptr<ChallengeServer>> ChallengeServer::Listen(const std::string& hostPort,
                                                                 Handler handler) {
  // rfind splits at the last colon, so "[::1]:80" gives host "[::1]" and port "80".
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) {
    return Error::make("listen " + hostPort + ": missing port");
  }
  std::string host = hostPort.substr(0, colon);
  std::string port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE with no host yields wildcard addresses; AI_NUMERICSERV makes a service name fail
  // instead of being looked up.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return Error::make("listen " + hostPort + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addrs(found, freeaddrinfo);
  // With no host, prefer one dual-stack socket: validators may come over IPv6.
  addrinfo* use = found;
  if (host.empty()) {
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET6) {
        use = a;
        break;
      }
    }
  }
  Fd fd(::socket(use->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return ErrnoError("listen " + hostPort, errno);
  }
  int one = 1;
  int zero = 0;
  // SO_REUSEADDR lets the port be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (use->ai_family == AF_INET6) {
    // Clearing IPV6_V6ONLY lets an IPv6 wildcard socket accept IPv4 clients as mapped addresses
    // too.
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd.get(), use->ai_addr, use->ai_addrlen) != 0 || ::listen(fd.get(), 16) != 0) {
    return ErrnoError("listen " + hostPort, errno);
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // With port 0 the kernel picks a port, and getsockname reports it, which is what Port() then
  // returns.
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
  uint16_t bound = local.ss_family == AF_INET6
                       ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                       : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  return std::unique_ptr<ChallengeServer>(
      new ChallengeServer(std::move(fd), bound, std::move(handler)));
}

ChallengeServer::ChallengeServer(Fd fd, uint16_t port, Handler handler)
    : fd_(std::move(fd)), port_(port), handler_(std::move(handler)) {
  // thread_ is declared last, so fd_, port_ and handler_ are already set before run starts using
  // them.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ChallengeServer::~ChallengeServer() {
  // After the stop request, shutdown makes the blocked accept4 fail with an errno other than EINTR
  // or ECONNABORTED, so run returns and join completes.
  thread_.request_stop();
  // Wakes the blocked accept; the thread then sees the stop request.
  ::shutdown(fd_.get(), SHUT_RDWR);
  if (thread_.joinable()) {
    thread_.join();
  }
}

void ChallengeServer::run(std::stop_token stop) {
  // OpenSSL writes with write(2), so a validator that hangs up early would
  // raise SIGPIPE; keep it on this thread, blocked, and discard it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // A signal mask applies only to the calling thread, so other threads keep their own SIGPIPE
  // handling.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  const timespec zero{0, 0};
  while (!stop.stop_requested()) {
    Fd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      // Only these two errors are retried; any other accept failure ends the thread.
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return;
    }
    setTimeouts(conn.get());
    // The handler runs on this thread, so the next connection waits until it returns.
    handler_(conn.get());
    conn.close();
    // A zero timeout takes each pending SIGPIPE without blocking, and the loop ends once none is
    // left.
    while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
  }
}

Result<std::unique_ptr<ChallengeServer>> ListenHTTP01(const std::string& hostPort,
                                                      const HTTP01Responder& responder) {
  // responder is captured by reference, so it must outlive the returned server.
  return ChallengeServer::Listen(hostPort, [&responder](int fd) { serveHTTP01(fd, responder); });
}

Result<std::unique_ptr<ChallengeServer>> ListenTLSALPN01(const std::string& hostPort,
                                                         SSL_CTX* ctx) {
  return ChallengeServer::Listen(hostPort, [ctx](int fd) {
    SslPtr ssl(SSL_new(ctx));
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
      SSL_shutdown(ssl.get());
    }
    // OpenSSL's error queue is per thread, so clearing it here keeps failed handshakes from
    // leaving entries behind on this accept thread.
    ERR_clear_error();
  });
}

}  // namespace kelvo::certs::acme
