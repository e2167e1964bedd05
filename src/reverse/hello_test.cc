/*
 * Tests clientHello against a FakeConn that replays scripted reads and records writes, then over
 * real TLS through a TestGateway. The cases pin down the wire behaviour: exactly one write and one
 * read per exchange, and the error text for each shape of answer. They also check that a refusal's
 * payload keeps its code and temporariness, and that bytes beyond the one read stay on the
 * connection. FakeConn fails the test if clientHello closes it.
 */
#include "reverse/hello.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "base/testing/log_capture.h"
#include "base/testing/matchers.h"
#include "net/tls.h"
#include "testing/gateway.h"
#include "testing/test_ca.h"

namespace kelvo::reverse {
namespace {

using ::kelvo::testing::ErrorIs;
using ::kelvo::testing::ErrorText;
using ::kelvo::testing::HelloScript;
using ::kelvo::testing::IsOk;
using ::kelvo::testing::LogCapture;
using ::kelvo::testing::TestCA;
using ::kelvo::testing::TestGateway;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A connection whose reads deliver scripted chunks, one chunk (or its first
// `len` bytes) per read, and whose writes are recorded.
class FakeConn final : public net::Conn {
 public:
  // Each entry is one record. A read takes up to len bytes of it, and the entry's err comes back
  // together with those bytes.
  std::deque<net::IoResult> reads;  // n = how many bytes of `data` to deliver
  std::string data;                 // the bytes the reads deliver, in order
  std::vector<std::string> writes;
  Error writeErr;
  // The count lets tests prove exactly one read, or none after an early failure.
  int readCalls = 0;

  // Queues the bytes as a single record with no error.
  void answer(std::string bytes) {
    reads.push_back({bytes.size(), {}});
    data += bytes;
  }

  net::IoResult read(char* buf, size_t len) override {
    ++readCalls;
    // Once no records are left, a read reports the end of the stream.
    if (reads.empty()) {
      return {0, errEOF()};
    }
    net::IoResult r = reads.front();
    // For the 1500-byte oversize record and a 1024-byte read, n is 1024 and the front entry keeps
    // 476 bytes.
    size_t n = std::min(r.n, len);
    data.copy(buf, n);
    data.erase(0, n);
    if (n < r.n) {
      reads.front().n -= n;  // the rest of the record stays for the next read
    } else {
      reads.pop_front();
    }
    return {n, r.err};
  }
  net::IoResult write(const char* buf, size_t len) override {
    // A set writeErr fails the write, and nothing is recorded.
    if (!writeErr.ok()) {
      return {0, writeErr};
    }
    writes.emplace_back(buf, len);
    return {len, {}};
  }
  Error close() override {
    // Closing the connection stays the caller's job.
    ADD_FAILURE() << "clientHello must not close the connection";
    return {};
  }
  std::string localAddr() const override { return "local"; }
  std::string remoteAddr() const override { return "remote"; }
  Error setDeadline(net::Deadline) override { return {}; }
  Error setReadDeadline(net::Deadline) override { return {}; }
  Error setWriteDeadline(net::Deadline) override { return {}; }
};

::reverse::ClientHello helloOf(const std::string& version) {
  ::reverse::ClientHello h;
  h.set_version(version);
  return h;
}

// 1024 bytes that decode to grpc=true (the rest is an unknown field), then
// bytes that cannot decode at all: decoding more than the first 1024 fails.
std::string oversizeRecord() {
  std::string s("\x08\x01\x7a\xfb\x07", 5);  // field 15, 1019 bytes follow
  s.append(1019, 'a');
  // These are 476 bytes beyond the 1024 one read can take: 5 + 1019 + 476 = 1500 bytes in all.
  s.append(476, '\xff');
  return s;
}

// Every shape of answer goes through one read. Each row gives the bytes the fake delivers, or an
// error delivered with them, plus the expected text and sentinel.
TEST(ClientHello, AnswersOverAFakeConnection) {
  const Error boom = Error::make("boom");
  struct Case {
    const char* name;
    std::string answer;  // one read's bytes; ignored when readErr is set
    Error readErr;
    std::string want;  // error text; empty for success
    const Error* is;   // a sentinel the error must hold, if any
  };
  const Case cases[] = {
      {"accept", std::string("\x08\x01", 2), {}, "", nullptr},
      {"grpc false",
       std::string("\x08\x00", 2),
       {},
       "server_hello = grpc: false: malformed server hello",
       &errMalformedServerHello()},
      {"empty error member",
       std::string("\x12\x00", 2),
       {},
       "server error: ServerHello error code: UNDEFINED, message: ",
       nullptr},
      {"unnamed code",
       std::string("\x12\x02\x08\x07", 4),
       {},
       "server error: ServerHello error code: 7, message: ",
       nullptr},
      {"fatal",
       std::string("\x12\x06\x08\x02\x12\x02no", 8),
       {},
       "server error: ServerHello error code: FATAL, message: no",
       nullptr},
      {"try later",
       std::string("\x12\x06\x08\x01\x12\x02no", 8),
       {},
       "server error: ServerHello error code: TRY_LATER, message: no",
       nullptr},
      {"unknown fields only",
       std::string("\x18\x05", 2),
       {},
       "server_hello = 3: 5: malformed server hello",
       &errMalformedServerHello()},
      {"truncated",
       std::string("\x12\x04\x08", 3),
       {},
       "unmarshal response: proto: cannot parse invalid wire-format data",
       nullptr},
      {"end of stream", "", errEOF(), "read response: EOF", &errEOF()},
      {"error with bytes", std::string("\x08\x01", 2), boom, "read response: boom", &boom},
      {"oversize record", oversizeRecord(), {}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConn conn;
    // For an error case, the bytes and the error arrive together in one entry, so clientHello must
    // act on the error rather than the bytes.
    if (c.readErr.ok()) {
      conn.answer(c.answer);
    } else {
      conn.reads.push_back({c.answer.size(), c.readErr});
      conn.data = c.answer;
    }
    LogCapture logs;
    Error err = clientHello(conn, helloOf("0.1.10"), logs.logger());

    // Whatever the answer, each case writes the same 8 bytes once and reads once.
    ASSERT_EQ(conn.writes.size(), 1u);
    EXPECT_EQ(conn.writes[0], std::string("\x0a\x06"
                                          "0.1.10",
                                          8));
    EXPECT_EQ(conn.readCalls, 1);
    // The hello that was sent is logged exactly once, with its size and data.
    EXPECT_EQ(logs.count("\"bytes\": 8, \"data\": \"CgYwLjEuMTA=\""), 1u) << logs.text();
    if (c.want.empty()) {
      EXPECT_THAT(err, IsOk());
    } else {
      EXPECT_THAT(err, ErrorText(c.want));
    }
    if (c.is != nullptr) {
      EXPECT_THAT(err, ErrorIs(*c.is));
    }
  }
}

// The Debug line shows the parsed answer. With the oversize record, only the 1024 bytes read are
// parsed, and the other 476 remain in big.data for the next reader.
TEST(ClientHello, LogsTheAnswerAndLeavesTheRestOnTheConnection) {
  FakeConn conn;
  conn.answer(std::string("\x08\x01", 2));
  LogCapture logs;
  ASSERT_THAT(clientHello(conn, helloOf("0.1.10"), logs.logger()), IsOk());
  EXPECT_EQ(logs.count("\tgot server hello\t{\"hello\": \"grpc: true\", \"bytes\": 2}"), 1u)
      << logs.text();
  EXPECT_EQ(logs.count("\tsent hello\t{\"version\": \"0.1.10\", \"bytes\": 8"), 1u) << logs.text();

  FakeConn big;
  big.answer(oversizeRecord());
  ASSERT_THAT(clientHello(big, helloOf("0.1.10"), logs.logger()), IsOk());
  EXPECT_EQ(big.data, std::string(476, '\xff'));
  EXPECT_EQ(logs.count("\"bytes\": 1024}"), 1u) << logs.text();
}

// An empty version encodes to nothing, so clientHello fails before writing or reading.
TEST(ClientHello, EmptyVersionWritesNothing) {
  FakeConn conn;
  conn.answer(std::string("\x08\x01", 2));
  EXPECT_THAT(clientHello(conn, helloOf(""), Logger::discard()),
              ErrorText("zero sized client hello cannot be sent"));
  EXPECT_TRUE(conn.writes.empty());
  EXPECT_EQ(conn.readCalls, 0);
}

// A write failure stops the exchange before any read.
TEST(ClientHello, WriteFailureIsWrapped) {
  FakeConn conn;
  conn.writeErr = Error::make("broken pipe");
  EXPECT_THAT(clientHello(conn, helloOf("0.1.10"), Logger::discard()),
              ErrorText("write: broken pipe"));
  EXPECT_EQ(conn.readCalls, 0);
}

// Code 2 is the only one reported as not temporary, as ServerHelloError::temporary gives for
// FATAL. Codes 0 and 1 and the unnamed 7 count as temporary.
TEST(ServerHelloError, PayloadCarriesCodeAndTemporariness) {
  struct Case {
    int code;
    bool temporary;
  };
  const Case cases[] = {{0, true}, {1, true}, {2, false}, {7, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    FakeConn conn;
    ::reverse::ServerHello answer;
    answer.mutable_error()->set_code(static_cast<::reverse::ServerHello::Error::Code>(c.code));
    answer.mutable_error()->set_message("m");
    conn.answer(answer.SerializeAsString());
    Error err = clientHello(conn, helloOf("0.1.10"), Logger::discard());
    const auto* refusal = err.find<ServerHelloError>();
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->code(), c.code);
    EXPECT_EQ(refusal->message(), "m");
    EXPECT_EQ(err.temporary(), c.temporary);
    EXPECT_FALSE(err.timeout());
    // cause() strips the "server error" phrase and leaves the payload's own text.
    EXPECT_EQ(err.cause().text(), refusal->text());
  }
}

// The same exchange over real TLS records, where record boundaries decide
// what one read returns.
TEST(ClientHello, OverTLS) {
  const TestCA& ca = kelvo::testing::ProcessTestCA();
  auto id = ca.issueClient("t1.localhost", std::chrono::system_clock::now() + 24h);
  ASSERT_THAT(id, IsOk());
  net::TLSConfig cfg;
  cfg.serverName = "localhost";
  cfg.certificates.push_back(id->tls());

  struct Case {
    const char* name;
    HelloScript script;
    std::string want;      // error text prefix; empty for success
    std::string leftOver;  // what the next read returns after success
  };
  // The split answer arrives in two records, so the single read gets only its first 3 bytes and
  // parsing fails. The oversize record arrives whole, so the read takes 1024 bytes and the other
  // 476 can still be read afterwards.
  const Case cases[] = {
      {"accept", HelloScript::accept(), "", ""},
      {"split answer", HelloScript::split(std::string("\x12\x04\x08\x02\x12\x00", 6), 3),
       "unmarshal response: ", ""},
      {"closed", HelloScript::close(), "read response: EOF", ""},
      {"oversize record", HelloScript::raw(oversizeRecord()), "", std::string(476, '\xff')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gw = TestGateway::start(ca);
    ASSERT_THAT(gw, IsOk());
    (*gw)->setScript(c.script);
    auto conn =
        net::DialTLS(Context::background(), "localhost:" + std::to_string((*gw)->port()), cfg);
    ASSERT_THAT(conn, IsOk());
    Error err = clientHello(**conn, helloOf("0.1.10"), Logger::discard());
    if (c.want.empty()) {
      EXPECT_THAT(err, IsOk());
    } else {
      EXPECT_THAT(err, ErrorText(StartsWith(c.want)));
    }
    // In every case, failures included, the gateway saw the full 8-byte hello.
    auto server = (*gw)->nextConnection(10s);
    ASSERT_THAT(server, IsOk());
    EXPECT_EQ(server->hello, std::string("\x0a\x06"
                                         "0.1.10",
                                         8));
    if (!c.leftOver.empty()) {
      std::string got;
      char buf[2048];
      // TLS may hand back the leftover over several reads, and ten tries bound the loop.
      for (int i = 0; i < 10 && got.size() < c.leftOver.size(); ++i) {
        net::IoResult r = (*conn)->read(buf, sizeof buf);
        ASSERT_THAT(r.err, IsOk());
        got.append(buf, r.n);
      }
      EXPECT_EQ(got, c.leftOver);
    }
  }
}

}  // namespace
}  // namespace kelvo::reverse
