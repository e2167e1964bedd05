#include "tunnel/data.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tunnel.pb.h"

namespace kelvo::tunnel {
namespace {

struct Handed {
  std::string bytes;
  size_t credit;
  bool inInput;
};

// How the reader hands on one message given in pieces of `cut` bytes.
std::vector<Handed> read(const std::string& message, size_t cut) {
  std::vector<Handed> out;
  auto sink = [&](const char* p, size_t n, size_t credit, bool inInput) {
    out.push_back({std::string(p, n), credit, inInput});
  };
  DataReader reader;
  reader.begin(message.size());
  for (size_t off = 0; off < message.size(); off += cut) {
    reader.data(message.data() + off, std::min(cut, message.size() - off), sink);
  }
  EXPECT_TRUE(reader.end(sink));
  return out;
}

std::string plain(const std::string& payload) {
  ::tunnel::Data d;
  d.set_data(payload);
  return d.SerializeAsString();
}

// A request of a few dozen bytes that comes whole is written to the local
// service in one piece, straight from the engine's buffer: none of it is
// copied out ahead of the rest (which cost a second write per message).
TEST(DataReaderTest, APlainMessageInOnePieceIsHandedOnInOnePiece) {
  const std::string payload = "GET /1k.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  auto handed = read(plain(payload), 1 << 20);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].bytes, "");  // the header: credit only
  EXPECT_EQ(handed[0].credit, 2u);
  EXPECT_EQ(handed[1].bytes, payload);
  EXPECT_EQ(handed[1].credit, payload.size());
  EXPECT_TRUE(handed[1].inInput);
}

// Whatever the cut, the payload comes out whole and every byte is paid for.
TEST(DataReaderTest, PiecesOfAnySizeGiveThePayloadAndItsCredit) {
  const std::string payload(300, 'p');
  const std::string message = plain(payload);
  for (size_t cut : {1, 2, 3, 5, 6, 7, 64, 1000}) {
    SCOPED_TRACE(cut);
    std::string got;
    size_t credit = 0;
    for (const Handed& h : read(message, cut)) {
      got += h.bytes;
      credit += h.credit;
    }
    EXPECT_EQ(got, payload);
    EXPECT_EQ(credit, message.size());
  }
}

// A read sized by what the socket holds takes all of it; the next asks for
// the buffer held, not again for exactly what the socket holds (which would
// look filled every time, and probe every time); a big buffer is kept for
// the next message and given back on request.
TEST(ReadBufferTest, SizesReadsByTheSocketThenByTheBufferHeld) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  ReadBuffer buf;
  auto readAll = [&](size_t want) {
    char* p = buf.reserve(want, 4096);
    ssize_t got = ::recv(fds[0], p, want, 0);
    buf.readDone(want, got > 0 ? static_cast<size_t>(got) : 0);
    return got;
  };
  ASSERT_EQ(::send(fds[1], std::string(100, 'a').data(), 100, 0), 100);
  size_t want = buf.plainWant(fds[0], kMaxMessageRead, 4096);
  EXPECT_EQ(want, 100u);
  EXPECT_EQ(readAll(want), 100);
  EXPECT_TRUE(buf.filled());
  ASSERT_EQ(::send(fds[1], std::string(50, 'b').data(), 50, 0), 50);
  want = buf.plainWant(fds[0], kMaxMessageRead, 4096);
  EXPECT_EQ(want, 4096u);
  EXPECT_EQ(readAll(want), 50);
  EXPECT_FALSE(buf.filled());

  const std::string big(200000, 'c');
  ASSERT_EQ(::send(fds[1], big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
  EXPECT_FALSE(buf.big());
  want = buf.plainWant(fds[0], kMaxMessageRead, 4096);
  EXPECT_EQ(readAll(want), 4096);  // the buffer held, which came back full
  want = buf.plainWant(fds[0], kMaxMessageRead, 4096);
  EXPECT_EQ(want, big.size() - 4096);
  EXPECT_EQ(readAll(want), static_cast<ssize_t>(want));
  EXPECT_TRUE(buf.big());
  EXPECT_EQ(buf.capacity(), kMaxMessageRead);
  buf.dropBig();
  EXPECT_EQ(buf.capacity(), 0u);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kelvo::tunnel
