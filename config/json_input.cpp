#include "config/json_input.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "common/text.h"
#include "common/utf8.h"

namespace config {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

std::optional<unsigned> hexUnit(std::string_view s, size_t pos) {
  if (s.size() < pos + 4) return std::nullopt;
  unsigned v = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    const int d = common::hexDigitValue(s[i]);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<unsigned>(d);
  }
  return v;
}

bool isHighSurrogate(unsigned u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(unsigned u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

size_t skipDigits(std::string_view s, size_t pos) {
  while (pos < s.size() && isDigit(s[pos])) ++pos;
  return pos;
}

// Length of the longest prefix of s[pos..] that is a JSON number, 0 if there is none.
size_t numberLength(std::string_view s, size_t pos) {
  size_t i = pos;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !isDigit(s[i])) return 0;
  i = s[i] == '0' ? i + 1 : skipDigits(s, i);
  if (i + 1 < s.size() && s[i] == '.' && isDigit(s[i + 1])) i = skipDigits(s, i + 1);
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && isDigit(s[j])) i = skipDigits(s, j);
  }
  return i - pos;
}

// Whether the library would reject the number as out of range. Converted the way it does,
// locale decimal point included, so both agree on the boundary.
bool overflowsDouble(std::string_view token) {
  std::string buf(token);
  const std::lconv* loc = std::localeconv();
  const char point = (loc != nullptr && loc->decimal_point != nullptr) ? *loc->decimal_point : '.';
  for (char& c : buf) {
    if (c == '.') c = point;
  }
  return !std::isfinite(std::strtod(buf.c_str(), nullptr));
}

}  // namespace

std::string prepareInput(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool inString = false;
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const size_t n = common::utf8SequenceLength(in, i);
      if (n == 0) {
        // Outside a string this is as much a syntax error as the original byte.
        out += kReplacementChar;
        ++i;
      } else {
        out.append(in.substr(i, n));
        i += n;
      }
      continue;
    }

    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\' && i + 1 < in.size() && in[i + 1] == 'u') {
        const std::optional<unsigned> unit = hexUnit(in, i + 2);
        if (unit && isHighSurrogate(*unit)) {
          const bool escapeFollows = in.substr(i + 6, 2) == "\\u";
          const std::optional<unsigned> next =
              escapeFollows ? hexUnit(in, i + 8) : std::optional<unsigned>();
          if (next && isLowSurrogate(*next)) {
            out.append(in.substr(i, 12));
            i += 12;
          } else {
            out += "\\ufffd";
            i += 6;
          }
          continue;
        }
        if (unit && isLowSurrogate(*unit)) {
          out += "\\ufffd";
          i += 6;
          continue;
        }
        // Any other \u escape, well-formed or not, is the library's to judge.
        out += "\\u";
        i += 2;
        continue;
      } else if (c == '\\' && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) < 0x80) {
        // Copy the escaped character with the backslash so an escaped quote or backslash
        // is not taken for the end of the string or the start of an escape.
        out.append(in.substr(i, 2));
        i += 2;
        continue;
      }
      out.push_back(c);
      ++i;
      continue;
    }

    if (c == '"') {
      inString = true;
    } else if (c == '\0') {
      // The library takes a NUL byte for the end of the input, which would accept
      // whatever follows a complete value. Any other byte that is no JSON token gives
      // the syntax error at the same position.
      out.push_back('\x01');
      ++i;
      continue;
    } else if (c == '-' || isDigit(c)) {
      const size_t n = numberLength(in, i);
      // Only a complete number is rewritten: when any of these follows, the library's number
      // token would differ from ours and the text is a syntax error anyway.
      const bool complete =
          n > 0 && (i + n == in.size() ||
                    std::string_view(".eE+-0123456789").find(in[i + n]) == std::string_view::npos);
      if (complete && overflowsDouble(in.substr(i, n))) {
        // Its value is never used (a number is the wrong type for every field), so any number
        // will do; padding keeps the positions in later error messages right.
        out.push_back('0');
        out.append(n - 1, ' ');
        i += n;
        continue;
      }
      if (n > 0) {
        out.append(in.substr(i, n));
        i += n;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Where a position of the prepared text lies in the file's own bytes. Only an invalid byte
// changes length on the way (one byte becomes the three of U+FFFD); every other rewrite keeps
// it. A position inside a rewritten or multi-byte character is that character's start.
size_t originalOffset(std::string_view original, size_t prepared) {
  size_t i = 0;
  size_t o = 0;
  while (i < original.size()) {
    size_t in = 1;
    size_t out = 1;
    if (static_cast<unsigned char>(original[i]) >= 0x80) {
      in = common::utf8SequenceLength(original, i);
      out = in;
      if (in == 0) {
        in = 1;
        out = kReplacementChar.size();
      }
    }
    if (o + out > prepared) break;
    i += in;
    o += out;
  }
  return i;
}

}  // namespace config
