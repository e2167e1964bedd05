/*
 * Table-driven checks of CheckClientHello and the two encoders. Each case gives the hello bytes,
 * the expected refusal reason (null when admitted) and a substring of the message. Every refusal
 * must be FATAL and at most 200 characters long, a bound that the 64-character cut of long
 * versions keeps.
 */
#include "gateway/agent_hello.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reverse.pb.h"

namespace kelvo::gateway {
namespace {

using ::testing::HasSubstr;

std::string helloBytes(const std::string& version) {
  ::reverse::ClientHello h;
  h.set_version(version);
  return h.SerializeAsString();
}

TEST(CheckClientHello, SpeaksTheZeroOneSeriesAndRefusesTheRestAsFatal) {
  const struct {
    std::string bytes;
    const char* reason;  // null: admitted
    const char* says;
  } cases[] = {
      {helloBytes("0.1.10"), nullptr, ""},
      {helloBytes("0.1.0"), nullptr, ""},
      {helloBytes("0.1.123"), nullptr, ""},
      // Fields this gateway does not know are no reason to refuse.
      {helloBytes("0.1.10") + std::string("\x10\x01", 2), nullptr, ""},
      {helloBytes("0.2.0"), "version",
       "agent version \"0.2.0\" is not supported: this gateway speaks the 0.1 protocol"},
      {helloBytes("0.1"), "version", "not supported"},
      {helloBytes("0.1."), "version", "not supported"},
      {helloBytes("0.1.10-rc1"), "version", "not supported"},
      {helloBytes("0.1.1234567890"), "version", "not supported"},
      {helloBytes("1.0.0"), "version", "not supported"},
      {helloBytes(std::string(200, 'v')), "version", "...\" is not supported"},
      {"", "malformed", "names no version"},
      {std::string("\x0a\x10\x30", 3), "malformed", "does not decode"},
      {std::string("\xff\xff\xff", 3), "malformed", "does not decode"},
      {helloBytes(std::string(2000, '0')), "malformed", "does not decode"},  // over 1024
  };
  // An empty input decodes as an empty ClientHello, so it reaches the no-version check rather than
  // the decode failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 20));
    std::string version;
    auto refusal = CheckClientHello(c.bytes, version);
    if (c.reason == nullptr) {
      // The streamed message is evaluated only when the expectation fails, that is, when a refusal
      // exists, so the dereference has a value behind it.
      EXPECT_FALSE(refusal.has_value()) << refusal->message;
      continue;
    }
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->code, ::reverse::ServerHello::Error::FATAL);
    EXPECT_EQ(refusal->reason, c.reason);
    EXPECT_THAT(refusal->message, HasSubstr(c.says));
    EXPECT_LE(refusal->message.size(), 200u);
  }
}

TEST(EncodeAnswers, AreTheServerHelloWireForms) {
  // Pins the exact wire bytes; the draining refusal has an empty message, and its reason is never
  // encoded.
  EXPECT_EQ(EncodeAdmission(), std::string("\x08\x01", 2));
  EXPECT_EQ(EncodeRefusal(TryLater("", "draining")), std::string("\x12\x02\x08\x01", 4));
  ::reverse::ServerHello decoded;
  // Decodes instead of comparing bytes, to check that the message survives the round trip together
  // with the FATAL code.
  ASSERT_TRUE(decoded.ParseFromString(EncodeRefusal(Fatal("go away", "name"))));
  EXPECT_EQ(decoded.error().code(), ::reverse::ServerHello::Error::FATAL);
  EXPECT_EQ(decoded.error().message(), "go away");
}

}  // namespace
}  // namespace kelvo::gateway
