// Which of a tunnel's agents takes a new visitor stream.
//
//   size_t i = PickAgent(loads);   // loads[i] gets the stream
//
// Fewest open streams first, so that a busy or slow agent gets less; among
// equals the one picked longest ago, so that sequential short connections
// are spread too instead of all landing on the first agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvo::gateway {

struct AgentLoad {
  size_t streams = 0;     // open now
  uint64_t lastPick = 0;  // a sequence number; 0 for never
};

// The index of the agent to take; `loads` must not be empty.
size_t PickAgent(const std::vector<AgentLoad>& loads);

}  // namespace kelvo::gateway
