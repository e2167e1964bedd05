// Small helpers shared by tests.
//
//   std::string payload = RandomBytes(5 << 20, /*seed=*/2);
//   ASSERT_TRUE(WaitUntil([&] { return bridge.done(); }));
#pragma once

#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace kelvo::testing {

// `n` bytes from a seeded generator: the same every run, unlike any text.
inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) {
    c = static_cast<char>(rng());
  }
  return s;
}

// Polls `pred` until it holds or `limit` has passed; whether it held. The
// limit only keeps a broken test from hanging, it is not a measurement.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kelvo::testing
