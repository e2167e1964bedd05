#include "net/tcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <string>
#include <thread>

#include "base/testing/matchers.h"

namespace kelvo::net {
namespace {

using ::kelvo::testing::ErrorIs;
using ::kelvo::testing::ErrorText;
using ::kelvo::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Upper bound on waiting for a future, so a wake-up that never comes fails the test instead of
// hanging it.
constexpr auto kLimit = 10s;

// A connected pair over loopback: the dialled side and the accepted side.
struct Pair {
  ConnPtr client;
  ConnPtr server;
  std::unique_ptr<TCPListener> listener;
};

// The dial completes before accept is called because the kernel finishes the handshake into the
// listen backlog. EXPECT rather than ASSERT, since gtest's ASSERT cannot return from a function
// that returns a value.
Pair connectedPair() {
  Pair p;
  auto l = TCPListener::Listen("127.0.0.1:0");
  EXPECT_THAT(l, IsOk());
  p.listener = std::move(*l);
  auto c = DialTCP(Context::background(), "127.0.0.1:" + std::to_string(p.listener->port()));
  EXPECT_THAT(c, IsOk());
  p.client = std::move(*c);
  auto s = p.listener->accept();
  EXPECT_THAT(s, IsOk());
  p.server = std::move(*s);
  return p;
}

TEST(SplitHostPort, Cases) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;  // substring; nullptr when it must succeed
  };
  // ":0" shows that an empty host is accepted; "::1:80" shows that an IPv6 literal needs brackets.
  const Case cases[] = {
      {"h:443", "h", "443", nullptr},
      {"127.0.0.1:80", "127.0.0.1", "80", nullptr},
      {"[::1]:8080", "::1", "8080", nullptr},
      {":0", "", "0", nullptr},
      {"nohost", nullptr, nullptr, "missing port"},
      {"::1:80", nullptr, nullptr, "too many colons"},
      {"[::1:80", nullptr, nullptr, "missing ']'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (c.err == nullptr) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      EXPECT_THAT(r, ErrorText(HasSubstr(c.err)));
    }
  }
}

TEST(DialTCP, ClosedPortIsRefused) {
  auto l = TCPListener::Listen("127.0.0.1:0");
  ASSERT_THAT(l, IsOk());
  // The port is saved before the listener is destroyed; the refusal then comes from connect or
  // from SO_ERROR in finishConnect.
  const uint16_t port = (*l)->port();
  (*l).reset();  // nothing listens there any more
  auto c = DialTCP(Context::background(), "127.0.0.1:" + std::to_string(port));
  EXPECT_THAT(c, ErrorText(HasSubstr("connection refused"))) << c.error().text();
}

TEST(DialTCP, UnresolvableNameFailsWithLookup) {
  auto c = DialTCP(Context::background(), "no-such-host.invalid:80");
  // connectSocket words lookup failures as "dial tcp: lookup <host>: <reason>".
  EXPECT_THAT(c, ErrorText(StartsWith("dial tcp: lookup no-such-host.invalid")));
}

TEST(DialTCP, CancelledContextDialsNothing) {
  auto l = TCPListener::Listen("127.0.0.1:0");
  ASSERT_THAT(l, IsOk());
  Context ctx = Context::background().child();
  // Cancelled before the dial, so connectSocket returns ctx.err() without resolving or connecting.
  ctx.cancel();
  auto c = DialTCP(ctx, "127.0.0.1:" + std::to_string((*l)->port()));
  EXPECT_THAT(c, ErrorIs(errContextCanceled()));
}

TEST(StartDialTCP, NamesAreLeftToDialTCP) {
  // "localhost" is a name and "no-port" fails to split, so both give nullopt. Numeric hosts give a
  // value even where the connect will fail, because the failure is carried inside the Result.
  EXPECT_FALSE(StartDialTCP("localhost:80").has_value());
  EXPECT_FALSE(StartDialTCP("no-port").has_value());
  EXPECT_TRUE(StartDialTCP("127.0.0.1:1").has_value());
  EXPECT_TRUE(StartDialTCP("[::1]:1").has_value());
}

