/*
 * Turns bytes and code points into hexadecimal digits and escaped text that can go on one log
 * line. appendHex is the base: hexBytes, appendPercentEncoded and quote produce their digits
 * through it. quote walks its input one decoded code point at a time, asking sharedEscape first
 * and the table of printable ranges second. Nothing here keeps state between calls.
 */
#include "common/text.h"

#include <algorithm>
#include <iterator>

#include "common/utf8.h"

namespace common {
namespace {

struct CodePointRange {
  char32_t lo, hi;
};
constexpr CodePointRange kPrintable[] = {
#include "common/unicode_print.inc"
};

// upper_bound finds the first range that starts after cp, so only the range before it can contain
// cp. This needs the table sorted by lo, without overlaps.
bool isPrintable(char32_t cp) {
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                             [](char32_t v, const CodePointRange& r) { return v < r.lo; });
  if (it == std::begin(kPrintable)) return false;
  return cp <= std::prev(it)->hi;
}

}  // namespace

void appendHex(std::string& out, uint64_t v, int digits, HexCase letters) {
  const char* table = letters == HexCase::kUpper ? kHexDigitsUpper : kHexDigitsLower;
  // With digits = 2 the shifts are 4 and 0, so 0x1F gives "1f". More than 16 digits would shift by
  // 64 bits or more, which is undefined.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += table[(v >> shift) & 0xF];
}

std::string hexBytes(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) appendHex(out, p[i], 2);
  return out;
}

void appendPercentEncoded(std::string& out, unsigned char byte) {
  out += '%';
  appendHex(out, byte, 2, HexCase::kUpper);
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view sharedEscape(char32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size();) {
    const CodePoint d = decodeUtf8(text, i);
    if (!d.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      // Only one byte is skipped, so a valid sequence right after a bad byte is still found.
      i += 1;
      continue;
    }
    const char32_t cp = d.cp;
    // Comes before the printable test because the double quote and the backslash are themselves
    // printable and would otherwise go out unescaped.
    if (const std::string_view e = sharedEscape(cp); !e.empty()) {
      out += e;
    } else if (isPrintable(cp)) {
      out.append(text.substr(i, d.len));
    } else if (cp == '\a') {
      out += "\\a";
    } else if (cp == '\v') {
      out += "\\v";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      appendHex(out, cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      appendHex(out, cp, 8);
    }
    i += d.len;
  }
  out += '"';
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 sequences are all 0x80 or above, so they never match, and the
    // result doesn't depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

}  // namespace common
