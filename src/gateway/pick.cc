/*
 * Scans once for the agent with the fewest open streams, breaking ties by the smallest lastPick;
 * among exact equals the earliest index wins.
 */
#include "gateway/pick.h"

#include <cassert>

namespace kelvo::gateway {

size_t PickAgent(const std::vector<AgentLoad>& loads) {
  assert(!loads.empty() && "a tunnel without agents has nobody to pick");
  size_t best = 0;
  for (size_t i = 1; i < loads.size(); ++i) {
    const AgentLoad& a = loads[i];
    const AgentLoad& b = loads[best];
    if (a.streams < b.streams || (a.streams == b.streams && a.lastPick < b.lastPick)) {
      best = i;
    }
  }
  return best;
}

}  // namespace kelvo::gateway
