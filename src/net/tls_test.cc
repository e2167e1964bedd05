#include "net/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "base/testing/matchers.h"
#include "testing/gateway.h"
#include "testing/test_ca.h"

namespace kelvo::net {
namespace {

using ::kelvo::testing::ErrorIs;
using ::kelvo::testing::ErrorText;
using ::kelvo::testing::GatewayOptions;
using ::kelvo::testing::HelloScript;
using ::kelvo::testing::IsOk;
using ::kelvo::testing::TestCA;
using ::kelvo::testing::TestGateway;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr auto kLimit = 10s;

class TLSTest : public ::testing::Test {
 protected:
  static const TestCA& ca() { return kelvo::testing::ProcessTestCA(); }

  static TLSConfig clientConfig(std::string serverName = "localhost") {
    TLSConfig cfg;
    cfg.serverName = std::move(serverName);
    auto id = ca().issueClient("t1.localhost", std::chrono::system_clock::now() + 24h);
    EXPECT_THAT(id, IsOk());
    cfg.certificates.push_back(id->tls());
    return cfg;
  }

  // A gateway that accepts the hello, and a client connection past it, with
  // the gateway's side of the same connection.
  struct Link {
    std::unique_ptr<TestGateway> gw;
    TLSConnPtr client;
    ConnPtr server;
  };
  static Link link(GatewayOptions options = {}, std::string dialHost = "localhost",
                   TLSConfig cfg = clientConfig()) {
    Link l;
    auto gw = TestGateway::start(ca(), std::move(options));
    EXPECT_THAT(gw, IsOk());
    l.gw = std::move(*gw);
    auto c = DialTLS(Context::background(), dialHost + ":" + std::to_string(l.gw->port()), cfg);
    EXPECT_THAT(c, IsOk());
    if (!c.ok()) {
      return l;
    }
    l.client = std::move(*c);
    // The gateway reads one hello before handing the connection over.
    EXPECT_THAT(l.client->write("hi", 2).err, IsOk());
    auto s = l.gw->nextConnection(kLimit);
    EXPECT_THAT(s, IsOk());
    l.server = std::move(s->conn);
    char buf[2];
    EXPECT_THAT(l.client->read(buf, sizeof buf).err, IsOk());  // the 08 01 answer
    return l;
  }
};

TEST_F(TLSTest, StateReportsVersionHandshakeAndSNI) {
  struct Case {
    int maxVersion;
    uint16_t want;
  };
  const Case cases[] = {{0, 772}, {TLS1_3_VERSION, 772}, {TLS1_2_VERSION, 771}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxVersion);
    GatewayOptions o;
    o.maxVersion = c.maxVersion;
    Link l = link(o);
    ASSERT_NE(l.client, nullptr);
    TLSState st = l.client->state();
    EXPECT_EQ(st.version, c.want);
    EXPECT_TRUE(st.handshakeComplete);
    EXPECT_TRUE(st.peerVerified);
    EXPECT_EQ(st.serverName, "localhost");
    EXPECT_THAT(l.client->handshake(), IsOk());
  }
}

TEST_F(TLSTest, ServerSideStateNamesTheClientsServerNameAndCertificate) {
  Link l = link();
  ASSERT_NE(l.server, nullptr);
  TLSState st = static_cast<TLSConn&>(*l.server).state();
  EXPECT_EQ(st.serverName, "localhost");
  EXPECT_TRUE(st.peerCertificate);
  EXPECT_TRUE(st.peerVerified);
  EXPECT_EQ(st.peerCommonName, "t1.localhost");
  EXPECT_EQ(st.verifyResult, X509_V_OK);
}

// The handshake the caller drives, step by step, on a non-blocking socket;
// a client certificate that does not verify shows in the state after the
// failure.
TEST_F(TLSTest, AcceptedHandshakeIsDrivenByTheCaller) {
  auto server = ca().issueServer({"gw.test"});
  ASSERT_THAT(server, IsOk());
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  ASSERT_EQ(SSL_CTX_use_certificate(ctx.get(), server->cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), server->key.get()), 1);
  ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca().cert()), 1);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  auto other = TestCA::create("another authority");
  ASSERT_THAT(other, IsOk());
  auto stranger = (*other)->issueClient("t1.gw.test", std::chrono::system_clock::now() + 1h);
  ASSERT_THAT(stranger, IsOk());

  const struct {
    const char* name;
    const kelvo::testing::IssuedCert* id;
    bool ok;
  } cases[] = {{"no client certificate", nullptr, true},
               {"a certificate of another authority", &*stranger, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = TCPListener::Listen("127.0.0.1:0");
    ASSERT_THAT(listener, IsOk());
    std::jthread client([&] {
      TLSConfig cfg;
      cfg.serverName = "gw.test";
      cfg.insecureSkipVerify = true;
      if (c.id != nullptr) {
        cfg.certificates.push_back(c.id->tls());
      }
      auto conn =
          DialTLS(Context::background(), "127.0.0.1:" + std::to_string((*listener)->port()), cfg);
      if (conn.ok()) {
        char b;
        (void)(*conn)->read(&b, 1);  // TLS 1.3: the server's verdict comes after
      }
    });
    auto fd = (*listener)->acceptFd();
    ASSERT_THAT(fd, IsOk());
    auto conn = AcceptTLS(std::move(*fd), ctx.get());
    ASSERT_THAT(conn, IsOk());
    TryResult r;
    for (int i = 0; i < 1000; ++i) {
      r = (*conn)->tryHandshake();
      if (r.wait == 0) {
        break;
      }
      pollfd p{(*conn)->fd(), r.wait, 0};
      ::poll(&p, 1, 10000);
    }
    TLSState st = (*conn)->state();
    if (c.ok) {
      EXPECT_THAT(r.err, IsOk());
      EXPECT_EQ(st.serverName, "gw.test");
      EXPECT_TRUE(st.handshakeComplete);
      EXPECT_FALSE(st.peerCertificate);
    } else {
      EXPECT_FALSE(r.err.ok());
      EXPECT_NE(st.verifyResult, X509_V_OK);
    }
    (void)(*conn)->close();
  }
}

