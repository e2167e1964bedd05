/*
 * Tests ReadWholeFile against real files, in three ways: content within the size limit comes back
 * byte for byte, content over the limit is refused with a message naming the limit, and system
 * failures report the failing step, the path and the errno. The fixture makes a fresh temporary
 * directory before each test and deletes it afterwards, so the files one test writes never meet
 * another's.
 */
#include "base/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "base/sys_error.h"
#include "base/testing/matchers.h"

namespace kelvo {
namespace {

using testing::ErrorText;
using testing::HasValue;

class ReadWholeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "file-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the string's own writable buffer ends up holding
    // the created directory's name; the ASSERT ends the test early if creation fails.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is returned; binary mode keeps NUL bytes unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path dir_;
};

// Bytes of every value, longer than one read, so that chunks join correctly.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // The i / 251 term shifts the sequence so it does not repeat every 256 bytes as i * 7 alone
    // would; e.g. i = 251 gives (1757 + 1) & 0xff = 222.
    s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  }
  return s;
}

TEST_F(ReadWholeFileTest, ReadsEveryByteUpToTheLimit) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t limit;
  } cases[] = {
      {"empty", "", 1 << 20},
      {"text", "hello\n", 1 << 20},
      {"nul bytes", std::string("a\0b\0", 4), 1 << 20},
      {"several reads", pattern(100'000), 1 << 20},
      {"exactly the limit", pattern(4096), 4096},
      {"no limit", pattern(50'000), std::numeric_limits<size_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes a file under its own name; "exactly the limit" shows that a file whose size
    // equals the limit is still accepted.
    EXPECT_THAT(ReadWholeFile(write(c.name, c.bytes), c.limit), HasValue(c.bytes));
  }
}

TEST_F(ReadWholeFileTest, LargerThanTheLimit) {
  struct Case {
    size_t size;
    size_t limit;
    const char* wantLimit;
  } cases[] = {
      {4097, 4096, "4 KiB"},
      {3 << 20, 1 << 20, "1 MiB"},
      {1001, 1000, "1000 bytes"},
      {1, 0, "0 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantLimit);
    // Every case reuses the name "big"; the ofstream truncates, so the file has exactly c.size
    // bytes.
    std::string path = write("big", pattern(c.size));
    // The expected texts show how a limit is printed: 4096 as "4 KiB", 1 << 20 as "1 MiB", 1000 as
    // "1000 bytes".
    EXPECT_THAT(ReadWholeFile(path, c.limit),
                ErrorText("read " + path + ": file larger than " + c.wantLimit));
  }
  // A file that never ends is refused too, not read until memory runs out.
  EXPECT_THAT(ReadWholeFile("/dev/zero", 1 << 20),
              ErrorText("read /dev/zero: file larger than 1 MiB"));
}

TEST_F(ReadWholeFileTest, SystemErrorsNameTheStepAndThePath) {
  std::string missing = (dir_ / "missing").string();
  auto got = ReadWholeFile(missing);
  EXPECT_THAT(got, ErrorText("open " + missing + ": no such file or directory"));
  EXPECT_EQ(ErrnoOf(got.error()), ENOENT);

  // Opening a directory succeeds here, so the failure is reported at the read step.
  got = ReadWholeFile(dir_.string());
  EXPECT_THAT(got, ErrorText("read " + dir_.string() + ": is a directory"));
  EXPECT_EQ(ErrnoOf(got.error()), EISDIR);
}

}  // namespace
}  // namespace kelvo
