// The wire form of `tunnel.Data` on the hot path: a message that is exactly
// one field 1 is framed and unframed here, without protobuf and without
// copying its payload. Anything else (field 1 more than once, unknown
// fields, a bad length) goes through protobuf.
//
//   char* payload = buf + kDataHeaderRoom;      // read n bytes there
//   size_t h = WriteDataHeader(payload, n);     // gRPC prefix + tag + length
//   send(payload - h, h + n);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelvo::tunnel {

// Room to leave before a payload for its gRPC prefix, tag and length.
inline constexpr size_t kDataHeaderRoom = 16;

// Writes the gRPC prefix and the Data header of an `n`-byte payload right
// before `payload`; returns how many bytes it wrote there. An empty payload
// makes an empty message.
size_t WriteDataHeader(char* payload, size_t n);

// The start of a received Data message of `length` bytes.
struct DataHeader {
  size_t size;     // bytes of tag and length before the payload
  size_t payload;  // payload bytes after them, up to the message's end
};

// Up to this many leading bytes decide whether a message has the plain form.
inline constexpr size_t kDataHeaderProbe = 6;

// Looks at the first `have` bytes of a message of `length` bytes: the plain
// form (one field 1 filling the message exactly) when they prove it; nothing
// when they prove otherwise or when all of the first min(kDataHeaderProbe,
// length) bytes are there and still prove nothing. `more` is set when more
// bytes could decide.
std::optional<DataHeader> ParseDataHeader(const char* p, size_t have, size_t length, bool& more);

}  // namespace kelvo::tunnel
