// UTF-8 helpers: well-formed sequences, code points, and letter case where it meets
// ASCII.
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

// UTF-16 text (as Windows reports names) in UTF-8; a surrogate that is not part of a
// pair becomes U+FFFD, as the system's own conversion does.
std::string utf16ToUtf8(std::u16string_view s);

// One step through UTF-8 text: the code point and the length of its sequence; for a
// byte that does not start a well-formed sequence, `valid` is false, `len` 1 and
// `cp` U+FFFD.
struct CodePoint {
  char32_t cp;
  size_t len;
  bool valid;
};

// The code point whose sequence starts at s[pos]; pos must lie inside s.
CodePoint decodeUtf8(std::string_view s, size_t pos);

// The code point whose sequence ends at s[end - 1], or that byte alone (invalid
// unless ASCII) when no well-formed sequence ends there; end must be at least 1.
CodePoint decodeUtf8Before(std::string_view s, size_t end);

// The two mappings of Unicode's letter case that names are compared under.
enum class CaseMapping {
  kSimpleFolding,    // CaseFolding.txt, status C and S
  kSimpleLowercase,  // UnicodeData.txt, the simple lower-case mapping
};

// The ASCII letter that `cp` becomes under the mapping, or `cp` unchanged when what
// it becomes is not ASCII. Besides A-Z only two code points map onto ASCII letters:
// under folding U+017F LATIN SMALL LETTER LONG S ('s') and U+212A KELVIN SIGN ('k'),
// under lower-casing U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE ('i') and KELVIN SIGN.
char32_t asciiCaseMapped(char32_t cp, CaseMapping mapping);

// True when UTF-8 `text` is `lowerAscii` (lower-case ASCII) once each of its code
// points is mapped; text that is not valid UTF-8 never is.
bool equalsAsciiIgnoringCase(std::string_view text, std::string_view lowerAscii,
                             CaseMapping mapping);

}  // namespace common
