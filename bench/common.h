// What the load tools kbench and tlsbench share: the clock of their time
// limits, the open-file limit, and the holders' report and idle wait.
#pragma once

#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Many thousands of sockets are held at once; the soft limit is usually 1024.
inline void raiseFdLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// A holder's first report, once every connection is held or given up (the
// benchmark samples the far side when it sees it), then `seconds` of idling:
// nothing is read or written, so a peer that drops a connection is noticed
// only by the check that follows.
inline void reportHeldThenIdle(int asked, long held, long refused, long failed, long unanswered,
                               Clock::time_point start, int seconds) {
  std::printf(
      "{\"asked\": %d, \"held\": %ld, \"refused\": %ld, \"failed\": %ld, \"unanswered\": %ld, "
      "\"setup_s\": %.3f}\n",
      asked, held, refused, failed, unanswered, secondsSince(start));
  std::fflush(stdout);
  auto holdStart = Clock::now();
  while (secondsSince(holdStart) < seconds) {
    pollfd none{};
    poll(&none, 0, 200);
  }
}

}  // namespace bench
