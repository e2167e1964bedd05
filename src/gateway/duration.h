// Durations on the command line: "30s", "500ms", "10m", "1h", "1m30s".
//
//   auto d = ParseDuration("1m30s");   // 90 s
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::gateway {

// Whole numbers each followed by a unit (ms, s, m or h), summed; "0" alone
// is zero. Errors name the text: `invalid duration "10"`.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// The shortest of those forms for `d` ("1h", "1m30s", "500ms").
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace kelvo::gateway
