/*
 * Checks PickAgent's order, streams before recency, and that it rotates over idle agents.
 */
#include "gateway/pick.h"

#include <gtest/gtest.h>

namespace kelvo::gateway {
namespace {

TEST(PickAgent, FewestStreamsThenLongestAgo) {
  const struct {
    const char* name;
    std::vector<AgentLoad> loads;
    size_t want;
  } cases[] = {
      {"one", {{5, 9}}, 0},
      {"fewest streams", {{3, 1}, {1, 7}, {2, 0}}, 1},
      {"a tie goes to the one picked longest ago", {{1, 8}, {1, 3}, {1, 5}}, 1},
      {"never picked comes first among equals", {{0, 2}, {0, 0}}, 1},
      {"streams before recency", {{0, 100}, {1, 0}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PickAgent(c.loads), c.want);
  }
}

// Nine streams that each end before the next starts leave streams at zero, so only lastPick
// decides: the agents take turns 0, 1, 2, and each is picked three times.
TEST(PickAgent, SpreadsSequentialShortStreamsInTurn) {
  std::vector<AgentLoad> loads(3);
  std::vector<int> picked(3);
  for (uint64_t seq = 1; seq <= 9; ++seq) {
    size_t i = PickAgent(loads);
    loads[i].lastPick = seq;  // each stream ends before the next starts
    picked[i]++;
  }
  EXPECT_EQ(picked, (std::vector<int>{3, 3, 3}));
}

}  // namespace
}  // namespace kelvo::gateway
