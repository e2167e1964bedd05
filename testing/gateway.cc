/*
 * Runs a TLS gateway for tests: start issues a server certificate from the CA, builds a context
 * that demands client certificates, listens, and starts the acceptor thread. The acceptor starts
 * one worker thread per socket. Each worker runs the handshake, does one hello read, takes a
 * script (queued ones first, then the default) and writes its answer. It then queues the
 * connection in ready_ for nextConnection. All shared state sits under mu_, and every change
 * notifies cv_, which nextConnection and waitUntil wait on. The destructor stops new work before
 * joining threads, then closes what is still held.
 */
#include "testing/gateway.h"

#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "reverse.pb.h"

namespace kelvo::testing {

namespace {

// Trusts and names every certificate of `pem` as a client authority.
Error addClientAuthorities(SSL_CTX* ctx, const std::string& pem) {
  // Reads certificates one after another from the PEM text until a read fails.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  int added = 0;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      // Clears the error the final failed read leaves queued, so later OpenSSL calls do not report
      // it.
      ERR_clear_error();
      break;
    }
    if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert.get()) != 1 ||
        SSL_CTX_add_client_CA(ctx, cert.get()) != 1) {
      return opensslError("gateway: extra client CA");
    }
    ++added;
  }
  // Text with no certificate block at all is an error rather than a silent no-op.
  return added > 0 ? Error() : Error::make("gateway: no certificate in the client CA text");
}

Result<SslCtxPtr> serverContext(const TestCA& ca, const IssuedCert& server, int maxVersion,
                                const std::string& clientCAPEM) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    return opensslError("gateway: new context");
  }
  if (SSL_CTX_use_certificate(ctx.get(), server.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), server.key.get()) != 1) {
    return opensslError("gateway: certificate");
  }
  // Every byte of every exchange with an agent crosses its one connection.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), net::kReadAheadBuffer);
  // A maxVersion of 0 skips the cap entirely.
  if (maxVersion != 0 && SSL_CTX_set_max_proto_version(ctx.get(), maxVersion) != 1) {
    return opensslError("gateway: max version");
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  if (X509_STORE_add_cert(store, ca.cert()) != 1) {
    return opensslError("gateway: client roots");
  }
  // Tells the client which authority to pick a certificate for.
  if (SSL_CTX_add_client_CA(ctx.get(), ca.cert()) != 1) {
    return opensslError("gateway: client CA list");
  }
  if (!clientCAPEM.empty()) {
    if (Error err = addClientAuthorities(ctx.get(), clientCAPEM); !err.ok()) {
      return err;
    }
  }
  // A client that sends no certificate fails the handshake, which serve counts in
  // handshakeFailures_.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that closes without close-notify reads as a plain end of stream, not an error.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

std::string encodeAnswer(const HelloScript& s) {
  ::reverse::ServerHello hello;
  // Accept sets only grpc; any other kind passed here becomes an error answer with the code cast
  // to the protocol's enum.
  if (s.kind == HelloScript::Kind::Accept) {
    hello.set_grpc(true);
  } else {
    auto* e = hello.mutable_error();
    e->set_code(static_cast<::reverse::ServerHello::Error::Code>(s.code));
    e->set_message(s.message);
  }
  return hello.SerializeAsString();
}

// After a failed handshake the alert is on its way to the client; ending our
// side with FIN and reading until the client closes keeps the kernel from
// answering late client bytes with a reset that could overtake the alert.
void lingerAfterFailure(int fd, std::chrono::milliseconds limit) {
  ::shutdown(fd, SHUT_WR);
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  // Stops on the deadline, a poll timeout or error, or a recv of 0 (client closed) or less; the
  // count caps a client that keeps sending.
  for (int i = 0; i < 1000; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return;
    }
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
      return;
    }
  }
}

}  // namespace

Result<std::unique_ptr<TestGateway>> TestGateway::start(const TestCA& ca, GatewayOptions options) {
  auto server = ca.issueServer(options.dnsNames, options.ipAddresses);
  if (!server.ok()) {
    return server.error().wrap("gateway certificate");
  }
  auto ctx = serverContext(ca, *server, options.maxVersion, options.clientCAPEM);
  if (!ctx.ok()) {
    return ctx.error();
  }
  // IPv6 literals need brackets, e.g. host "::1" with port 443 gives "[::1]:443".
  std::string host =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  auto listener = net::TCPListener::Listen(host + ":" + std::to_string(options.port));
  if (!listener.ok()) {
    return listener.error();
  }
  auto gw = std::unique_ptr<TestGateway>(
      new TestGateway(std::move(*listener), std::move(*ctx), std::move(options)));
  // Started only once the gateway is fully built; the raw pointer stays valid because the
  // destructor joins this thread before any member is destroyed.
  gw->acceptor_ = std::jthread([g = gw.get()] { g->acceptLoop(); });
  return gw;
}

TestGateway::TestGateway(std::unique_ptr<net::TCPListener> listener, SslCtxPtr ctx,
                         GatewayOptions options)
    : listener_(std::move(listener)),
      ctx_(std::move(ctx)),
      options_(std::move(options)),
      port_(listener_->port()),
      script_(options_.script) {}

