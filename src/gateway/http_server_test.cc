/*
 * Drives the server over real loopback sockets: each case connects, writes raw request bytes,
 * reads until the server closes, and parses that byte stream into a Reply. runCases checks every
 * answer for "Connection: close" and for a body that agrees with Content-Length (or is empty for
 * HEAD), so each table row lists only what differs. The fixture owns one loop per test and drops
 * the servers before it. ParseRequestHead is tested directly, without sockets, for size limits and
 * malformed heads. One test obtains a certificate from a Pebble ACME server, answering its
 * challenges through the port-80 handler.
 */
#include "gateway/http_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "base/testing/matchers.h"
#include "certs/acme/manager.h"
#include "certs/acme/pebble_fixture.h"
#include "certs/test_util.h"
#include "net/fd.h"

namespace kelvo::gateway {
namespace {

using ::kelvo::testing::IsOk;
using ::testing::HasSubstr;
using namespace std::string_literals;

struct Reply {
  int status = 0;                              // 0: the connection ended without an answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The receive timeout set here is what stops readReply from hanging when the server never closes.
net::Fd connectTo(uint16_t port) {
  net::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
  // void.
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Bounds every read below, so a server that never answers fails the test.
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a write to a connection
// the server has already closed return an error instead of raising SIGPIPE, which would end the
// whole test process.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return;  // the server may close early (oversized head)
    }
    data.remove_prefix(size_t(n));
  }
}

// Everything up to the server's end of the connection, as one answer.
Reply readReply(int fd) {
  // The server closes after every answer, so reading to end-of-stream collects the whole reply
  // without framing by Content-Length.
  std::string raw;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // ECONNRESET counts as an ordinary end: closing a socket that still holds unread request
      // bytes (an unread POST body, the rest of an oversized head) makes the kernel send a reset.
      // The receive timeout shows up as EAGAIN and fails here.
      EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "no end of the answer within 5 s";
      break;
    }
    raw.append(buf, size_t(n));
  }
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  // A reply with no blank line is left with status 0, the same as no reply at all.
  if (raw.empty() || end == std::string::npos) {
    return r;
  }
  std::string head = raw.substr(0, end);
  // Everything after the first blank line is body; "HTTP/1.1 200 OK\r\n...\r\n\r\nok\n" gives
  // "ok\n".
  r.body = raw.substr(end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string status = head.substr(0, lineEnd);
  EXPECT_EQ(status.substr(0, 9), "HTTP/1.1 ");
  // The code is the three characters after the 9-byte "HTTP/1.1 " prefix, so "HTTP/1.1 308
  // Permanent Redirect" yields 308.
  r.status = std::stoi(status.substr(9, 3));
  // `pos` sits on the CRLF before each field line, and the line runs from pos+2 to the next CRLF
  // or the end of the head. Names are lower-cased so lookups do not depend on the server's casing,
  // and a repeated name keeps its last value.
  for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
    size_t colon = line.find(": ");
    std::string name = line.substr(0, colon);
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(colon + 2);
    pos = next;
  }
  return r;
}

// Uses one fresh connection per request, matching the server's one request per connection.
Reply exchange(uint16_t port, const std::string& request) {
  net::Fd fd = connectTo(port);
  sendAll(fd.get(), request);
  return readReply(fd.get());
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = h2::Loop::create();
    ASSERT_THAT(l, IsOk());
    loop_ = std::move(*l);
  }
  // Clearing here destroys every server while loop_ is still alive, as the server requires.
  void TearDown() override { servers_.clear(); }

  // Port 0 lets the kernel pick a free port. On failure the error is recorded and 0 is returned,
  // so the test goes on and fails on its own checks.
  uint16_t serve(HttpServer::Handler handler, HttpServer::Options options = {}) {
    auto s = HttpServer::Listen(*loop_, "127.0.0.1:0", std::move(options), std::move(handler));
    EXPECT_THAT(s, IsOk());
    if (!s.ok()) {
      return 0;
    }
    uint16_t port = (*s)->Port();
    servers_.push_back(std::move(*s));
    return port;
  }

  std::unique_ptr<h2::Loop> loop_;
  std::vector<std::unique_ptr<HttpServer>> servers_;  // before loop_ goes
};

struct Case {
  const char* what;
  std::string request;
  int status;
  std::map<std::string, std::string> headers;  // expected among the answer's
  std::string body;                            // expected exactly, unless "*"
};

