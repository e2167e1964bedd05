#include "certs/acme/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing/matchers.h"
#include "certs/test_util.h"

namespace kelvo::certs::acme {
namespace {

using ::kelvo::testing::ErrorIs;
using ::kelvo::testing::ErrorText;
using ::kelvo::testing::HasValue;
using ::kelvo::testing::IsOk;
using ::testing::HasSubstr;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(FileStorage, StoresWithTheModeAsked) {
  testutil::TempDir dir;
  FileStorage s(dir.file("root"));
  struct Case {
    const char* key;
    mode_t mode;
  };
  constexpr Case kCases[] = {{"a/b/c.key", 0600}, {"a/b/c.crt", 0644}, {"top.json", 0600}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    ASSERT_THAT(s.Store(c.key, "bytes", c.mode), IsOk());
    EXPECT_EQ(modeOf(s.Path(c.key)), c.mode);
    EXPECT_THAT(s.Load(c.key), HasValue(std::string("bytes")));
  }
}

TEST(FileStorage, ReplacesWholeAndLeavesNoTemporaryFiles) {
  testutil::TempDir dir;
  FileStorage s(dir.file("root"));
  ASSERT_THAT(s.Store("x/cert.crt", std::string(100000, 'a'), 0644), IsOk());
  ASSERT_THAT(s.Store("x/cert.crt", "short", 0644), IsOk());
  EXPECT_THAT(s.Load("x/cert.crt"), HasValue(std::string("short")));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("root/x"))) {
    ++files;
    EXPECT_EQ(e.path().filename(), "cert.crt");
  }
  EXPECT_EQ(files, 1u);
}

TEST(FileStorage, MissingAndInvalidKeys) {
  testutil::TempDir dir;
  FileStorage s(dir.file("root"));
  EXPECT_THAT(s.Load("nothing/here"), ErrorIs(errNotStored()));
  EXPECT_THAT(s.Load("nothing/here"), ErrorText("loading nothing/here: not stored"));
  EXPECT_FALSE(s.Exists("nothing/here"));
  for (const char* bad : {"", "/etc/passwd", "../up", "a/../../b", "a//b", "a/./b"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(s.Store(bad, "x", 0600), ErrorText(HasSubstr("invalid key")));
    EXPECT_THAT(s.Load(bad), ErrorText(HasSubstr("invalid key")));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("up")));
}

TEST(FileStorage, ReportsAnUnwritableRoot) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("file"), "not a directory");
  FileStorage s(dir.file("file"));
  EXPECT_THAT(s.Store("a.key", "x", 0600), ErrorText(HasSubstr("storing a.key: ")));
}

TEST(SafeKey, MakesOneSafePathPart) {
  struct Case {
    const char* in;
    const char* out;
  };
  constexpr Case kCases[] = {
      {"Example.COM", "example.com"},
      {"*.example.com", "wildcard_.example.com"},
      {"127.0.0.1:14000/dir", "127.0.0.1_14000_dir"},
      {"..", "_.."},
      {"a/../b", "a_.._b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SafeKey(c.in), c.out);
  }
}

}  // namespace
}  // namespace kelvo::certs::acme
