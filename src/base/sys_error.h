// Errors made from a system call's errno.
//
//   if (::fsync(fd) != 0) return ErrnoError("fsync " + path, errno);
//   // "fsync /x: input/output error"; ErrnoOf(err) == EIO
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo {

// The system's reason for `err` (strerror), starting in lower case as it
// reads inside a longer message: "no such file or directory". A reason that
// opens with an abbreviation ("RFS specific error") keeps its capitals.
std::string ErrnoText(int err);

// "what: <ErrnoText(err)>", made at the caller's location, carrying `err` for
// callers that must act on the cause (ErrnoOf).
Error ErrnoError(std::string_view what, int err,
                 std::source_location loc = std::source_location::current());

// The errno of the first error along the chain made by ErrnoError, or 0.
int ErrnoOf(const Error& err);

}  // namespace kelvo
