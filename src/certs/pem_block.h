// PEM blocks (RFC 7468) and the padded standard base64 beneath them, read the
// lenient way: text around a block is skipped, headers are allowed, and line
// breaks inside base64 are ignored.
//
//   std::string_view rest = text;
//   while (auto block = decodePEMBlock(rest, &rest)) use(block->type, block->bytes);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::certs {

struct PEMBlock {
  std::string type;
  std::string bytes;
};

// The first well-formed block in `data`, or nullopt when there is none. When
// `rest` is given it receives the text after that block (or `data` itself when
// nothing was found). A malformed block is skipped, not reported.
std::optional<PEMBlock> decodePEMBlock(std::string_view data, std::string_view* rest = nullptr);

// One block of `type` over `bytes`: base64 in lines of 64, every line ending in
// a line feed, no headers.
std::string encodePEMBlock(std::string_view type, std::string_view bytes);

// Standard base64 with its "=" padding required; carriage returns and line
// feeds are skipped wherever they stand.
Result<std::string> base64DecodeStd(std::string_view text);

}  // namespace kelvo::certs
