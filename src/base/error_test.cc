/*
 * Checks that errors record source places relative to the project root. Also checks that wrapping
 * stacks phrases and keeps each cause's identity, that payloads are found through wrapping, and
 * that Result holds a value or an error. One shared sentinel node is what lets identity tests tell
 * it apart from an error with the same text.
 */
#include "base/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/instant.h"
#include "base/testing/matchers.h"

namespace kelvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The places name files relative to the project root, the same on every
// machine: the build machine's folders are nobody's business, and they would
// make error reports differ between builds of the same source.
TEST(ErrorTest, VerboseNamesSourcesRelativeToTheProject) {
  // Each case pairs an error with the file prefix its verbose text must contain after the newline
  // and tab.
  struct Case {
    const char* name;
    Error err;
    const char* place;
  } cases[] = {
      {"made here", Error::make("here"), "\n\tsrc/base/error_test.cc:"},
      {"made in a library", parseRFC3339("not a time").error(), "\n\tsrc/base/instant.cc:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.err.verbose(), HasSubstr(c.place));
    // A fragment with a slash before "src" would only appear if an absolute or build-folder path
    // had leaked in.
    EXPECT_THAT(c.err.verbose(), Not(HasSubstr("/src/base/")));
  }
}

// The static makes every call return the same node, which is what is() and operator== match on.
const Error& errSentinel() {
  static const Error kErr = Error::make("sentinel");
  return kErr;
}

struct Refusal : ErrorPayload {
  explicit Refusal(int c) : code(c) {}
  // Code 2 is the one refusal that is not temporary, so code 1 below reports temporary and code 2
  // does not.
  bool temporary() const override { return code != 2; }
  int code;
};

TEST(ErrorTest, DefaultIsSuccessAndWrapsToSuccess) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(ok.wrap("phrase").ok());
  EXPECT_EQ(ok.text(), "");
  EXPECT_FALSE(ok.is(errSentinel()));
}

TEST(ErrorTest, WrapStacksPhrasesAndKeepsIdentity) {
  Error e = errSentinel().wrap("read response").wrap("clientHello");
  EXPECT_EQ(e.text(), "clientHello: read response: sentinel");
  EXPECT_TRUE(e.is(errSentinel()));
  // A fresh error with equal text is a different node, so identity matching rejects it.
  EXPECT_FALSE(e.is(Error::make("sentinel")));  // same text, other identity
  EXPECT_EQ(e.cause().text(), "read response: sentinel");
  // Two wraps down lies the sentinel's own node; operator== compares node pointers.
  EXPECT_EQ(e.cause().cause(), errSentinel());
}

TEST(ErrorTest, VerboseNamesEveryLayerAndPlace) {
  Error e = Error::make("inner").wrap("outer");
  std::string v = e.verbose();
  EXPECT_THAT(v, StartsWith("outer: inner\n\t"));
  EXPECT_THAT(v, HasSubstr("error_test.cc:"));
  EXPECT_THAT(v, HasSubstr("\ninner\n\t"));
  // Verbose adds the place lines, so it must differ from the plain text.
  EXPECT_NE(v, e.text());
}

TEST(ErrorTest, PayloadIsFoundThroughWrapping) {
  Error e = Error::withPayload("refused", std::make_shared<Refusal>(1)).wrap("server error");
  ASSERT_NE(e.find<Refusal>(), nullptr);
  EXPECT_EQ(e.find<Refusal>()->code, 1);
  EXPECT_TRUE(e.temporary());
  EXPECT_FALSE(e.timeout());
  Error fatal = Error::withPayload("refused", std::make_shared<Refusal>(2));
  EXPECT_FALSE(fatal.temporary());
  EXPECT_EQ(errSentinel().find<Refusal>(), nullptr);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> v = 42;
  EXPECT_THAT(v, testing::HasValue(42));
  EXPECT_THAT(v, testing::IsOk());
  // The Error converts implicitly to a failing Result; wrapping the sentinel with "x" gives the
  // text "x: sentinel".
  Result<int> e = errSentinel().wrap("x");
  EXPECT_FALSE(e.ok());
  EXPECT_THAT(e, testing::ErrorIs(errSentinel()));
  EXPECT_THAT(e, testing::ErrorText("x: sentinel"));
}

}  // namespace
}  // namespace kelvo
