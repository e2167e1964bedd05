// The version of this build, for `--version`: the project version, followed by
// `git describe` of the source tree in parentheses when it was built from a
// git checkout ("0.1.0 (db08a9e-dirty)").
//
//   std::cout << "kelvo version " << kelvo::Version() << "\n";
#pragma once

#include <string_view>

namespace kelvo {

// Fixed at build time; thread-safe.
std::string_view Version();

}  // namespace kelvo
