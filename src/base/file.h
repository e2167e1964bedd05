// Reading a whole file.
//
//   auto bytes = ReadWholeFile(path, 1 << 20);
//   if (!bytes.ok()) return bytes.error().wrap("readfile");
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "base/error.h"

namespace kelvo {

// The bytes of the file at `path`. Fails with "open <path>: <reason>" or
// "read <path>: <reason>" (ErrnoOf gives the errno), or, once more than
// `limit` bytes have been read, with "read <path>: file larger than <limit>"
// (the limit in MiB, KiB or bytes, whichever divides it).
//
// The file may hold a secret: no copy of its bytes is left behind in freed
// memory, neither on success nor on failure. Wiping the result is the
// caller's part.
Result<std::string> ReadWholeFile(const std::string& path,
                                  size_t limit = std::numeric_limits<size_t>::max());

}  // namespace kelvo
