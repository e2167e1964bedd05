#include "tunnel/data.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelvo::tunnel
