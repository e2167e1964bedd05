/*
 * Implements the gRPC helpers declared in the header: building up the 5-byte message prefix from
 * pieces, decoding its big-endian length, the status for an oversized message, and conversions of
 * the grpc-message and grpc-timeout header values. Only PrefixReader keeps state, its partly
 * filled buffer, between feed calls until reset.
 */
#include "h2/grpc.h"

#include <algorithm>
#include <cstring>

namespace kelvo::h2 {

size_t PrefixReader::feed(const char* data, size_t len) {
  // Never takes past the prefix's end: with 3 bytes held and 10 offered, it takes 2 and the caller
  // keeps the other 8 for the message body.
  size_t take = std::min(len, kPrefixSize - have_);
  std::memcpy(buf_ + have_, data, take);
  have_ += take;
  return take;
}

uint32_t PrefixReader::length() const {
  // Byte 0 is the flag; bytes 1 to 4 are the length, most significant first, so 00 00 01 2C reads
  // as 300.
  return static_cast<uint32_t>(buf_[1]) << 24 | static_cast<uint32_t>(buf_[2]) << 16 |
         static_cast<uint32_t>(buf_[3]) << 8 | static_cast<uint32_t>(buf_[4]);
}

Status MessageTooLarge(size_t length) {
  return Status{Code::RESOURCE_EXHAUSTED, "grpc: received message larger than max (" +
                                              std::to_string(length) + " vs. " +
                                              std::to_string(kMaxReceiveMessage) + ")"};
}

std::string PercentEncode(std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (char ch : message) {
    auto c = static_cast<unsigned char>(ch);
    // '%' is escaped too, so a literal '%' cannot be mistaken for an escape; a tab becomes %09.
    if (c < 0x20 || c > 0x7E || c == '%') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  // Not a hex digit: PercentDecode then keeps the '%' as it stands.
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the '%'; a trailing "%4" or a "%zz" is copied through unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view text) {
  // One to eight digits and one unit letter, so "1S" is the shortest accepted form.
  if (text.size() < 2 || text.size() > 9) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  using namespace std::chrono;
  switch (text.back()) {
    case 'H':
      return duration_cast<nanoseconds>(hours(value));
    case 'M':
      return duration_cast<nanoseconds>(minutes(value));
    case 'S':
      return duration_cast<nanoseconds>(seconds(value));
    case 'm':
      return duration_cast<nanoseconds>(milliseconds(value));
    case 'u':
      return duration_cast<nanoseconds>(microseconds(value));
    case 'n':
      return nanoseconds(value);
    default:
      return std::nullopt;
  }
}

std::string FormatTimeout(std::chrono::nanoseconds timeout) {
  static constexpr struct {
    char unit;
    int64_t nanos;
  } kUnits[] = {{'n', 1},
                {'u', 1'000},
                {'m', 1'000'000},
                {'S', 1'000'000'000},
                {'M', 60'000'000'000},
                {'H', 3'600'000'000'000}};
  // Zero and negative timeouts become 1 ns, so the result is never "0n".
  int64_t ns = std::max<int64_t>(timeout.count(), 1);
  // Units go from finest to coarsest, so the first that fits in eight digits is the most precise:
  // 1.5 s is 1500000000n, too long, so it comes out as 1500000u.
  for (auto [unit, nanos] : kUnits) {
    int64_t value = (ns + nanos - 1) / nanos;  // never shorter than asked
    if (value < 100'000'000) {
      return std::to_string(value) + unit;
    }
  }
  return "99999999H";
}

}  // namespace kelvo::h2
