// The pieces of gRPC that sit on top of HTTP/2: status codes, the 5-byte
// message prefix, the status message's percent-encoding and the timeout
// header.
//
//   char prefix[kPrefixSize];
//   WritePrefix(prefix, payload.size());
//   auto timeout = ParseTimeout("250m");   // 250 ms
#pragma once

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