// With read-ahead a connection reads many records into a buffer of its own
// and writes its records in batches: every byte must come out once and in
// order whatever the size of the reads, a batch the socket takes only in part
// must be finished by the next write, and the end of the stream must follow
// the last byte, with a close-notify or without one. A writer that holds its
// records (tryWriteHeld) sends nothing until it pushes or its batch is full,
// and a write that stopped short may be retried either way.
TEST_F(TLSTest, ReadAheadDeliversEveryByteThenTheEnd) {
  auto server = ca().issueServer({"gw.test"});
  ASSERT_THAT(server, IsOk());
  const struct {
    const char* name;
    bool clientReadAhead;
    bool serverReadAhead;
    bool release;       // the server's buffers given back whenever empty
    bool clientReads;   // else the server reads what the client writes
    bool closeNotify;   // else the writer's socket just ends
    bool held = false;  // held and plain non-waiting writes in turn, pushed now and then
  } cases[] = {
      {"client reads ahead, close-notify", true, false, false, true, true},
      {"client reads ahead, bare end", true, false, false, true, false},
      {"server reads ahead, released buffer, close-notify", false, true, true, false, true},
      {"server reads ahead, released buffer, bare end", false, true, true, false, false},
      {"server reads ahead, kept buffer, bare end", false, true, false, false, false},
      {"server writes in batches, released buffer, close-notify", true, true, true, true, true},
      {"client writes in batches, bare end", true, true, false, false, false},
      {"neither side, bare end", false, false, false, true, false},
      {"client holds its records, bare end", true, true, false, false, false, true},
      {"server holds its records, released buffer, close-notify", true, true, true, true, true,
       true},
      {"holding without batches writes at once, bare end", false, false, false, false, false, true},
  };
  constexpr size_t kTotal = 8 << 20;  // more than the sockets hold
  auto pattern = [](size_t i) { return static_cast<char>((i * 131 + i / 7) & 0xff); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    ASSERT_EQ(SSL_CTX_use_certificate(ctx.get(), server->cert.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), server->key.get()), 1);
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (c.serverReadAhead) {
      SSL_CTX_set_read_ahead(ctx.get(), 1);
    }
    if (c.release) {
      SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    }
    auto listener = TCPListener::Listen("127.0.0.1:0");
    ASSERT_THAT(listener, IsOk());
    auto dialed = std::async(std::launch::async, [&] {
      TLSConfig cfg;
      cfg.serverName = "gw.test";
      cfg.insecureSkipVerify = true;
      cfg.readAhead = c.clientReadAhead;
      return DialTLS(Context::background(), "127.0.0.1:" + std::to_string((*listener)->port()),
                     cfg);
    });
    auto fd = (*listener)->acceptFd();
    ASSERT_THAT(fd, IsOk());
    auto accepted = ServerTLS(std::move(*fd), ctx.get(), std::chrono::steady_clock::now() + kLimit);
    ASSERT_THAT(accepted, IsOk());
    ASSERT_EQ(dialed.wait_for(kLimit), std::future_status::ready);
    auto client = dialed.get();
    ASSERT_THAT(client, IsOk());
    TLSConn& reader = c.clientReads ? **client : **accepted;
    TLSConn& writer = c.clientReads ? **accepted : **client;
    reader.readManyRecords();

    const bool batches = c.clientReads ? c.serverReadAhead : c.clientReadAhead;
    bool heldFirstChunk = false;
    auto wrote = std::async(std::launch::async, [&]() -> Error {
      std::string chunk(70'001, '\0');
      int attempts = 0;
      int chunks = 0;
      auto waitFor = [&](short events) {
        pollfd p{writer.fd(), events, 0};
        ::poll(&p, 1, 10000);
      };
      for (size_t sent = 0; sent < kTotal; ++chunks) {
        size_t n = std::min(chunk.size(), kTotal - sent);
        for (size_t i = 0; i < n; ++i) {
          chunk[i] = pattern(sent + i);
        }
        if (!c.held) {
          IoResult w = writer.write(chunk.data(), n);
          if (!w.err.ok()) {
            return w.err;
          }
          sent += w.n;
          continue;
        }
        for (size_t off = 0; off < n;) {
          TryResult w = ++attempts % 2 == 1 ? writer.tryWriteHeld(chunk.data() + off, n - off)
                                            : writer.tryWrite(chunk.data() + off, n - off);
          if (!w.err.ok()) {
            return w.err;
          }
          off += w.n;
          if (w.wait != 0) {
            waitFor(w.wait);
          }
        }
        sent += n;
        if (chunks == 0 && attempts == 1) {
          heldFirstChunk = writer.holdsOutput();
        }
        if (chunks % 3 == 2 || sent == kTotal) {
          while (writer.holdsOutput()) {
            TryResult w = writer.tryPush();
            if (!w.err.ok()) {
              return w.err;
            }
            if (w.wait != 0) {
              waitFor(w.wait);
            }
          }
        }
      }
      // The socket stays open: closing it with the session tickets of TLS
      // 1.3 unread would reset the connection.
      if (c.closeNotify) {
        return writer.tryCloseWrite().err;
      }
      ::shutdown(writer.fd(), SHUT_WR);
      return Error();
    });
    // The writer meets full socket buffers first. Then reads of one byte, of
    // a few and of many, so that records end up split across reads and many
    // are taken at once.
    std::this_thread::sleep_for(100ms);
    const size_t sizes[] = {1, 7, 100'000, 5'000};
    std::vector<char> buf(100'000);
    size_t got = 0;
    size_t mismatches = 0;
    IoResult r;
    for (int i = 0; i < 1'000'000; ++i) {
      r = reader.read(buf.data(), sizes[i % 4]);
      if (!r.err.ok()) {
        break;
      }
      for (size_t k = 0; k < r.n; ++k) {
        mismatches += buf[k] != pattern(got + k) ? 1 : 0;
      }
      got += r.n;
    }
    EXPECT_THAT(r.err, ErrorIs(errEOF()));
    EXPECT_EQ(got, kTotal);
    EXPECT_EQ(mismatches, 0u);
    ASSERT_EQ(wrote.wait_for(kLimit), std::future_status::ready);
    EXPECT_THAT(wrote.get(), IsOk());
    // Less than a batch, written held, waits for its push.
    EXPECT_EQ(heldFirstChunk, c.held && batches);
  }
}

// The hello's answer is one record and what follows it belongs to HTTP/2: a
// read ends at the record even when read-ahead holds the next ones, until
// the connection is told that boundaries mean nothing.
TEST_F(TLSTest, AReadEndsAtItsRecordUntilManyRecordsAreAsked) {
  TLSConfig cfg = clientConfig();
  cfg.readAhead = true;
  Link l = link({}, "localhost", std::move(cfg));
  ASSERT_NE(l.client, nullptr);
  for (const char* record : {"answer", "first", "second"}) {
    ASSERT_THAT(l.server->write(record, std::strlen(record)).err, IsOk());
  }
  std::this_thread::sleep_for(50ms);  // all three have arrived
  char buf[64];
  IoResult r = l.client->read(buf, sizeof buf);
  ASSERT_THAT(r.err, IsOk());
  EXPECT_EQ(std::string(buf, r.n), "answer");
  // The other two were read ahead: the socket will not announce them. The
  // wider buffer that many records are read through keeps them.
  EXPECT_TRUE(l.client->holdsInput());
  l.client->readManyRecords();
  EXPECT_TRUE(l.client->holdsInput());
  ASSERT_THAT(l.client->setReadDeadline(std::chrono::steady_clock::now() + kLimit), IsOk());
  r = l.client->read(buf, sizeof buf);
  ASSERT_THAT(r.err, IsOk());
  EXPECT_EQ(std::string(buf, r.n), "firstsecond");
  EXPECT_FALSE(l.client->holdsInput());
}

TEST_F(TLSTest, VerifyHostnameChecksAlternativeNamesOfVerifiedPeer) {
  GatewayOptions o;
  o.dnsNames = {"localhost"};
  o.ipAddresses = {"127.0.0.1"};
  Link l = link(o, "127.0.0.1", clientConfig(""));
  ASSERT_NE(l.client, nullptr);
  // An IP address is verified but never sent as SNI.
  EXPECT_EQ(l.client->state().serverName, "");
  EXPECT_THAT(l.client->verifyHostname("127.0.0.1"), IsOk());
  EXPECT_THAT(l.client->verifyHostname("localhost"), IsOk());
  EXPECT_THAT(l.client->verifyHostname("other.localhost"),
              ErrorText("x509: certificate is not valid for other.localhost"));
  EXPECT_THAT(l.client->verifyHostname("127.0.0.2"), ErrorText(HasSubstr("not valid")));
}

TEST_F(TLSTest, InsecureSkipVerifyConnectsButVerifiesNoHostname) {
  TLSConfig cfg = clientConfig("not-the-gateway.example");
  cfg.insecureSkipVerify = true;
  Link l = link({}, "localhost", std::move(cfg));
  ASSERT_NE(l.client, nullptr);
  EXPECT_FALSE(l.client->state().peerVerified);
  EXPECT_THAT(l.client->verifyHostname("localhost"), ErrorText(HasSubstr("not verified")));
}

TEST_F(TLSTest, HandshakeFailures) {
  auto stranger = TestCA::create("stranger CA");
  ASSERT_THAT(stranger, IsOk());
  struct Case {
    const char* name;
    bool strangerGateway;
    std::vector<std::string> dnsNames;
    const char* want;
  };
  const Case cases[] = {
      {"untrusted issuer",
       true,
       {"localhost"},
       "certificate verify failed (self-signed certificate in certificate chain)"},
      {"name not in certificate",
       false,
       {"elsewhere.example"},
       "certificate verify failed (hostname mismatch)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayOptions o;
    o.dnsNames = c.dnsNames;
    auto gw = TestGateway::start(c.strangerGateway ? **stranger : ca(), o);
    ASSERT_THAT(gw, IsOk());
    TLSConfig cfg = clientConfig();
    auto conn = DialTLS(Context::background(), "localhost:" + std::to_string((*gw)->port()), cfg);
    EXPECT_THAT(conn, ErrorText(HasSubstr(c.want))) << conn.error().text();
  }
}

TEST_F(TLSTest, ConcurrentReadAndWriteMoveDataIntact) {
  Link l = link();
  ASSERT_NE(l.client, nullptr);
  constexpr size_t kTotal = 8 << 20;
  auto pattern = [](size_t i) { return static_cast<char>((i * 131 + i / 7) & 0xff); };

  // The gateway echoes everything back while the client writes and reads at once.
  std::jthread echo([&] {
    std::vector<char> buf(64 << 10);
    for (size_t moved = 0; moved < kTotal;) {
      IoResult r = l.server->read(buf.data(), buf.size());
      if (!r.err.ok()) {
        return;
      }
      if (!l.server->write(buf.data(), r.n).err.ok()) {
        return;
      }
      moved += r.n;
    }
  });
  auto writer = std::async(std::launch::async, [&] {
    std::string chunk(100'003, '\0');
    for (size_t sent = 0; sent < kTotal;) {
      size_t n = std::min(chunk.size(), kTotal - sent);
      for (size_t i = 0; i < n; ++i) {
        chunk[i] = pattern(sent + i);
      }
      IoResult w = l.client->write(chunk.data(), n);
      if (!w.err.ok()) {
        return w.err;
      }
      sent += w.n;
    }
    return Error();
  });
  size_t got = 0;
  size_t mismatches = 0;
  std::vector<char> buf(1 << 20);
  for (int i = 0; i < 1'000'000 && got < kTotal; ++i) {
    IoResult r = l.client->read(buf.data(), buf.size());
    ASSERT_THAT(r.err, IsOk());
    for (size_t k = 0; k < r.n; ++k) {
      mismatches += buf[k] != pattern(got + k) ? 1 : 0;
    }
    got += r.n;
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(mismatches, 0u);
  ASSERT_EQ(writer.wait_for(kLimit), std::future_status::ready);
  EXPECT_THAT(writer.get(), IsOk());
}

TEST_F(TLSTest, CloseFromAnotherThreadWakesBlockedRead) {
  Link l = link();
  ASSERT_NE(l.client, nullptr);
  auto reader = std::async(std::launch::async, [&] {
    char buf[8];
    return l.client->read(buf, sizeof buf).err;
  });
  ASSERT_THAT(l.client->close(), IsOk());
  ASSERT_EQ(reader.wait_for(kLimit), std::future_status::ready);
  EXPECT_THAT(reader.get(), ErrorIs(errConnClosed()));
  EXPECT_THAT(l.client->close(), IsOk());
  // The close-notify reaches the peer as the end of the stream.
  char buf[8];
  EXPECT_THAT(l.server->read(buf, sizeof buf).err, ErrorIs(errEOF()));
}

TEST_F(TLSTest, WriteToAClosedPeerFailsWithoutKillingTheProcess) {
  Link l = link();
  ASSERT_NE(l.client, nullptr);
  ASSERT_THAT(l.server->close(), IsOk());
  // The first writes may still fit into the socket buffers; once the peer's
  // reset arrives a write must fail (EPIPE), not raise SIGPIPE.
  std::string chunk(64 << 10, 'x');
  Error err;
  for (int i = 0; i < 1000 && err.ok(); ++i) {
    err = l.client->write(chunk.data(), chunk.size()).err;
  }
  EXPECT_FALSE(err.ok());
}

TEST_F(TLSTest, ReadDeadlineTimesOutAndCanBeCleared) {
  Link l = link();
  ASSERT_NE(l.client, nullptr);
  ASSERT_THAT(l.client->setReadDeadline(std::chrono::steady_clock::now() + 50ms), IsOk());
  char buf[8];
  IoResult r = l.client->read(buf, sizeof buf);
  EXPECT_TRUE(r.err.timeout()) << r.err.text();
  ASSERT_THAT(l.client->setReadDeadline(std::nullopt), IsOk());
  ASSERT_THAT(l.server->write("later", 5).err, IsOk());
  r = l.client->read(buf, sizeof buf);
  ASSERT_THAT(r.err, IsOk());
  EXPECT_EQ(std::string(buf, r.n), "later");
}

TEST_F(TLSTest, CancelledContextEndsDial) {
  auto gw = TestGateway::start(ca());
  ASSERT_THAT(gw, IsOk());
  Context ctx = Context::background().child();
  ctx.cancel();
  TLSConfig cfg = clientConfig();
  auto conn = DialTLS(ctx, "localhost:" + std::to_string((*gw)->port()), cfg);
  EXPECT_THAT(conn, ErrorIs(errContextCanceled()));
}

}  // namespace
}  // namespace kelvo::net
