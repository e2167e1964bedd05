#include "certs/pem_block.h"

#include <array>
#include <cstdint>

#include "base/text.h"

namespace kelvo::certs {
namespace {

constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Splits off one line; the line loses trailing blanks, tabs and CRs.
std::pair<std::string_view, std::string_view> getLine(std::string_view data) {
  size_t i = data.find('\n');
  if (i == std::string_view::npos) {
    return {trimRight(data), std::string_view()};
  }
  return {trimRight(data.substr(0, i)), data.substr(i + 1)};
}

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) {
    v = -1;
  }
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}
constexpr std::array<int8_t, 256> kDecode = makeDecodeTable();

Error illegalBase64(size_t at) {
  return Error::make("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

Result<std::string> base64DecodeStd(std::string_view text) {
  // Positions in errors refer to the input, so keep them alongside the
  // characters that survive the line-break filter.
  std::string chars;
  std::basic_string<size_t> where;
  chars.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') {
      chars.push_back(text[i]);
      where.push_back(i);
    }
  }
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t q = 0; q < chars.size(); q += 4) {
    if (q + 4 > chars.size()) {
      return illegalBase64(text.size());
    }
    bool last = q + 4 == chars.size();
    uint32_t acc = 0;
    int have = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = chars[q + j];
      if (c == '=') {
        // Padding may only close the final quantum after at least two symbols,
        // and a first "=" in third place needs a second one.
        if (!last || j < 2 || (j == 2 && chars[q + 3] != '=')) {
          return illegalBase64(where[q + j]);
        }
        break;
      }
      int8_t v = kDecode[static_cast<unsigned char>(c)];
      if (v < 0) {
        return illegalBase64(where[q + j]);
      }
      acc = acc << 6 | static_cast<uint32_t>(v);
      ++have;
    }
    acc <<= 6 * (4 - have);
    out.push_back(static_cast<char>(acc >> 16));
    if (have >= 3) {
      out.push_back(static_cast<char>(acc >> 8 & 0xff));
    }
    if (have == 4) {
      out.push_back(static_cast<char>(acc & 0xff));
    }
  }
  return out;
}

std::optional<PEMBlock> decodePEMBlock(std::string_view data, std::string_view* rest) {
  if (rest != nullptr) {
    *rest = data;
  }
  std::string_view cur = data;
  for (;;) {
    if (cur.starts_with(kBegin.substr(1))) {
      cur.remove_prefix(kBegin.size() - 1);
    } else if (size_t i = cur.find(kBegin); i != std::string_view::npos) {
      cur.remove_prefix(i + kBegin.size());
    } else {
      return std::nullopt;
    }
    auto [typeLine, afterType] = getLine(cur);
    cur = afterType;
    if (!typeLine.ends_with(kDashes)) {
      continue;
    }
    typeLine.remove_suffix(kDashes.size());

    // Header lines ("Key: value") sit between the begin line and the base64.
    bool headers = false;
    bool truncated = false;
    for (;;) {
      if (cur.empty()) {
        truncated = true;
        break;
      }
      auto [line, next] = getLine(cur);
      if (line.find(':') == std::string_view::npos) {
        break;
      }
      headers = true;
      cur = next;
    }
    if (truncated) {
      return std::nullopt;
    }

    size_t endIndex;
    size_t trailerIndex;
    if (!headers && cur.starts_with(kEnd.substr(1))) {
      endIndex = 0;
      trailerIndex = kEnd.size() - 1;
    } else {
      endIndex = cur.find(kEnd);
      if (endIndex == std::string_view::npos) {
        continue;
      }
      trailerIndex = endIndex + kEnd.size();
    }
    std::string_view trailer = cur.substr(trailerIndex);
    size_t trailerLen = typeLine.size() + kDashes.size();
    if (trailer.size() < trailerLen) {
      continue;
    }
    std::string_view restOfEndLine = trailer.substr(trailerLen);
    trailer = trailer.substr(0, trailerLen);
    if (!trailer.starts_with(typeLine) || !trailer.ends_with(kDashes)) {
      continue;
    }
    if (!getLine(restOfEndLine).first.empty()) {
      continue;
    }
    std::string b64;
    for (char c : cur.substr(0, endIndex)) {
      if (c != ' ' && c != '\t') {
        b64.push_back(c);
      }
    }
    auto bytes = base64DecodeStd(b64);
    if (!bytes.ok()) {
      continue;
    }
    if (rest != nullptr) {
      // Skip the end line; an empty block matched the end marker without
      // its leading line feed, hence the -1.
      *rest = getLine(cur.substr(endIndex + kEnd.size() - 1)).second;
    }
    return PEMBlock{std::string(typeLine), std::move(*bytes)};
  }
}

std::string encodePEMBlock(std::string_view type, std::string_view bytes) {
  std::string b64 = base64Encode(bytes);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out.append("-----BEGIN ").append(type).append("-----\n");
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64).push_back('\n');
  }
  out.append("-----END ").append(type).append("-----\n");
  return out;
}

}  // namespace kelvo::certs
