// The hot path's reading of `tunnel.Data` against protobuf's: whenever the
// header check says a message is one field 1 filling it exactly, protobuf
// must decode the same payload from it, and the relays' DataReader must hand
// on protobuf's payload, whatever the bytes and however they are cut. Also
// feeds the gRPC prefix reader the same bytes in pieces.
//
//   data_fuzz -max_total_time=20 fuzz/corpus/data

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "h2/grpc.h"
#include "tunnel.pb.h"
#include "tunnel/data.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte says where the pieces are cut; the rest is the message.
  const size_t step = 1 + data[0] % 7;
  std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Header bytes arrive a few at a time, as they do in DATA frames.
  std::optional<kelvo::tunnel::DataHeader> header;
  bool decided = false;
  for (size_t have = 0; have <= std::min(message.size(), kelvo::tunnel::kDataHeaderProbe);
       have += step) {
    bool more = false;
    header = kelvo::tunnel::ParseDataHeader(message.data(), have, message.size(), more);
    if (header || !more) {
      decided = true;
      break;
    }
  }
  if (!decided) {
    bool more = false;
    size_t all = std::min(message.size(), kelvo::tunnel::kDataHeaderProbe);
    header = kelvo::tunnel::ParseDataHeader(message.data(), all, message.size(), more);
    check(header || !more, "the whole probe left the question open");
  }
  ::tunnel::Data d;
  bool parsed = d.ParseFromArray(message.data(), static_cast<int>(message.size()));
  if (header) {
    check(parsed, "plain form claimed for a message protobuf cannot parse");
    check(header->size + header->payload == message.size(), "plain form does not fill the message");
    check(d.data() == message.substr(header->size), "plain form's payload differs from protobuf's");
  }

  // The reader the relays use, fed the same bytes in the same pieces, hands
  // on exactly protobuf's payload, or refuses what protobuf refuses.
  kelvo::tunnel::DataReader reader;
  std::string got;
  size_t credit = 0;
  auto sink = [&](const char* p, size_t n, size_t c, bool) {
    got.append(p, n);
    credit += c;
  };
  reader.begin(message.size());
  for (size_t off = 0; off < message.size(); off += step) {
    reader.data(message.data() + off, std::min(step, message.size() - off), sink);
  }
  bool decoded = reader.end(sink);
  check(decoded == parsed, "the reader and protobuf disagree on whether the message decodes");
  check(!parsed || got == d.data(), "the reader's payload differs from protobuf's");
  check(credit == message.size(), "the reader's credit does not add up to the message");

  // Framing what was decoded gives back a message protobuf reads the same.
  std::string buf(kelvo::tunnel::kDataHeaderRoom + d.data().size(), '\0');
  char* payload = buf.data() + kelvo::tunnel::kDataHeaderRoom;
  std::copy(d.data().begin(), d.data().end(), payload);
  size_t h = kelvo::tunnel::WriteDataHeader(payload, d.data().size());
  kelvo::h2::PrefixReader prefix;
  const char* framed = payload - h;
  size_t total = h + d.data().size();
  for (size_t off = 0; !prefix.done(); off += step) {
    prefix.feed(framed + off, std::min(step, total - off));
  }
  check(prefix.length() == total - kelvo::h2::kPrefixSize && !prefix.compressed(),
        "prefix does not frame the message");
  ::tunnel::Data again;
  check(again.ParseFromArray(framed + kelvo::h2::kPrefixSize,
                             static_cast<int>(total - kelvo::h2::kPrefixSize)) &&
            again.data() == d.data(),
        "framed message does not read back");
  return 0;
}
