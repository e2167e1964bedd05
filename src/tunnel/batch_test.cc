#include "tunnel/batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::tunnel {
namespace {

// A socket that takes `take` bytes per write, the way a slow reader does.
std::string WriteSome(PendingBytes& pending, size_t take, std::vector<size_t>& paid) {
  size_t n = std::min(take, pending.size());
  std::string out(pending.data(), n);
  pending.written(n, [&](size_t credit) { paid.push_back(credit); });
  return out;
}

TEST(PendingBytesTest, CreditIsPaidOncePieceIsWrittenWhole) {
  PendingBytes pending;
  pending.append("abc", 3, 8);  // credit beyond the bytes: a message header
  pending.append("defg", 4, 4);
  pending.append("h", 1, 1);
  std::vector<size_t> paid;
  EXPECT_EQ(WriteSome(pending, 2, paid), "ab");
  EXPECT_TRUE(paid.empty());
  EXPECT_EQ(WriteSome(pending, 3, paid), "cde");
  EXPECT_EQ(paid, (std::vector<size_t>{8}));
  EXPECT_EQ(WriteSome(pending, 10, paid), "fgh");
  EXPECT_EQ(paid, (std::vector<size_t>{8, 4, 1}));
  EXPECT_TRUE(pending.empty());
}

// A reader that never quite catches up keeps the buffer from emptying: it
// must still not grow with every byte that passed through it, nor lose or
// reorder one.
TEST(PendingBytesTest, NeverEmptiedItStaysWithinWhatWaits) {
  PendingBytes pending;
  std::vector<size_t> paid;
  std::string sent, got;
  const size_t piece = 64 * 1024;
  for (int i = 0; i < 500; ++i) {
    std::string bytes(piece, static_cast<char>('a' + i % 26));
    bytes[0] = static_cast<char>(i);
    pending.append(bytes.data(), bytes.size(), bytes.size());
    sent += bytes;
    // Leaves a little more each time than the round before took, up to a
    // few pieces.
    got += WriteSome(pending, pending.size() > 3 * piece ? piece + 100 : piece - 100, paid);
    ASSERT_FALSE(pending.empty());
    ASSERT_LE(pending.capacity(), 4 * (pending.size() + piece)) << "round " << i;
  }
  got += WriteSome(pending, pending.size(), paid);
  EXPECT_TRUE(got == sent) << "bytes lost or reordered";
  EXPECT_EQ(paid.size(), 500u);
}

TEST(PendingBytesTest, ReleaseGivesTheMemoryBack) {
  PendingBytes pending;
  std::string big(1 << 20, 'x');
  pending.append(big.data(), big.size(), big.size());
  pending.release();
  EXPECT_TRUE(pending.empty());
  EXPECT_LT(pending.capacity(), 64u);
}

}  // namespace
}  // namespace kelvo::tunnel
