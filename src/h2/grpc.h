// The pieces of gRPC that sit on top of HTTP/2: status codes, the 5-byte
// message prefix, the status message's percent-encoding and the timeout
// header.
//
//   char prefix[kPrefixSize];
//   WritePrefix(prefix, payload.size());
//   auto timeout = ParseTimeout("250m");   // 250 ms
//   reader.feed(chunk.data(), chunk.size(), sink);   // messages to a sink
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::h2 {

enum class Code : int {
  OK = 0,
  CANCELLED = 1,
  UNKNOWN = 2,
  INVALID_ARGUMENT = 3,
  DEADLINE_EXCEEDED = 4,
  RESOURCE_EXHAUSTED = 8,
  UNIMPLEMENTED = 12,
  INTERNAL = 13,
  UNAVAILABLE = 14,
};

struct Status {
  Code code = Code::OK;
  std::string message;

  bool ok() const { return code == Code::OK; }
};

// The largest request message a server accepts, and the largest message a
// client of ours accepts.
inline constexpr size_t kMaxReceiveMessage = 4 * 1024 * 1024;

// Every message is preceded by a flag byte (1: compressed) and its length,
// four bytes big-endian.
inline constexpr size_t kPrefixSize = 5;

inline void WritePrefix(char* out, uint32_t length, bool compressed = false) {
  out[0] = compressed ? 1 : 0;
  out[1] = static_cast<char>(length >> 24);
  out[2] = static_cast<char>(length >> 16);
  out[3] = static_cast<char>(length >> 8);
  out[4] = static_cast<char>(length);
}

// Reads the prefixes out of a stream of bytes that arrives in pieces.
class PrefixReader {
 public:
  // Takes up to what the prefix still lacks from `data`; returns how many
  // bytes it took. `done()` tells whether the prefix is complete.
  size_t feed(const char* data, size_t len);
  bool done() const { return have_ == kPrefixSize; }
  bool compressed() const { return buf_[0] != 0; }
  uint32_t length() const;
  // Starts over for the next message.
  void reset() { have_ = 0; }
  // Whether bytes of an unfinished prefix are held.
  bool partial() const { return have_ > 0 && have_ < kPrefixSize; }

 private:
  unsigned char buf_[kPrefixSize] = {};
  size_t have_ = 0;
};

// Splits the bytes a stream receives, in whatever pieces they come, into
// messages for a `sink`, a type with these members, called in this order
// per message:
//
//   bool stopped() const;       // the stream is over: nothing more is read
//   void prefix(size_t n);      // n bytes of a prefix were taken
//   bool begin(bool compressed, size_t length);  // false: refused (and stopped)
//   void data(const char* p, size_t n);          // the message's bytes, in order
//   void end();
//
// A template, not an interface: this runs for every received chunk.
class MessageReader {
 public:
  template <class Sink>
  void feed(const char* data, size_t len, Sink& sink);
  // Whether the bytes so far end inside a message or its prefix.
  bool partial() const { return inMessage_ || prefix_.partial(); }

 private:
  PrefixReader prefix_;
  size_t messageLeft_ = 0;
  bool inMessage_ = false;
};

template <class Sink>
void MessageReader::feed(const char* data, size_t len, Sink& sink) {
  while (len > 0 && !sink.stopped()) {
    if (!inMessage_) {
      size_t took = prefix_.feed(data, len);
      data += took;
      len -= took;
      sink.prefix(took);
      if (!prefix_.done()) {
        return;
      }
      const bool compressed = prefix_.compressed();
      const size_t length = prefix_.length();
      prefix_.reset();
      if (!sink.begin(compressed, length)) {
        return;
      }
      inMessage_ = true;
      messageLeft_ = length;
      if (sink.stopped()) {
        return;
      }
    }
    size_t take = std::min(len, messageLeft_);
    if (take > 0) {
      sink.data(data, take);
      data += take;
      len -= take;
      messageLeft_ -= take;
    }
    if (messageLeft_ == 0 && !sink.stopped()) {
      inMessage_ = false;
      sink.end();
    }
  }
}

// The status of refusing a received message of `length` bytes, over
// kMaxReceiveMessage.
Status MessageTooLarge(size_t length);

// The grpc-message header's form of a status message: bytes outside
// printable ASCII, and '%', as %XX.
std::string PercentEncode(std::string_view message);
// The reverse; malformed escapes are kept as they stand, as gRPC does.
std::string PercentDecode(std::string_view text);

// A grpc-timeout value ("1S", "250m", up to eight digits and a unit of H, M,
// S, m, u or n); nothing when it is malformed.
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view text);
// The shortest exact-or-longer form of `timeout` in at most eight digits.
std::string FormatTimeout(std::chrono::nanoseconds timeout);

}  // namespace kelvo::h2
