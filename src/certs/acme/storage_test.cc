#include "certs/acme/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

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

// Only a missing file means "not stored"; any other failure says what failed
// and where, so that the operator can fix it.
TEST(FileStorage, UnreadableKeyIsNotMistakenForMissing) {
  testutil::TempDir dir;
  FileStorage s(dir.file("root"));
  ASSERT_THAT(s.Store("a/b.key", "x", 0600), IsOk());
  auto got = s.Load("a");  // a folder, not a file
  EXPECT_THAT(got, ErrorText("loading a: read " + s.Path("a") + ": is a directory"));
  EXPECT_FALSE(got.error().is(errNotStored()));
}

TEST(FileStorage, ReportsAnUnwritableRoot) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("file"), "not a directory");
  FileStorage s(dir.file("file"));
  EXPECT_THAT(s.Store("a.key", "x", 0600), ErrorText(HasSubstr("storing a.key: ")));
}

// Sets the process umask for one test, as a service manager might have it.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(FileStorage, CreatesEveryFolderPrivate) {
  Umask umask(022);
  testutil::TempDir dir;
  FileStorage s(dir.file("root/nested"));
  ASSERT_THAT(s.Store("a/b/c.key", "k", 0600), IsOk());
  ASSERT_THAT(s.StoreVersion("certificates/x", {{"x.crt", "c", 0644}}), IsOk());
  std::vector<std::string> folders = {dir.file("root")};
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.file("root"))) {
    if (e.is_directory()) {
      folders.push_back(e.path().string());
    }
  }
  EXPECT_EQ(folders.size(), 7u);  // root, nested, a, b, certificates, x, v1
  for (const auto& f : folders) {
    SCOPED_TRACE(f);
    EXPECT_EQ(modeOf(f), 0700u);
  }
  // Files keep the mode asked for, whatever the umask.
  EXPECT_EQ(modeOf(s.Path("certificates/x/v1/x.crt")), 0644u);
}

TEST(FileStorage, VersionsAreWholeNewestFirstAndTheOneBeforeIsKept) {
  testutil::TempDir dir;
  FileStorage s(dir.file("root"));
  EXPECT_TRUE(s.Versions("c/n").empty());
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i);
    ASSERT_THAT(s.StoreVersion("c/n", {{"n.key", "key " + n, 0600}, {"n.crt", "crt " + n, 0644}}),
                IsOk());
    auto versions = s.Versions("c/n");
    ASSERT_FALSE(versions.empty());
    EXPECT_EQ(versions.front(), "c/n/v" + n);
    EXPECT_THAT(s.Load(versions.front() + "/n.key"), HasValue("key " + n));
    EXPECT_THAT(s.Load(versions.front() + "/n.crt"), HasValue("crt " + n));
    EXPECT_EQ(modeOf(s.Path(versions.front() + "/n.key")), 0600u);
    if (i > 1) {
      ASSERT_EQ(versions.size(), 2u);
      EXPECT_EQ(versions[1], "c/n/v" + std::to_string(i - 1));
    }
  }
  // Nothing but the two versions is left: no temporary folder, no older one.
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(s.Path("c/n"))) {
    entries.push_back(e.path().filename().string());
  }
  EXPECT_THAT(entries, ::testing::UnorderedElementsAre("v3", "v4"));
}

TEST(FileStorage, AVersionCutShortIsNeverSeen) {
  testutil::TempDir dir;
  FileStorage s(dir.file("root"));
  ASSERT_THAT(s.StoreVersion("c/n", {{"n.key", "old key", 0600}, {"n.crt", "old crt", 0644}}),
              IsOk());
  // What a crash while writing the next version leaves: a folder half filled
  // under its temporary name. Other names that are not versions are ignored too.
  std::filesystem::create_directories(s.Path("c/n/.tmp-1-1"));
  testutil::writeFile(s.Path("c/n/.tmp-1-1/n.key"), "new key");
  std::filesystem::create_directories(s.Path("c/n/vx"));
  testutil::writeFile(s.Path("c/n/v9"), "a file, not a version");
  EXPECT_THAT(s.Versions("c/n"), ::testing::ElementsAre("c/n/v1"));

  // A failed store leaves nothing behind either.
  EXPECT_THAT(s.StoreVersion("c/n", {{"n.key", "k", 0600}, {"n.key", "twice", 0600}}),
              ErrorText(HasSubstr("storing c/n: ")));
  EXPECT_THAT(s.Versions("c/n"), ::testing::ElementsAre("c/n/v1"));
  for (const char* bad : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(s.StoreVersion("c/n", {{bad, "x", 0600}}),
                ErrorText(std::string("storing c/n: invalid file name ") + bad));
  }
  EXPECT_THAT(s.StoreVersion("../c", {{"x", "x", 0600}}), ErrorText("storing ../c: invalid key"));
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
