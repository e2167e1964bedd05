// Text forms shared by messages the user sees.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// `s` in double quotes with backslash escapes for quotes, backslashes and
// non-printable characters; valid UTF-8 beyond ASCII is kept, invalid bytes
// print as \xNN.
std::string quote(std::string_view s);

// Length of the valid UTF-8 sequence that starts at `s[i]`, or 0 when the
// bytes there are not one.
size_t utf8Length(std::string_view s, size_t i);

// Standard padded base64 (RFC 4648), no line breaks.
std::string base64Encode(std::string_view bytes);

}  // namespace kelvo