// r.headers[name] inserts an empty value for a missing header, so an expected header that is
// absent fails as a mismatch against "". Every answer must carry Connection: close.
void runCases(uint16_t port, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = exchange(port, c.request);
    EXPECT_EQ(r.status, c.status);
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(r.headers[name], value) << name;
    }
    EXPECT_EQ(r.headers["connection"], "close");
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    // Status 0 means no answer, so there is nothing to measure. HEAD answers must have no body;
    // any other answer's Content-Length must equal the bytes actually received.
    if (r.status != 0 && c.request.starts_with("HEAD ")) {
      EXPECT_EQ(r.body, "");
    } else if (r.status != 0) {
      EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
    }
  }
}

TEST_F(HttpServerTest, PortEightyAnswersChallengesAndRedirectsOnlyItsOwnNames) {
  auto responder = std::make_shared<certs::acme::HTTP01Responder>();
  responder->Set("tok123", "tok123.thumb");
  // The domain is given in mixed case, so every lower-case Host below also shows that matching
  // folds case. The second server has no responder.
  uint16_t port = serve(HTTPPortHandler("Tunnels.Test", responder));
  uint16_t noResponder = serve(HTTPPortHandler("tunnels.test", nullptr));
  // 9000 bytes is above the default maxHeadBytes of 8192, which is why that row expects 431.
  const std::string big(9000, 'x');
  // Challenge answers ignore Host, even an IP literal. Redirects need Host to be the domain or one
  // valid label below it. The HEAD challenge's Content-Length 12 is the length of "tok123.thumb".
  // "//evil.example/" stays a path behind the matched host in Location.
  const std::vector<Case> cases = {
      {"challenge hit",
       "GET /.well-known/acme-challenge/tok123 HTTP/1.1\r\nHost: tunnels.test\r\n\r\n",
       200,
       {},
       "tok123.thumb"},
      {"challenge hit by HEAD",
       "HEAD /.well-known/acme-challenge/tok123 HTTP/1.1\r\nHost: tunnels.test\r\n\r\n",
       200,
       {{"content-length", "12"}},
       ""},
      {"challenge hit, any Host",
       "GET /.well-known/acme-challenge/tok123 HTTP/1.0\r\nHost: 192.0.2.1\r\n\r\n",
       200,
       {},
       "tok123.thumb"},
      {"challenge miss",
       "GET /.well-known/acme-challenge/other HTTP/1.1\r\nHost: tunnels.test\r\n\r\n",
       404,
       {},
       "*"},
      {"redirect a tunnel host",
       "GET /a/b?c=d HTTP/1.1\r\nHost: my-app-01.tunnels.test\r\nAccept: */*\r\n\r\n",
       308,
       {{"location", "https://my-app-01.tunnels.test/a/b?c=d"}},
       "*"},
      {"redirect the domain, port dropped, case folded",
       "GET / HTTP/1.1\r\nHost: TUNNELS.test:80\r\n\r\n",
       308,
       {{"location", "https://tunnels.test/"}},
       "*"},
      {"redirect by HEAD",
       "HEAD /x HTTP/1.1\r\nHost: app-one.tunnels.test\r\n\r\n",
       308,
       {{"location", "https://app-one.tunnels.test/x"}},
       ""},
      {"redirect a POST, body unread",
       "POST /form HTTP/1.1\r\nHost: app-one.tunnels.test\r\nContent-Length: 5\r\n\r\nhello",
       308,
       {{"location", "https://app-one.tunnels.test/form"}},
       "*"},
      {"path that looks like a host",
       "GET //evil.example/ HTTP/1.1\r\nHost: app-one.tunnels.test\r\n\r\n",
       308,
       {{"location", "https://app-one.tunnels.test//evil.example/"}},
       "*"},
      {"other host", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 400, {}, "*"},
      {"two labels below", "GET / HTTP/1.1\r\nHost: a.b.tunnels.test\r\n\r\n", 400, {}, "*"},
      {"suffix without a point", "GET / HTTP/1.1\r\nHost: eviltunnels.test\r\n\r\n", 400, {}, "*"},
      {"domain as a prefix",
       "GET / HTTP/1.1\r\nHost: tunnels.test.evil.example\r\n\r\n",
       400,
       {},
       "*"},
      {"bad port", "GET / HTTP/1.1\r\nHost: tunnels.test:https\r\n\r\n", 400, {}, "*"},
      {"IPv6 literal", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 400, {}, "*"},
      {"underscore label", "GET / HTTP/1.1\r\nHost: my_app.tunnels.test\r\n\r\n", 400, {}, "*"},
      {"missing Host", "GET / HTTP/1.0\r\n\r\n", 400, {}, "*"},
      {"two Hosts",
       "GET / HTTP/1.1\r\nHost: a1.tunnels.test\r\nHost: evil.example\r\n\r\n",
       400,
       {},
       "*"},
      {"absolute target",
       "GET http://evil.example/ HTTP/1.1\r\nHost: tunnels.test\r\n\r\n",
       400,
       {},
       "*"},
      {"oversized head",
       "GET / HTTP/1.1\r\nHost: tunnels.test\r\nX-Big: " + big + "\r\n\r\n",
       431,
       {},
       "*"},
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"s, 400, {}, "*"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, {}, "*"},
  };
  runCases(port, cases);
  // With a null responder, even the token known to the first server answers 404.
  runCases(noResponder,
           {{"no responder",
             "GET /.well-known/acme-challenge/tok123 HTTP/1.1\r\nHost: tunnels.test\r\n\r\n",
             404,
             {},
             "*"}});
}

