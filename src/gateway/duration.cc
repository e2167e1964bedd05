/*
 * Reads and writes the duration syntax of the command line. ParseDuration reads number-and-unit
 * pairs, sums them in milliseconds and rejects anything above ten years. FormatDuration writes
 * milliseconds back as the largest units first.
 */
#include "gateway/duration.h"

#include "base/text.h"

namespace kelvo::gateway {

using std::chrono::milliseconds;

Result<milliseconds> ParseDuration(std::string_view text) {
  auto bad = [&] {
    return Error::make("invalid duration " + quote(text) + " (write it like 30s, 500ms, 10m, 1h)");
  };
  // A bare "0" needs no unit; "0s" also reaches zero through the loop.
  if (text == "0") {
    return milliseconds(0);
  }
  if (text.empty()) {
    return bad();
  }
  // Ten years in milliseconds: far beyond any limit, far below overflow.
  constexpr int64_t kMax = int64_t{10} * 365 * 24 * 3600 * 1000;
  int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    int64_t n = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Checked before each digit is appended, so n·10+9 can never come near overflow.
      if (n > kMax) {
        return bad();
      }
      n = n * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0) {
      return bad();
    }
    int64_t unit;
    // "ms" must be tried before "m"; otherwise "500ms" would read as 500 minutes followed by a
    // stray 's', which starts no number and is rejected.
    if (text.substr(i, 2) == "ms") {
      unit = 1;
      i += 2;
    } else if (i < text.size() && text[i] == 's') {
      unit = 1000;
      ++i;
    } else if (i < text.size() && text[i] == 'm') {
      unit = 60 * 1000;
      ++i;
    } else if (i < text.size() && text[i] == 'h') {
      unit = 3600 * 1000;
      ++i;
    } else {
      return bad();
    }
    // Dividing instead of multiplying keeps the check itself from overflowing. For example,
    // "1m30s" gives 60000 + 30000 = 90000.
    if (n > kMax / unit) {
      return bad();
    }
    total += n * unit;
    if (total > kMax) {
      return bad();
    }
  }
  return milliseconds(total);
}

std::string FormatDuration(milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) {
    return "0s";
  }
  std::string out;
  const std::pair<int64_t, const char*> units[] = {
      {3600 * 1000, "h"}, {60 * 1000, "m"}, {1000, "s"}, {1, "ms"}};
  // Units are taken greedily: 90000 gives "1m30s", and 3600500 gives "1h500ms".
  for (auto [size, name] : units) {
    if (ms >= size) {
      out += std::to_string(ms / size) + name;
      ms %= size;
    }
  }
  return out;
}

}  // namespace kelvo::gateway
