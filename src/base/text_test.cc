/*
 * Table tests for which bytes quote escapes and which it keeps, including valid and invalid UTF-8,
 * and for base64 padding on inputs of zero to three bytes.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(TextTest, Quote) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"localhost", R"("localhost")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r", R"("\n\t\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},  // valid UTF-8 kept
      {"\xff", R"("\xff")"},           // invalid byte escaped
  };
  for (const auto& c : cases) {
    // The expected text labels any failure, so a mismatch names its case.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(TextTest, Base64) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  // The byte above 0x7f checks that input bytes are read as unsigned before shifting.
  EXPECT_EQ(base64Encode(std::string("\x0a\x06\xff", 3)), "Cgb/");
}

}  // namespace
}  // namespace kelvo
