// UTF-8 helpers shared by the JSON codec and the Windows adapters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Length of the well-formed UTF-8 sequence starting at s[pos] (1 to 4), or 0 when
// the byte there does not start one (stray continuation byte, overlong form,
// surrogate code point, value above U+10FFFF, truncated sequence).
size_t utf8SequenceLength(std::string_view s, size_t pos);

// Replaces each byte that is not part of a well-formed sequence by U+FFFD.
std::string sanitizeUtf8(std::string_view s);

// Appends the UTF-8 encoding of a code point (must be a scalar value).
void appendUtf8(std::string& out, char32_t cp);

}  // namespace common