// Waiting on the socket and finishing gives what DialTCP gives: the
// connection, or the same error text.
TEST(StartDialTCP, FinishesAsDialTCPWould) {
  auto l = TCPListener::Listen("127.0.0.1:0");
  ASSERT_THAT(l, IsOk());
  const std::string open = "127.0.0.1:" + std::to_string((*l)->port());
  auto dial = StartDialTCP(open);
  ASSERT_TRUE(dial.has_value());
  ASSERT_THAT(*dial, IsOk());
  // Waits for writability as an external caller of PendingDial would, up to 10000 ms.
  pollfd pfd{(*dial)->fd(), POLLOUT, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
  auto conn = (*dial)->finish();
  ASSERT_THAT(conn, IsOk());
  auto peer = (*l)->accept();
  ASSERT_THAT(peer, IsOk());
  ASSERT_EQ((*conn)->write("x", 1).n, 1u);
  char b = 0;
  EXPECT_EQ((*peer)->read(&b, 1).n, 1u);
  EXPECT_EQ((*conn)->remoteAddr(), open);

  (void)(*l)->close();
  l->reset();
  std::string blocking = DialTCP(Context::background(), open).error().text();
  auto refused = StartDialTCP(open);
  ASSERT_TRUE(refused.has_value());
  std::string async;
  // The refusal can come from connect at once or later through SO_ERROR; either way its text must
  // match DialTCP's.
  if (!refused->ok()) {
    async = refused->error().text();
  } else {
    pollfd pfd2{(*refused)->fd(), POLLOUT, 0};
    ASSERT_EQ(::poll(&pfd2, 1, 10000), 1);
    auto r = (*refused)->finish();
    ASSERT_FALSE(r.ok());
    async = r.error().text();
  }
  EXPECT_EQ(async, blocking);
  EXPECT_THAT(async, HasSubstr("connection refused"));
}

TEST(TCPConn, AddressesAndBytesBothWays) {
  Pair p = connectedPair();
  EXPECT_EQ(p.client->remoteAddr(), "127.0.0.1:" + std::to_string(p.listener->port()));
  // The client's local address and the server's view of its peer come from the two ends of the
  // same connection.
  EXPECT_EQ(p.client->localAddr(), p.server->remoteAddr());
  EXPECT_EQ(p.listener->addr().string(), p.client->remoteAddr());

  const std::string msg = "hello over tcp";
  IoResult w = p.client->write(msg.data(), msg.size());
  ASSERT_THAT(w.err, IsOk());
  EXPECT_EQ(w.n, msg.size());
  std::string got;
  char buf[64];
  // A TCP read may return fewer bytes than were sent, so this reads until the whole message
  // arrives, at most 100 times.
  for (int i = 0; i < 100 && got.size() < msg.size(); ++i) {
    IoResult r = p.server->read(buf, sizeof buf);
    ASSERT_THAT(r.err, IsOk());
    got.append(buf, r.n);
  }
  EXPECT_EQ(got, msg);
}

TEST(TCPConn, PeerCloseIsEOF) {
  Pair p = connectedPair();
  ASSERT_THAT(p.server->close(), IsOk());
  char buf[8];
  // The server's close makes the client's recv return 0, which receive maps to errEOF.
  EXPECT_THAT(p.client->read(buf, sizeof buf).err, ErrorIs(errEOF()));
}

TEST(TCPConn, CloseTwiceThenUseReportsClosed) {
  Pair p = connectedPair();
  EXPECT_THAT(p.client->close(), IsOk());
  // The second close is a no-op and still reports ok.
  EXPECT_THAT(p.client->close(), IsOk());
  char buf[8];
  EXPECT_THAT(p.client->read(buf, sizeof buf).err, ErrorIs(errConnClosed()));
  EXPECT_THAT(p.client->write("x", 1).err, ErrorIs(errConnClosed()));
}

TEST(TCPConn, DeadlinesEndBlockedCallsWithTimeout) {
  Pair p = connectedPair();
  // Read: nothing is ever sent.
  ASSERT_THAT(p.client->setReadDeadline(std::chrono::steady_clock::now() + 50ms), IsOk());
  char buf[8];
  IoResult r = p.client->read(buf, sizeof buf);
  EXPECT_THAT(r.err, ErrorIs(errDeadlineExceeded()));
  EXPECT_TRUE(r.err.timeout());
  EXPECT_EQ(r.err.text(), "i/o timeout");

  // A deadline already past fails at once; clearing it restores blocking reads.
  ASSERT_THAT(p.client->setDeadline(std::chrono::steady_clock::now() - 1s), IsOk());
  EXPECT_TRUE(p.client->read(buf, sizeof buf).err.timeout());
  ASSERT_THAT(p.client->setReadDeadline(std::nullopt), IsOk());
  // The server writes first so that the now blocking read returns.
  ASSERT_THAT(p.server->write("ok", 2).err, IsOk());
  r = p.client->read(buf, sizeof buf);
  EXPECT_THAT(r.err, IsOk());

  // Write: the peer never reads, so the socket buffers fill up.
  ASSERT_THAT(p.client->setWriteDeadline(std::chrono::steady_clock::now() + 100ms), IsOk());
  // 64 MiB, far more than the loopback buffers hold while the peer never reads.
  std::string big(64 << 20, 'x');
  IoResult w = p.client->write(big.data(), big.size());
  EXPECT_TRUE(w.err.timeout()) << w.err.text();
  // The bytes sent before the timeout are still counted.
  EXPECT_LT(w.n, big.size());
}

TEST(TCPConn, CloseFromAnotherThreadWakesBlockedRead) {
  Pair p = connectedPair();
  // With no deadline, the read blocks inside recv until close's shutdown wakes it, and receive
  // then reports errConnClosed.
  auto reader = std::async(std::launch::async, [&] {
    char buf[8];
    return p.client->read(buf, sizeof buf).err;
  });
  ASSERT_THAT(p.client->close(), IsOk());
  ASSERT_EQ(reader.wait_for(kLimit), std::future_status::ready);
  EXPECT_THAT(reader.get(), ErrorIs(errConnClosed()));
}

TEST(TCPListener, CloseWakesAccept) {
  auto l = TCPListener::Listen("127.0.0.1:0");
  ASSERT_THAT(l, IsOk());
  // Blocks in accept4 until close() shuts the listener down.
  auto acceptor = std::async(std::launch::async, [&] { return (*l)->accept().error(); });
  ASSERT_THAT((*l)->close(), IsOk());
  ASSERT_EQ(acceptor.wait_for(kLimit), std::future_status::ready);
  EXPECT_THAT(acceptor.get(), ErrorIs(errConnClosed()));
}

}  // namespace
}  // namespace kelvo::net
