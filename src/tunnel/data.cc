#include "tunnel/data.h"

#include <sys/ioctl.h>

#include <algorithm>

#include "h2/grpc.h"
#include "h2/transport.h"
#include "tunnel.pb.h"

namespace kelvo::tunnel {
namespace {

constexpr unsigned char kDataTag = 0x0A;  // field 1, length-delimited

// A message read into a ReadBuffer is sent in place: its longest header
// (prefix, tag, a length under 2^21) and a frame header fit in front.
static_assert(kMaxMessageRead < (size_t{1} << 21));
static_assert(kDataHeaderRoom >= h2::kPrefixSize + 1 + 3 + h2::kFrameHeaderRoom);

size_t varintSize(size_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

size_t WriteDataHeader(char* payload, size_t n) {
  if (n == 0) {
    // proto3 leaves an empty bytes field out: the message is empty.
    h2::WritePrefix(payload - h2::kPrefixSize, 0);
    return h2::kPrefixSize;
  }
  const size_t vlen = varintSize(n);
  const size_t header = h2::kPrefixSize + 1 + vlen;
  char* p = payload - header;
  h2::WritePrefix(p, static_cast<uint32_t>(1 + vlen + n));
  p += h2::kPrefixSize;
  *p++ = static_cast<char>(kDataTag);
  size_t v = n;
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p = static_cast<char>(v);
  return header;
}

std::optional<DataHeader> ParseDataHeader(const char* p, size_t have, size_t length, bool& more) {
  more = false;
  const size_t probe = std::min(kDataHeaderProbe, length);
  if (have == 0) {
    more = probe > 0;
    return std::nullopt;
  }
  if (static_cast<unsigned char>(p[0]) != kDataTag) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (size_t i = 1; i < std::min(have, probe); ++i) {
    auto b = static_cast<unsigned char>(p[i]);
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * (i - 1));
    if ((b & 0x80) == 0) {
      // A length written in more bytes than it needs is legal protobuf, and
      // still the plain form: only the sizes have to add up.
      size_t header = i + 1;
      if (header + value == length) {
        return DataHeader{header, static_cast<size_t>(value)};
      }
      return std::nullopt;
    }
  }
  more = have < probe;
  return std::nullopt;
}

bool DataReader::decodeWhole(std::string& payload) const {
  ::tunnel::Data d;
  if (!d.ParseFromString(whole_)) {
    return false;
  }
  payload = std::move(*d.mutable_data());
  return true;
}

size_t ReadBuffer::plainWant(int fd, size_t limit, size_t probe) const {
  if (cap_ > 0 && (!filled_ || cap_ >= limit)) {
    return std::min(limit, cap_);
  }
  int avail = 0;
  ::ioctl(fd, FIONREAD, &avail);
  size_t need = avail > 0 ? static_cast<size_t>(avail) : probe;
  return std::min(limit, std::max(need, cap_));
}

char* ReadBuffer::reserve(size_t want, size_t min) {
  if (cap_ < want) {
    size_t cap = want > kKeep ? std::max(want, kMaxMessageRead) : std::max(want, min);
    buf_.reset(new char[kDataHeaderRoom + cap]);
    cap_ = cap;
  }
  return buf_.get() + kDataHeaderRoom;
}

}  // namespace kelvo::tunnel
