/*
 * Checks that ErrnoText reads in lower case except for a leading abbreviation, that ErrnoError
 * carries its text, its code and the caller's location, and that ErrnoOf finds the code through
 * wrapping.
 */
#include "base/sys_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "base/testing/matchers.h"

namespace kelvo {
namespace {

using testing::ErrorText;
using ::testing::HasSubstr;

TEST(ErrnoTextTest, ReadsInsideALongerMessage) {
  struct Case {
    int err;
    const char* want;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EIO, "input/output error"},  // "I/O": one capital, then punctuation
      {ECONNREFUSED, "connection refused"},
      // An abbreviation keeps its capitals.
      {EDOTDOT, "RFS specific error"},
  };
  for (const Case& c : cases) {
    // The errno value labels any failure, so a mismatch names its case.
    SCOPED_TRACE(c.err);
    EXPECT_EQ(ErrnoText(c.err), c.want);
  }
}

TEST(ErrnoErrorTest, TextCodeAndPlace) {
  Error err = ErrnoError("open /x", ENOENT);
  EXPECT_THAT(err, ErrorText("open /x: no such file or directory"));
  EXPECT_EQ(ErrnoOf(err), ENOENT);
  // Made where it was called, not inside the helper.
  EXPECT_THAT(err.verbose(), HasSubstr("src/base/sys_error_test.cc:"));
}

TEST(ErrnoErrorTest, CodeFoundThroughLayers) {
  struct Case {
    const char* name;
    Error err;
    int want;
  } cases[] = {
      {"wrapped", ErrnoError("read /x", EISDIR).wrap("readfile").wrap("load"), EISDIR},
      {"not from errno", Error::make("no such file or directory"), 0},
      {"success", Error(), 0},
  };
  // The plain-text case uses the same wording as ErrnoText yet expects 0, because ErrnoOf looks
  // for the payload and never parses text; a default Error also yields 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrnoOf(c.err), c.want);
  }
}

}  // namespace
}  // namespace kelvo
