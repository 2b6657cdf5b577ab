// The fuzz targets' own reading of UTF-8 text, written apart from the product's so that
// the targets can check its results against it: code points, Unicode white space, and
// trimming that white space at both ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "common/utf8.h"

namespace fuzzcheck {

inline bool isSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The code point of the well-formed sequence at s[i] and its length, or nothing.
inline std::optional<std::pair<char32_t, size_t>> at(std::string_view s, size_t i) {
  const size_t n = common::utf8SequenceLength(s, i);
  if (n == 0) return std::nullopt;
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  char32_t cp = n == 1 ? b(0) : n == 2 ? b(0) & 0x1F : n == 3 ? b(0) & 0x0F : b(0) & 0x07;
  for (size_t k = 1; k < n; ++k) cp = cp << 6 | (b(k) & 0x3F);
  return std::pair{cp, n};
}

// s without the white space at its ends; bytes that are no well-formed sequence stay.
inline std::string_view trim(std::string_view s) {
  for (;;) {
    auto c = s.empty() ? std::nullopt : at(s, 0);
    if (!c || !isSpace(c->first)) break;
    s.remove_prefix(c->second);
  }
  for (;;) {
    bool cut = false;
    for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
      auto c = at(s, s.size() - n);
      if (c && c->second == n) {
        if (isSpace(c->first)) {
          s.remove_suffix(n);
          cut = true;
        }
        break;
      }
    }
    if (!cut) return s;
  }
}

}  // namespace fuzzcheck