TEST_F(HttpServerTest, AdminServesMetricsAndHealth) {
  std::atomic<bool> draining{false};
  // Counts calls to the metrics callback; it is atomic because the callback runs on the loop's
  // thread.
  std::atomic<int> scrapes{0};
  uint16_t port = serve(AdminHandler(
      [&] {
        ++scrapes;
        return std::string("# TYPE kelvo_agents gauge\nkelvo_agents 3\n");
      },
      [&] { return draining.load(); }));
  const std::string metrics = "# TYPE kelvo_agents gauge\nkelvo_agents 3\n";
  const std::map<std::string, std::string> prom = {
      {"content-type", "text/plain; version=0.0.4; charset=utf-8"}};
  runCases(port, {
                     {"metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, prom, metrics},
                     {"metrics with a query", "GET /metrics?name[]=x HTTP/1.1\r\n\r\n", 200, prom,
                      metrics},
                     {"metrics by HEAD",
                      "HEAD /metrics HTTP/1.1\r\n\r\n",
                      200,
                      {{"content-length", std::to_string(metrics.size())}},
                      ""},
                     {"healthy", "GET /healthz HTTP/1.1\r\n\r\n", 200, {}, "ok\n"},
                     {"POST",
                      "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                      405,
                      {{"allow", "GET, HEAD"}},
                      "*"},
                     {"other path", "GET /debug HTTP/1.1\r\n\r\n", 404, {}, "*"},
                     {"prefix of a path", "GET /metricsx HTTP/1.1\r\n\r\n", 404, {}, "*"},
                 });
  // Three is the plain GET, the GET with a query string (the query does not affect path matching),
  // and the HEAD.
  EXPECT_EQ(scrapes.load(), 3) << "by GET twice and HEAD once; never for POST or another path";
  // The next /healthz reads the new value on the loop thread; it is atomic for that cross-thread
  // read.
  draining = true;
  runCases(port, {{"draining", "GET /healthz HTTP/1.1\r\n\r\n", 503, {}, "draining\n"}});
}

TEST_F(HttpServerTest, SlowHeadIsAnsweredAtTheTimeLimit) {
  HttpServer::Options opts;
  // A short limit keeps the test quick, while the 5 s receive timeout in connectTo still catches a
  // server that never answers.
  opts.headTimeout = std::chrono::milliseconds(300);
  int calls = 0;
  uint16_t port = serve(
      [&](const HttpRequest&) {
        ++calls;
        return HttpResponse{200, {}, "late\n"};
      },
      opts);
  net::Fd fd = connectTo(port);
  sendAll(fd.get(), "GET / HTTP/1.1\r\nHost: tunnels.test\r\n");  // and never the blank line
  Reply r = readReply(fd.get());
  EXPECT_EQ(r.status, 408);
  // The handler is never reached: the 408 comes from the server itself.
  EXPECT_EQ(calls, 0);
}

TEST_F(HttpServerTest, HeadSplitAcrossWritesIsAssembled) {
  // Echoes the parsed fields, so the body proves the pieces were joined. "X-One:  v1 " comes back
  // as "v1", trimmed of the blanks around it.
  uint16_t port = serve([](const HttpRequest& req) {
    return HttpResponse{200,
                        {},
                        req.method + " " + req.target + " " + req.version + " " +
                            std::string(req.Header("x-one").value_or("?"))};
  });
  net::Fd fd = connectTo(port);
  // The head arrives in four writes that may each be read separately, including a CR and LF split
  // across writes, so the server must buffer until the blank line.
  for (std::string_view part : {"GE", "T /p HTTP/1.1\r", "\nX-One:  v1 \r\n", "\r\n"}) {
    sendAll(fd.get(), part);
  }
  Reply r = readReply(fd.get());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /p HTTP/1.1 v1");
}

TEST_F(HttpServerTest, ConnectionsBeyondTheLimitAreClosed) {
  HttpServer::Options opts;
  opts.maxConnections = 2;
  uint16_t port = serve([](const HttpRequest&) { return HttpResponse{200, {}, "hi"}; }, opts);
  // Both connections stay open and idle, taking the two slots.
  net::Fd a = connectTo(port), b = connectTo(port);
  // Both idle; a third is closed without an answer.
  Reply third = exchange(port, "GET / HTTP/1.1\r\n\r\n");
  // Status 0: the third connection was closed without any answer.
  EXPECT_EQ(third.status, 0);
  // The first two are still served.
  sendAll(a.get(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(readReply(a.get()).status, 200);
  // Once one is gone, new connections are served again (the server may take
  // a round to notice the end of `a`).
  a.close();
  int status = 0;
  // Retries, each on a new connection, because the server may not yet have seen `a` close; a
  // rejected attempt closes at once and returns 0.
  for (int i = 0; i < 100 && status == 0; ++i) {
    status = exchange(port, "GET / HTTP/1.1\r\n\r\n").status;
  }
  EXPECT_EQ(status, 200);
  sendAll(b.get(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(readReply(b.get()).status, 200);
}

TEST_F(HttpServerTest, ListenErrorsNameTheAddress) {
  uint16_t port = serve([](const HttpRequest&) { return HttpResponse{}; });
  struct Bad {
    std::string address;
  };
  // The port taken by the first server, an address with no port, and an octet above 255. Each must
  // fail, and its error text must contain the address.
  const Bad kCases[] = {{"127.0.0.1:" + std::to_string(port)}, {"no-port"}, {"256.0.0.1:80"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    auto s = HttpServer::Listen(*loop_, c.address, {},
                                [](const HttpRequest&) { return HttpResponse{}; });
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().text(), HasSubstr(c.address));
  }
}

TEST_F(HttpServerTest, EmptyHostListensOnEveryAddress) {
  auto s = HttpServer::Listen(*loop_, ":0", {}, [](const HttpRequest&) {
    return HttpResponse{200, {}, "here"};
  });
  ASSERT_THAT(s, IsOk());
  Reply r = exchange((*s)->Port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "here");
  // Handed to the fixture so it is destroyed in TearDown, before the loop.
  servers_.push_back(std::move(*s));
}

// The gateway's wiring for HTTP-01: the manager puts its answers in the
// responder that our port 80 serves, and listens nowhere itself.
TEST(HTTPPortPebble, ManagerObtainsThroughThisServer) {
  std::string why;
  auto pebble = certs::acme::testing::Pebble::Start(&why);
  // Skips when Pebble is not available; any other failure to start fails the test below.
  if (!certs::acme::testing::havePebble()) {
    GTEST_SKIP() << why;
  }
  ASSERT_NE(pebble, nullptr) << why;
  auto loop = h2::Loop::create();
  ASSERT_THAT(loop, IsOk());
  auto responder = std::make_shared<certs::acme::HTTP01Responder>();
  // The port-80 handler listens on the port the fixture reports as HTTPPort, so the challenge
  // requests arrive here.
  auto port80 = HttpServer::Listen(**loop, "127.0.0.1:" + std::to_string(pebble->HTTPPort()), {},
                                   HTTPPortHandler("example.test", responder));
  ASSERT_THAT(port80, IsOk());

  certs::testutil::TempDir dir;
  auto opts = pebble->Options();
  // The manager writes tokens into the same responder the server reads. An empty httpListen keeps
  // it from opening its own listener, and with TLS-ALPN-01 disabled, only HTTP-01 through this
  // server can succeed.
  opts.http01 = responder;
  opts.httpListen = "";
  opts.disableTLSALPN01 = true;
  auto m = certs::acme::Manager::Create(dir.file("certs"), opts);
  ASSERT_THAT(m, IsOk());
  ASSERT_THAT((*m)->ManageSync({"port80.example.test"}), IsOk());
  EXPECT_NE((*m)->Cached("port80.example.test"), nullptr);
}

TEST(ParseRequestHead, Table) {
  struct Row {
    const char* what;
    std::string data;
    size_t maxHead;
    HeadState state;
    int status;       // with kBad
    size_t consumed;  // with kDone
  };
  // 16 bytes of request line, 9 of Host field, 2 of blank line.
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";  // 27 bytes
  // A head of exactly maxHead bytes passes; one byte less gives 431. With no blank line yet, 26
  // bytes against a limit of 20 also gives 431. Bare LFs are accepted: 15+8+1 = 24 consumed. One
  // leading CRLF is skipped and counted (29), but twenty leading LFs give 400. Bytes after the
  // head are never counted in consumed.
  const Row kRows[] = {
      {"whole head", head, 8192, HeadState::kDone, 0, head.size()},
      {"head, then a body", head + "body", 8192, HeadState::kDone, 0, head.size()},
      {"exactly the limit", head, head.size(), HeadState::kDone, 0, head.size()},
      {"one byte over the limit", head, head.size() - 1, HeadState::kBad, 431, 0},
      {"no end yet", "GET / HTTP/1.1\r\nHost: a\r\n", 8192, HeadState::kIncomplete, 0, 0},
      {"no end, at the limit", "GET / HTTP/1.1\r\nHost: aaaa", 20, HeadState::kBad, 431, 0},
      {"bare line feeds", "GET / HTTP/1.0\nHost: a\n\n", 8192, HeadState::kDone, 0, 24},
      {"blank line first", "\r\n" + head, 8192, HeadState::kDone, 0, head.size() + 2},
      {"many blank lines first", std::string(20, '\n') + head, 8192, HeadState::kBad, 400, 0},
      {"folded field", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 8192, HeadState::kBad, 400, 0},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 8192, HeadState::kBad, 400, 0},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 8192, HeadState::kBad, 400, 0},
      {"control in value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), 8192,
       HeadState::kBad, 400, 0},
      {"space in target", "GET /a b HTTP/1.1\r\n\r\n", 8192, HeadState::kBad, 400, 0},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", 8192, HeadState::kBad, 400, 0},
      {"lower-case version", "GET / http/1.1\r\n\r\n", 8192, HeadState::kBad, 400, 0},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 8192, HeadState::kBad, 505, 0},
      {"HTTP/0.9 style", "GET /\r\n\r\n", 8192, HeadState::kBad, 400, 0},
      {"duplicate Host", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 8192, HeadState::kBad, 400,
       0},
  };
  // `problem` must explain every kBad, and `consumed` is checked only when the head is done.
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    HeadResult r = ParseRequestHead(row.data, row.maxHead);
    EXPECT_EQ(r.state, row.state) << r.problem;
    if (row.state == HeadState::kBad) {
      EXPECT_EQ(r.status, row.status);
      EXPECT_FALSE(r.problem.empty());
    }
    if (row.state == HeadState::kDone) {
      EXPECT_EQ(r.consumed, row.consumed);
    }
  }
  // More fields than a client needs.
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) {
    many += "X-" + std::to_string(i) + ": v\r\n";
  }
  // 101 fields fail with 431 although the 1 MiB byte limit is far off, so a field count limit
  // applies apart from size.
  HeadResult r = ParseRequestHead(many + "\r\n", 1 << 20);
  EXPECT_EQ(r.state, HeadState::kBad);
  EXPECT_EQ(r.status, 431);
}

TEST(ParseRequestHead, FieldsAsSent) {
  // Header lookup ignores the name's case ("HOST" is found as "host"). Values lose surrounding
  // spaces and tabs but keep their case. Path() drops the query.
  HeadResult r = ParseRequestHead(
      "HEAD /x/y?q=1 HTTP/1.1\r\nHOST:  Example.Test:8080 \r\nX-Tab:\tv\t\r\n\r\n", 8192);
  ASSERT_EQ(r.state, HeadState::kDone) << r.problem;
  EXPECT_EQ(r.request.method, "HEAD");
  EXPECT_EQ(r.request.target, "/x/y?q=1");
  EXPECT_EQ(r.request.Path(), "/x/y");
  EXPECT_EQ(r.request.version, "HTTP/1.1");
  EXPECT_EQ(r.request.Header("host"), "Example.Test:8080");
  EXPECT_EQ(r.request.Header("x-tab"), "v");
  EXPECT_EQ(r.request.Header("missing"), std::nullopt);
}

}  // namespace
}  // namespace kelvo::gateway
