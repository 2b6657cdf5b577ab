/*
 * Checks the text helpers for hex, escaping, quoting, UTF-8 decoding and ASCII case mapping,
 * mostly with tables of inputs and wanted results. The rows sit at the edges of ranges: the
 * characters just outside the digits and letters, the first and last code points of a sequence
 * length, and sequences that are cut or malformed. A loop runs each table and streams the input
 * into the failure message, so that a failing row can be told from the others.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace {

using namespace std::string_literals;

TEST(Hex, AppendsTheLowestDigitsMostSignificantFirst) {
  struct Row {
    uint64_t v;
    int digits;
    common::HexCase letters;
    const char* want;
  };
  const Row rows[] = {
      {0x0, 2, common::HexCase::kLower, "00"},
      {0xAB, 2, common::HexCase::kLower, "ab"},
      {0xAB, 2, common::HexCase::kUpper, "AB"},
      {0x7, 4, common::HexCase::kLower, "0007"},
      {0x12345, 4, common::HexCase::kLower, "2345"},  // only the lowest digits
      {0xE0001, 8, common::HexCase::kLower, "000e0001"},
      {0xFFFFFFFF, 8, common::HexCase::kUpper, "FFFFFFFF"},
      {0x0123456789ABCDEF, 16, common::HexCase::kLower, "0123456789abcdef"},
  };
  for (const Row& r : rows) {
    // The leading "x" shows that appendHex adds to the string and keeps what was there.
    std::string out = "x";
    common::appendHex(out, r.v, r.digits, r.letters);
    EXPECT_EQ(out, std::string("x") + r.want) << r.v << " in " << r.digits;
  }
}

TEST(Hex, BytesAndPercentEncoding) {
  // The two encoders differ in case: hexBytes writes lower-case digits, percent encoding
  // upper-case ones. A length of zero gives an empty string.
  const unsigned char bytes[] = {0x00, 0x0F, 0x10, 0x7F, 0x80, 0xFF};
  EXPECT_EQ(common::hexBytes(bytes, sizeof bytes), "000f107f80ff");
  EXPECT_EQ(common::hexBytes(bytes, 0), "");

  std::string out;
  for (unsigned char b : {0x00, 0x0A, 0x20, 0xC3, 0xFF}) common::appendPercentEncoded(out, b);
  EXPECT_EQ(out, "%00%0A%20%C3%FF");
}

TEST(Hex, DigitValues) {
  struct Row {
    char c;
    int want;
  };
  // The rejected characters include the direct neighbours of the three accepted ranges: '/' and
  // ':' around the digits, '@' and 'G' around the capitals, '`' and 'g' around the small letters.
  // '\xC3' is negative where char is signed and must still give -1.
  const Row rows[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},  {'A', 10},
                      {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1},  {':', -1},
                      {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xC3', -1}};
  for (const Row& r : rows) {
    EXPECT_EQ(common::hexDigitValue(r.c), r.want) << static_cast<int>(r.c);
  }
}

// An empty result means that there is no shared escape, so a caller has to choose its own form for
// that character.
TEST(SharedEscape, CoversExactlyTheEscapesJsonAndCShare) {
  EXPECT_EQ(common::sharedEscape('"'), "\\\"");
  EXPECT_EQ(common::sharedEscape('\\'), "\\\\");
  EXPECT_EQ(common::sharedEscape('\b'), "\\b");
  EXPECT_EQ(common::sharedEscape('\f'), "\\f");
  EXPECT_EQ(common::sharedEscape('\n'), "\\n");
  EXPECT_EQ(common::sharedEscape('\r'), "\\r");
  EXPECT_EQ(common::sharedEscape('\t'), "\\t");
  // C's own escapes that JSON lacks, and ordinary characters.
  for (char32_t c : {U'\a', U'\v', U'\0', U'/', U'a', U'\'', U'\x7F', U'\u2028'}) {
    EXPECT_EQ(common::sharedEscape(c), "") << static_cast<unsigned>(c);
  }
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Row {
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\0\x01\x1F\x7F"s, "\"\\x00\\x01\\x1f\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\xA0", "\"\\u00a0\""},      // no-break space: a separator, not printable
      {"\xC2\x85", "\"\\u0085\""},      // a C1 control
      {"\xE2\x80\xA8", "\"\\u2028\""},  // line separator
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xFF", "\"\\xff\""},
      {"a\xC3", "\"a\\xc3\""},                  // cut sequence
      {"\xE2\x82\x41", "\"\\xe2\\x82A\""},      // each byte of a broken sequence on its own
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},  // encoded surrogate
  };
  for (const Row& r : rows) EXPECT_EQ(common::quote(r.in), r.want) << r.in;
}

TEST(AsciiLower, OnlyTheAsciiCapitals) {
  // '@' and '[' enclose the capitals and '`' and '{' the small letters, so a range that is off by
  // one would show.
  EXPECT_EQ(common::asciiLower("HTTPS://Example.COM:8080/@[]`{}"),
            "https://example.com:8080/@[]`{}");
  // Multi-byte text stays as it is, capitals included (U+00C9, U+212A).
  EXPECT_EQ(common::asciiLower("\xC3\x89\xE2\x84\xAA"), "\xC3\x89\xE2\x84\xAA");
}

TEST(DecodeUtf8, CodePointsAndInvalidBytes) {
  struct Row {
    std::string s;
    size_t pos;
    common::CodePoint want;
  };
  // The valid rows take the lowest code point of each multi-byte length, and the highest of two
  // and four bytes. An invalid sequence reports U+FFFD with length 1, so a caller can step on by
  // one byte; only the valid flag and the length set it apart from a real U+FFFD, which is three
  // bytes long. ED A0 80 would be the surrogate 0xD800, F4 90 80 80 would be 0x110000, and C0 80
  // is an overlong zero.
  const Row rows[] = {
      {"A", 0, {U'A', 1, true}},
      {"\0"s, 0, {0, 1, true}},
      {"\xC2\x80", 0, {0x80, 2, true}},
      {"\xDF\xBF", 0, {0x7FF, 2, true}},
      {"\xE0\xA0\x80", 0, {0x800, 3, true}},
      {"\xEF\xBF\xBD", 0, {0xFFFD, 3, true}},
      {"\xF0\x90\x80\x80", 0, {0x10000, 4, true}},
      {"\xF4\x8F\xBF\xBF", 0, {0x10FFFF, 4, true}},
      {"x\xE2\x84\xAA", 1, {0x212A, 3, true}},
      {"\x80", 0, {0xFFFD, 1, false}},
      {"\xC0\x80", 0, {0xFFFD, 1, false}},
      {"\xE2\x82", 0, {0xFFFD, 1, false}},
      {"\xED\xA0\x80", 0, {0xFFFD, 1, false}},
      {"\xF4\x90\x80\x80", 0, {0xFFFD, 1, false}},
  };
  for (const Row& r : rows) {
    const common::CodePoint d = common::decodeUtf8(r.s, r.pos);
    EXPECT_EQ(d.cp, r.want.cp) << r.s;
    EXPECT_EQ(d.len, r.want.len) << r.s;
    EXPECT_EQ(d.valid, r.want.valid) << r.s;
  }
}

TEST(DecodeUtf8Before, TheSequenceThatEndsThere) {
  struct Row {
    std::string s;
    size_t end;
    common::CodePoint want;
  };
  // `end` is exclusive, and the length counts backwards from it: in "a\xC3\xA9" with end 3, the
  // result covers bytes 1 and 2. If the bytes before `end` do not form a whole sequence, just the
  // last one is reported, as invalid with length 1.
  const Row rows[] = {
      {"ab", 2, {U'b', 1, true}},
      {"a\xC3\xA9", 3, {0xE9, 2, true}},
      {"\xE2\x80\xA8", 3, {0x2028, 3, true}},
      {"\xF0\x9F\x98\x80", 4, {0x1F600, 4, true}},
      {"\xF0\x9F\x98\x80z", 4, {0x1F600, 4, true}},  // bytes past `end` play no part
      {"\xC3\xA9", 1, {0xFFFD, 1, false}},           // a lead byte cut from its sequence
      {"a\xA9", 2, {0xFFFD, 1, false}},              // a stray continuation byte
      {"\xE2\x80\xA8", 2, {0xFFFD, 1, false}},
      {"\xFF", 1, {0xFFFD, 1, false}},
  };
  for (const Row& r : rows) {
    const common::CodePoint d = common::decodeUtf8Before(r.s, r.end);
    EXPECT_EQ(d.cp, r.want.cp) << r.s << " to " << r.end;
    EXPECT_EQ(d.len, r.want.len) << r.s << " to " << r.end;
    EXPECT_EQ(d.valid, r.want.valid) << r.s << " to " << r.end;
  }
}

// A code point whose mapping is not ASCII comes back unchanged, not mapped: 0x00C9 stays 0x00C9
// although its small form is 0x00E9. The two mappings disagree on 0x017F and 0x0130, so callers
// must pick the right one.
TEST(CaseMapping, OnlyTheseCodePointsMapOntoAscii) {
  using common::CaseMapping;
  struct Row {
    char32_t cp;
    char32_t folded;
    char32_t lowered;
  };
  const Row rows[] = {
      {U'A', U'a', U'a'},
      {U'Z', U'z', U'z'},
      {U'a', U'a', U'a'},
      {U'@', U'@', U'@'},
      {U'[', U'[', U'['},
      {U'_', U'_', U'_'},
      // Long s folds to s and is already small.
      {0x017F, U's', 0x017F},
      // Capital I with dot above lower-cases to i and has no simple folding.
      {0x0130, 0x0130, U'i'},
      // Kelvin sign.
      {0x212A, U'k', U'k'},
      // Angstrom sign, dotless i, capital E with acute: their mappings are not ASCII.
      {0x212B, 0x212B, 0x212B},
      {0x0131, 0x0131, 0x0131},
      {0x00C9, 0x00C9, 0x00C9},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(common::asciiCaseMapped(r.cp, CaseMapping::kSimpleFolding), r.folded)
        << std::hex << static_cast<unsigned>(r.cp);
    EXPECT_EQ(common::asciiCaseMapped(r.cp, CaseMapping::kSimpleLowercase), r.lowered)
        << std::hex << static_cast<unsigned>(r.cp);
  }
}

TEST(CaseMapping, ComparesTextWithAnAsciiWord) {
  using common::CaseMapping;
  struct Row {
    std::string text;
    const char* word;
    bool folded;
    bool lowered;
  };
  // The text is compared by code point, so its byte length may differ from the word's: "api_key"
  // with a Kelvin sign has nine bytes and still matches seven letters. Its literal is split
  // because the hex escape would otherwise take in the "e" that follows. A match has to use up
  // both sides, so an invalid byte left over after the word, as in "api\xFF", makes it fail.
  const Row rows[] = {
      {"api_key", "api_key", true, true},
      {"API_KEY", "api_key", true, true},
      {"api_\xE2\x84\xAA"
       "ey",
       "api_key", true, true},
      {"\xC5\xBF"
       "ik",
       "sik", true, false},
      {".A\xC4\xB0R", ".air", false, true},
      {"api_ke", "api_key", false, false},
      {"api_keyy", "api_key", false, false},
      {"", "", true, true},
      {"", "a", false, false},
      {"a", "", false, false},
      {"api\xFF", "api", false, false},
      {"api_k\xC3", "api_k", false, false},
      {"\xC3\xA9", "e", false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(common::equalsAsciiIgnoringCase(r.text, r.word, CaseMapping::kSimpleFolding),
              r.folded)
        << r.text;
    EXPECT_EQ(common::equalsAsciiIgnoringCase(r.text, r.word, CaseMapping::kSimpleLowercase),
              r.lowered)
        << r.text;
  }
}

}  // namespace
