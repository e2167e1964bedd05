/*
 * Tests MessageReader by feeding it framed messages in pieces of many sizes. A sink records every
 * call, so the tests can check that whole messages come out in order, that sink calls follow the
 * documented order, and that nothing is called once the sink has stopped. A last test checks that
 * the oversized-message status names both sizes.
 */
#include "h2/grpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::h2 {
namespace {

using ::testing::ElementsAre;

// Puts WritePrefix's 5 bytes in front of the payload, so "ab" becomes 00 00 00 00 02 'a' 'b'.
std::string framed(const std::string& payload, bool compressed = false) {
  std::string out(kPrefixSize, '\0');
  WritePrefix(out.data(), static_cast<uint32_t>(payload.size()), compressed);
  return out + payload;
}

// Keeps what it is given; refuses messages over `limit`, and stops after
// `stopAfterData` pieces of message data when that is set.
struct RecordingSink {
  size_t limit = SIZE_MAX;
  int stopAfterData = -1;

  std::vector<std::string> messages;
  std::vector<bool> compressed;
  size_t prefixBytes = 0;
  int dataPieces = 0;
  bool inMessage = false;
  bool stop = false;
  // Any call made while stopped or outside a message, and any zero-byte data call, is logged here;
  // every test expects this to stay empty.
  std::vector<std::string> misuse;  // calls out of order

  bool stopped() const { return stop; }
  void prefix(size_t n) {
    if (stop) {
      misuse.push_back("prefix after stop");
    }
    prefixBytes += n;
  }
  bool begin(bool c, size_t length) {
    if (stop || inMessage) {
      misuse.push_back("begin out of order");
    }
    // Refusing sets stop before returning false, as the sink contract asks, so the reader must
    // call nothing more.
    if (length > limit) {
      stop = true;
      return false;
    }
    compressed.push_back(c);
    messages.emplace_back();
    messages.back().reserve(length);
    inMessage = true;
    return true;
  }
  void data(const char* p, size_t n) {
    if (stop || !inMessage || n == 0) {
      misuse.push_back("data out of order");
    }
    messages.back().append(p, n);
    // Counts pieces across all messages, so with stopAfterData 2 the stop comes on the second data
    // call, whichever message it belongs to.
    if (++dataPieces == stopAfterData) {
      stop = true;
    }
  }
  void end() {
    if (stop || !inMessage) {
      misuse.push_back("end out of order");
    }
    inMessage = false;
  }
};

TEST(MessageReaderTest, MessagesComeOutWholeHoweverTheBytesAreCut) {
  // The empty payloads check that begin and end come with no data call; the 303-byte one spans
  // many pieces at every size.
  const std::vector<std::string> payloads = {"", "a", std::string(300, 'x') + "end", "", "zz"};
  std::string wire;
  for (const std::string& p : payloads) {
    wire += framed(p);
  }
  // Pieces of 1 to 7 bytes cut the 5-byte prefixes at every offset; 64 and the whole wire put
  // several prefixes into one feed.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{6}, size_t{7},
                       size_t{64}, wire.size()}) {
    SCOPED_TRACE(piece);
    MessageReader reader;
    RecordingSink sink;
    for (size_t off = 0; off < wire.size(); off += piece) {
      reader.feed(wire.data() + off, std::min(piece, wire.size() - off), sink);
    }
    EXPECT_EQ(sink.messages, payloads);
    EXPECT_EQ(sink.prefixBytes, payloads.size() * kPrefixSize);
    EXPECT_FALSE(reader.partial());
    EXPECT_TRUE(sink.misuse.empty()) << sink.misuse.front();
  }
}

TEST(MessageReaderTest, BytesEndingInsideAPrefixOrAMessageArePartial) {
  const std::string wire = framed("hello");
  // The wire is 10 bytes: cuts 1 to 4 end inside the prefix, cut 5 ends just after it with all
  // five body bytes still owed, and cuts 6 to 9 end inside the body.
  for (size_t cut = 1; cut < wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    MessageReader reader;
    RecordingSink sink;
    reader.feed(wire.data(), cut, sink);
    EXPECT_TRUE(reader.partial());
    reader.feed(wire.data() + cut, wire.size() - cut, sink);
    EXPECT_FALSE(reader.partial());
    EXPECT_THAT(sink.messages, ElementsAre("hello"));
  }
}

TEST(MessageReaderTest, CompressedFlagReachesTheSink) {
  MessageReader reader;
  RecordingSink sink;
  std::string wire = framed("plain") + framed("packed", true);
  reader.feed(wire.data(), wire.size(), sink);
  EXPECT_THAT(sink.compressed, ElementsAre(false, true));
  EXPECT_THAT(sink.messages, ElementsAre("plain", "packed"));
}

TEST(MessageReaderTest, NothingReachesASinkThatStopped) {
  struct Case {
    const char* name;
    size_t limit;
    int stopAfterData;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Refused from the second prefix: its bytes and the third message are
      // never handed out.
      {"refused at begin", 10, -1, {"abc"}},
      // Stopped by what it did with the second message's first bytes.
      {"stopped in data", SIZE_MAX, 2, {"abc", "0123456789"}},
  };
  const std::string wire =
      framed("abc") + framed(std::string("0123456789") + "0123456789") + framed("after");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageReader reader;
    RecordingSink sink;
    sink.limit = c.limit;
    sink.stopAfterData = c.stopAfterData;
    // The second message's bytes come in two pieces.
    const size_t split = kPrefixSize + 3 + kPrefixSize + 10;
    reader.feed(wire.data(), split, sink);
    reader.feed(wire.data() + split, wire.size() - split, sink);
    EXPECT_EQ(sink.messages, c.want);
    EXPECT_TRUE(sink.misuse.empty()) << sink.misuse.front();
  }
}

TEST(MessageTooLargeTest, SaysBothSizes) {
  Status st = MessageTooLarge(kMaxReceiveMessage + 1);
  EXPECT_EQ(st.code, Code::RESOURCE_EXHAUSTED);
  // 4 MiB is 4194304 bytes, and the refused length is one more.
  EXPECT_EQ(st.message, "grpc: received message larger than max (4194305 vs. 4194304)");
}

}  // namespace
}  // namespace kelvo::h2