TestGateway::~TestGateway() {
  std::list<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutting down the duplicates wakes workers blocked in the handshake, the hello read or the
    // linger poll.
    for (int fd : active_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  (void)listener_->close();
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  {
    // The acceptor is gone, so no worker starts any more.
    std::lock_guard lock(mu_);
    // Joined outside the lock, since each worker takes mu_ in finish; joining while holding it
    // would deadlock.
    workers.swap(workers_);
  }
  workers.clear();  // joins
  // Runs after every worker has ended, so nothing can be added to ready_ afterwards.
  dropAll();
}

void TestGateway::changed() { cv_.notify_all(); }

void TestGateway::acceptLoop() {
  for (;;) {
    auto fd = listener_->acceptFd();
    if (!fd.ok()) {
      return;  // closed by the destructor
    }
    std::lock_guard lock(mu_);
    // Checked under the lock, so no worker is added once the destructor has set stopping_.
    if (stopping_) {
      return;
    }
    ++connections_;
    changed();
    workers_.emplace_back([this, f = std::move(*fd)]() mutable { serve(std::move(f)); });
  }
}

// Queued scripts are used first, oldest first; otherwise the default is copied.
HelloScript TestGateway::takeScript() {
  std::lock_guard lock(mu_);
  if (!queued_.empty()) {
    HelloScript s = std::move(queued_.front());
    queued_.pop_front();
    return s;
  }
  return script_;
}

void TestGateway::serve(net::Fd fd) {
  // The duplicate names the same socket, so shutting it down reaches a socket whose original
  // descriptor ServerTLS has taken.
  net::Fd watch(::dup(fd.get()));
  {
    std::lock_guard lock(mu_);
    // If dup failed, the connection is dropped without being counted as a handshake or a failure.
    if (stopping_ || !watch) {
      return;
    }
    active_.insert(watch.get());
  }
  auto finish = [&](bool handshakeOK, std::optional<GatewayConn> done) {
    std::lock_guard lock(mu_);
    active_.erase(watch.get());
    (handshakeOK ? handshakes_ : handshakeFailures_)++;
    if (done) {
      hellos_.push_back(done->hello);
      // A gateway being destroyed closes a finished connection instead of handing it over.
      if (stopping_ && done->conn) {
        (void)done->conn->close();
      } else {
        ready_.push_back(std::move(*done));
      }
    }
    changed();
  };

  // One deadline covers both steps: with helloTimeout 10s, a handshake taking 7s leaves 3s for the
  // hello read.
  const auto deadline = std::chrono::steady_clock::now() + options_.helloTimeout;
  auto tls = net::ServerTLS(std::move(fd), ctx_.get(), deadline);
  if (!tls.ok()) {
    // Still registered as active while lingering, so a stopping gateway can
    // cut the wait short.
    lingerAfterFailure(watch.get(), options_.helloTimeout);
    finish(false, std::nullopt);
    return;
  }
  net::ConnPtr conn = std::move(*tls);

  (void)conn->setReadDeadline(deadline);
  char buf[1024];
  // Exactly one read: hello bytes beyond 1024 or arriving later stay unread on the connection for
  // the test.
  net::IoResult got = conn->read(buf, sizeof buf);
  (void)conn->setReadDeadline(std::nullopt);
  // A failed or timed-out read still counts as a completed handshake, but nothing is recorded or
  // handed over.
  if (!got.err.ok()) {
    (void)conn->close();
    finish(true, std::nullopt);
    return;
  }

  GatewayConn out{std::string(buf, got.n), nullptr};
  // Taken only after a hello was read, so a failed connection never uses up a queued script.
  HelloScript script = takeScript();
  switch (script.kind) {
    case HelloScript::Kind::Accept:
    case HelloScript::Kind::Refuse: {
      std::string answer = encodeAnswer(script);
      (void)conn->write(answer.data(), answer.size());
      break;
    }
    case HelloScript::Kind::Raw:
      (void)conn->write(script.bytes.data(), script.bytes.size());
      break;
    case HelloScript::Kind::Split: {
      // The cut is clamped: bytes "abc" with splitAt 5 gives at 3 and an empty second write.
      size_t at = std::min(script.splitAt, script.bytes.size());
      (void)conn->write(script.bytes.data(), at);
      (void)conn->write(script.bytes.data() + at, script.bytes.size() - at);
      break;
    }
    case HelloScript::Kind::Silence:
      break;
    // The hello is still recorded and handed over, with a null conn.
    case HelloScript::Kind::Close:
      (void)conn->close();
      conn.reset();
      break;
  }
  out.conn = std::move(conn);
  finish(true, std::move(out));
}

void TestGateway::setScript(HelloScript script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void TestGateway::queueScript(HelloScript script) {
  std::lock_guard lock(mu_);
  queued_.push_back(std::move(script));
}

Result<GatewayConn> TestGateway::nextConnection(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Returns false only if ready_ is still empty when the timeout ends.
  if (!cv_.wait_for(lock, timeout, [&] { return !ready_.empty(); })) {
    return Error::make("gateway: no answered connection within the time limit");
  }
  GatewayConn c = std::move(ready_.front());
  ready_.pop_front();
  return c;
}

void TestGateway::dropAll() {
  std::deque<GatewayConn> held;
  {
    std::lock_guard lock(mu_);
    // Swapped out under the lock so the closes happen without holding mu_.
    held.swap(ready_);
  }
  for (auto& c : held) {
    if (c.conn) {
      (void)c.conn->close();
    }
  }
}

int TestGateway::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}
int TestGateway::handshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}
int TestGateway::handshakeFailures() const {
  std::lock_guard lock(mu_);
  return handshakeFailures_;
}
// Returns a copy, so callers can use it while workers keep appending.
std::vector<std::string> TestGateway::hellos() const {
  std::lock_guard lock(mu_);
  return hellos_;
}

}  // namespace kelvo::testing
