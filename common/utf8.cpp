#include "common/utf8.h"

#include <algorithm>

namespace common {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool inRange(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

}  // namespace

size_t utf8SequenceLength(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return 1;

  // The second byte's range depends on the lead byte: narrowing it is what rules out
  // overlong forms (E0, F0), encoded surrogates (ED) and values above U+10FFFF (F4).
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (inRange(b0, 0xC2, 0xDF)) {
    len = 2;
  } else if (b0 == 0xE0) {
    len = 3;
    lo = 0xA0;
  } else if (b0 == 0xED) {
    len = 3;
    hi = 0x9F;
  } else if (inRange(b0, 0xE1, 0xEF)) {
    len = 3;
  } else if (b0 == 0xF0) {
    len = 4;
    lo = 0x90;
  } else if (b0 == 0xF4) {
    len = 4;
    hi = 0x8F;
  } else if (inRange(b0, 0xF1, 0xF3)) {
    len = 4;
  } else {
    return 0;  // 80-BF (continuation), C0, C1, F5-FF
  }

  if (s.size() - pos < len) return 0;
  if (!inRange(static_cast<unsigned char>(s[pos + 1]), lo, hi)) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (!inRange(static_cast<unsigned char>(s[pos + i]), 0x80, 0xBF)) return 0;
  }
  return len;
}

std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // ASCII runs are the common case; copy them without the per-byte checks.
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    out.append(s.substr(i, j - i));
    i = j;
    if (i == s.size()) break;

    const size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out.append(kReplacement);
      ++i;  // one replacement per offending byte, then resync on the next one
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void appendUtf8(std::string& out, char32_t cp) {
  // Guard against a non-scalar value rather than emit ill-formed output.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;

  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      appendUtf8(out, 0xFFFD);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

CodePoint decodeUtf8(std::string_view s, size_t pos) {
  const size_t n = utf8SequenceLength(s, pos);
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (n == 0) return {0xFFFD, 1, false};
  if (n == 1) return {b0, 1, true};
  char32_t cp = b0 & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return {cp, n, true};
}

CodePoint decodeUtf8Before(std::string_view s, size_t end) {
  // A sequence is at most four bytes long; try the longest start first so that a
  // continuation byte is not mistaken for a stray one.
  for (size_t len = std::min<size_t>(4, end); len >= 2; --len) {
    const size_t start = end - len;
    if (utf8SequenceLength(s, start) == len) return decodeUtf8(s, start);
  }
  return decodeUtf8(s.substr(0, end), end - 1);
}

char32_t asciiCaseMapped(char32_t cp, CaseMapping mapping) {
  if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
  if (cp == 0x212A) return 'k';
  if (mapping == CaseMapping::kSimpleFolding && cp == 0x017F) return 's';
  if (mapping == CaseMapping::kSimpleLowercase && cp == 0x0130) return 'i';
  return cp;
}

bool equalsAsciiIgnoringCase(std::string_view text, std::string_view lowerAscii,
                             CaseMapping mapping) {
  size_t i = 0;
  for (char want : lowerAscii) {
    if (i >= text.size()) return false;
    const CodePoint d = decodeUtf8(text, i);
    if (!d.valid || asciiCaseMapped(d.cp, mapping) != static_cast<unsigned char>(want)) {
      return false;
    }
    i += d.len;
  }
  return i == text.size();
}

}  // namespace common
