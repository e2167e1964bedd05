// Header fields as nghttp2 takes and gives them: a field to submit, made
// from views that must outlive the submit call, and nghttp2's bytes as a
// view.
//
//   nghttp2_nv nva[] = {header(":status", "200")};
//   std::string_view name = view(namePtr, nameLen);
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvo::h2 {

// nghttp2 copies the field (no NO_COPY flags), so the views need only last
// until the submit call returns.
inline nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

inline std::string_view view(const uint8_t* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

}  // namespace kelvo::h2
